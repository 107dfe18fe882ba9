/*
 * Points the settings store and the per-user data folder at one temporary folder as soon as the
 * application object is made. The folder is a function-local static, made on first use and removed
 * at program exit, so every test in a run shares it. answerNextModal starts a 10 ms polling timer
 * that answers the first visible modal widget. It must be queued before the call that opens that
 * widget, since that call blocks in the widget's own event loop. The remaining helpers press
 * message box buttons and read or write whole files, with test checks on writing.
 */
#include "testsupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QFile>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPointer>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

namespace {

QTemporaryDir &settingsDir()
{
    // A function-local static: made on first call and removed at program exit.
    static QTemporaryDir dir;
    return dir;
}

void isolateSettings()
{
    const QString path = settingsDir().path();
    // Both formats in both scopes are redirected, so whichever one a QSettings picks, nothing
    // reaches the real folders.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, path);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, path);
    QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, path + QLatin1String("/system"));
    QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, path + QLatin1String("/system"));
    // The per-user data folder, where backups of overwritten files
    // can go.
    qputenv("XDG_DATA_HOME", QFile::encodeName(path + QLatin1String("/data")));
}

} // namespace

// Registers isolateSettings to run when the QCoreApplication is constructed, before any test
// function.
Q_COREAPP_STARTUP_FUNCTION(isolateSettings)

namespace TestSupport {

QString settingsFolder()
{
    return settingsDir().path();
}

void clearSettings()
{
    QSettings settings(QStringLiteral("Tessarune"), QStringLiteral("Ulvenor"));
    // clear removes only the keys of this organization and application pair; sync writes the
    // removal out at once.
    settings.clear();
    settings.sync();
}

void answerNextModal(const std::function<void(QWidget *)> &answer)
{
    auto *timer = new QTimer(qApp);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, answer]() {
        QWidget *modal = QApplication::activeModalWidget();
        // Ticks before a modal is shown are skipped; the timer keeps polling until one appears.
        if (!modal || !modal->isVisible())
            return;
        // Stopped and scheduled for deletion before answering, so a callback that runs its own
        // event loop cannot be answered twice.
        timer->stop();
        timer->deleteLater();
        answer(modal);
    });
    timer->start();
}

int execAnswered(QDialog &dialog, const std::function<void(QWidget *)> &answer)
{
    answerNextModal(answer);
    // The watchdog has the dialog as context, so it is dropped if the dialog is destroyed first;
    // after ten seconds exec returns -1.
    QTimer::singleShot(10000, &dialog, [&dialog]() { dialog.done(-1); });
    return dialog.exec();
}

void pressMessageBoxButton(QWidget *box, int standardButton)
{
    auto *messageBox = qobject_cast<QMessageBox *>(box);
    // On failure QVERIFY records it and returns from this function, so nothing is pressed.
    QVERIFY(messageBox);
    // 0 is QMessageBox::NoButton, which no box shows, so it is taken to mean Escape.
    if (standardButton == 0) {
        QTest::keyClick(messageBox, Qt::Key_Escape);
        return;
    }
    QAbstractButton *button = messageBox->button(QMessageBox::StandardButton(standardButton));
    QVERIFY(button);
    button->click();
}

QByteArray readBytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // A short write fails the test rather than leaving a cut file behind.
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

} // namespace TestSupport
