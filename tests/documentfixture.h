#ifndef DOCUMENTFIXTURE_H
#define DOCUMENTFIXTURE_H

#include "mainwindow.h"

#include <QByteArray>
#include <QStringList>
#include <QTemporaryDir>

class QComboBox;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QStatusBar;

// A shown main window over a folder of document files, with the widgets the
// document tests drive.
class DocumentFixture
{
public:
    DocumentFixture();
    ~DocumentFixture();

    // Writes a file into the folder and returns its path.
    QString addFile(const QString &name, const QByteArray &bytes);
    QString path(const QString &name) const;
    QByteArray bytes(const QString &name) const;

    // Loads the paths. The window is not made active again afterwards: a
    // desktop may not do it either.
    void load(const QStringList &paths);
    // Makes the window the active one, as a click on it would.
    void activate();
    void append(const QString &text, int location);
    // Presses a button that asks a question and answers it (0: Escape).
    void pressAndAnswer(QPushButton *button, int answer);

    MainWindow *window;
    QListWidget *fileList;
    QPlainTextEdit *textShow;
    QPlainTextEdit *textAppend;
    QComboBox *comboBoxLocation;
    QPushButton *pushButtonExecute;
    QPushButton *pushButtonReset;
    QPushButton *pushButtonSave;
    QStatusBar *statusBar;

private:
    QTemporaryDir dir;
};

#endif // DOCUMENTFIXTURE_H
