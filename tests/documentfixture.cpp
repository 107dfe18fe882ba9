/*
 * Gives the document tests a shown main window, the widgets they drive and a temporary folder of
 * files, and wraps the steps those tests repeat. The constructor clears stored settings, makes and
 * activates the window, then looks up each widget by object name. Files are written into and read
 * from the QTemporaryDir member, which is removed with the fixture. append and pressAndAnswer act
 * through real button clicks. pressAndAnswer queues the answer before the click because the
 * question box blocks inside that click.
 */
#include "documentfixture.h"
#include "testsupport.h"

#include <QApplication>
#include <QComboBox>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>

DocumentFixture::DocumentFixture()
{
    // Cleared before the window is made, so settings stored by an earlier test cannot reach the
    // new window.
    TestSupport::clearSettings();
    window = new MainWindow;
    window->show();
    activate();
    // findChild returns null when no child has the name; every later use of these pointers takes
    // for granted that the window's form has each one.
    fileList = window->findChild<QListWidget *>(QStringLiteral("fileList"));
    textShow = window->findChild<QPlainTextEdit *>(QStringLiteral("textShow"));
    textAppend = window->findChild<QPlainTextEdit *>(QStringLiteral("textAppend"));
    comboBoxLocation = window->findChild<QComboBox *>(QStringLiteral("comboBoxLocation"));
    pushButtonExecute = window->findChild<QPushButton *>(QStringLiteral("pushButtonExecute"));
    pushButtonReset = window->findChild<QPushButton *>(QStringLiteral("pushButtonReset"));
    pushButtonSave = window->findChild<QPushButton *>(QStringLiteral("pushButtonSave"));
    statusBar = window->findChild<QStatusBar *>(QStringLiteral("statusBar"));
}

DocumentFixture::~DocumentFixture()
{
    delete window;
}

QString DocumentFixture::path(const QString &name) const
{
    return dir.filePath(name);
}

QString DocumentFixture::addFile(const QString &name, const QByteArray &bytes)
{
    TestSupport::writeBytes(path(name), bytes);
    // The same path is built twice; it is the path just written.
    return path(name);
}

QByteArray DocumentFixture::bytes(const QString &name) const
{
    return TestSupport::readBytes(path(name));
}

void DocumentFixture::activate()
{
    QApplication::setActiveWindow(window);
    window->activateWindow();
    if (!QTest::qWaitForWindowActive(window))
        qWarning("the main window did not become active");
}

void DocumentFixture::load(const QStringList &paths)
{
    window->loadFiles(paths);
    // Lets posted events from loading run before the test checks the window.
    QCoreApplication::processEvents();
}

void DocumentFixture::append(const QString &text, int location)
{
    textAppend->setPlainText(text);
    comboBoxLocation->setCurrentIndex(location);
    // click() emits clicked at once, so the execute button's directly connected handlers have run
    // when append returns.
    pushButtonExecute->click();
}

void DocumentFixture::pressAndAnswer(QPushButton *button, int answer)
{
    bool answered = false;
    // The answer is queued first because the box opens inside click() and blocks there; the timer
    // callback runs in the box's own event loop and sets answered.
    TestSupport::answerNextModal([&answered, answer](QWidget *box) {
        TestSupport::pressMessageBoxButton(box, answer);
        answered = true;
    });
    button->click();
    // Polls with event processing until answered is set or the default timeout passes; on failure
    // the test function records it and returns.
    QTRY_VERIFY(answered);
}
