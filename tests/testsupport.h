#ifndef TESTSUPPORT_H
#define TESTSUPPORT_H

#include <QByteArray>
#include <QString>
#include <functional>

class QDialog;
class QWidget;

// Shared by every test program. Linking it also points the settings store and
// the per-user data folder at a temporary folder of the test run, so no test
// touches the user's own.
namespace TestSupport {

// The folder that holds this run's settings store.
QString settingsFolder();
// Removes every stored setting of the program.
void clearSettings();

// Answers the next modal widget (dialog, message box, menu) as soon as it
// is shown: call before the command that opens it, then wait for the outcome
// with QTRY_VERIFY.
void answerNextModal(const std::function<void(QWidget *)> &answer);
// Runs a dialog with the answer queued. Should the dialog never close, a
// watchdog ends it with -1, a result no button gives, so the test fails
// instead of hanging.
int execAnswered(QDialog &dialog, const std::function<void(QWidget *)> &answer);
// Presses a message box's button of the given standard role, for example
// QMessageBox::Save; with 0, presses Escape.
void pressMessageBoxButton(QWidget *box, int standardButton);

QByteArray readBytes(const QString &path);
void writeBytes(const QString &path, const QByteArray &bytes);

} // namespace TestSupport

#endif // TESTSUPPORT_H
