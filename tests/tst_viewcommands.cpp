/*
 * Tests main-window commands looked up by object name. Zoom changes only the "textShow" view, the
 * font dialog sets both that view and the "textAppend" input, and the Help and About dialogs are
 * checked. Because the dialogs are modal, each test first registers a callback with
 * TestSupport::answerNextModal, triggers the action, then inspects and closes the dialog inside
 * the callback and waits for its flag. init clears stored settings, shows a new window and
 * switches to a temporary folder with no help.html. cleanup restores the folder and deletes the
 * window.
 */
#include "mainwindow.h"
#include "testsupport.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFontDialog>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QTextDocument>

// The font, zoom, Help and About commands of the main window.
class TestViewCommands : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void zoom_data();
    void zoom();
    void acceptedFontGoesToBothViews();
    void cancelledFontChangesNothing();
    void helpPage_data();
    void helpPage();
    void helpReadsTheFileEachTime();
    void aboutRunsModally();

private:
    void trigger(const char *action);
    // Runs a command that opens a dialog, reads what the dialog shows and
    // closes it.
    QString helpPageShown();

    MainWindow *window = nullptr;
    QPlainTextEdit *view = nullptr;
    QPlainTextEdit *input = nullptr;
    // One temporary folder serves every test. Removing help.html in init makes each test start
    // without one.
    QTemporaryDir folder;
    QString previousFolder;
};

void TestViewCommands::init()
{
    TestSupport::clearSettings();
    window = new MainWindow;
    window->show();
    view = window->findChild<QPlainTextEdit *>(QStringLiteral("textShow"));
    input = window->findChild<QPlainTextEdit *>(QStringLiteral("textAppend"));
    // The previous folder is saved so cleanup can return to it, keeping relative paths stable for
    // the next test.
    previousFolder = QDir::currentPath();
    QVERIFY(QDir::setCurrent(folder.path()));
    QFile::remove(QStringLiteral("help.html"));
}

void TestViewCommands::cleanup()
{
    QDir::setCurrent(previousFolder);
    delete window;
    window = nullptr;
}

void TestViewCommands::trigger(const char *action)
{
    window->findChild<QAction *>(QLatin1String(action))->trigger();
}

void TestViewCommands::zoom_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("points");  // -1: a font sized in pixels
    QTest::addColumn<int>("expected");
    // The expected rows show zoom moving by one point, zooming out stopping at 1 point, and a
    // pixel-sized font keeping pointSize -1 and its 15 px.
    QTest::newRow("out from 2") << "actionZoom_out" << 2 << 1;
    QTest::newRow("out at 1 stays") << "actionZoom_out" << 1 << 1;
    QTest::newRow("in from 1") << "actionZoom_in" << 1 << 2;
    QTest::newRow("in from 9") << "actionZoom_in" << 9 << 10;
    QTest::newRow("in, pixel font") << "actionZoom_in" << -1 << -1;
    QTest::newRow("out, pixel font") << "actionZoom_out" << -1 << -1;
}

void TestViewCommands::zoom()
{
    QFETCH(QString, command);
    QFETCH(int, points);
    QFETCH(int, expected);

    QFont font(QStringLiteral("Liberation Mono"));
    if (points > 0)
        font.setPointSize(points);
    else
        font.setPixelSize(15);
    view->setFont(font);
    // Captured before the command so the test can prove zoom leaves the input box alone.
    const QFont inputFont = input->font();

    trigger(command.toLatin1().constData());
    QCOMPARE(view->font().pointSize(), expected);
    if (points < 0)
        QCOMPARE(view->font().pixelSize(), 15);
    QCOMPARE(view->font().family(), QStringLiteral("Liberation Mono"));
    QCOMPARE(input->font(), inputFont);
}

void TestViewCommands::acceptedFontGoesToBothViews()
{
    const QFont chosen(QStringLiteral("Liberation Serif"), 14);
    bool answered = false;
    TestSupport::answerNextModal([&](QWidget *modal) {
        auto *dialog = qobject_cast<QFontDialog *>(modal);
        QVERIFY(dialog);
        // The dialog opens on the view's current size.
        QCOMPARE(dialog->currentFont().pointSize(), view->font().pointSize());
        dialog->setCurrentFont(chosen);
        dialog->accept();
        answered = true;
    });
    trigger("actionFont");
    // Waits, processing events, until the callback has closed the dialog.
    QTRY_VERIFY(answered);

    QCOMPARE(view->font().family(), chosen.family());
    QCOMPARE(view->font().pointSize(), 14);
    QCOMPARE(input->font().family(), chosen.family());
    QCOMPARE(input->font().pointSize(), 14);

    // Zooming afterwards changes the view alone.
    trigger("actionZoom_in");
    // Zoom starts from the chosen 14 points, giving 15 in the view, while the input stays at 14.
    QCOMPARE(view->font().pointSize(), 15);
    QCOMPARE(input->font().pointSize(), 14);
}

void TestViewCommands::cancelledFontChangesNothing()
{
    const QFont viewFont = view->font();
    const QFont inputFont = input->font();
    bool answered = false;
    TestSupport::answerNextModal([&](QWidget *modal) {
        auto *dialog = qobject_cast<QFontDialog *>(modal);
        QVERIFY(dialog);
        dialog->setCurrentFont(QFont(QStringLiteral("Liberation Serif"), 20));
        dialog->reject();
        answered = true;
    });
    trigger("actionFont");
    QTRY_VERIFY(answered);
    // Rejecting discards the font picked in the dialog, so both fonts compare equal to those
    // captured before.
    QCOMPARE(view->font(), viewFont);
    QCOMPARE(input->font(), inputFont);
}

QString TestViewCommands::helpPageShown()
{
    QString shown;
    bool answered = false;
    TestSupport::answerNextModal([&](QWidget *modal) {
        QCOMPARE(modal->objectName(), QStringLiteral("DialogHelp"));
        QCOMPARE(modal->parentWidget(), window);
        auto *browser = modal->findChild<QTextBrowser *>(QStringLiteral("textBrowser"));
        QVERIFY(browser);
        // The page belongs to the main window, not to the dialog.
        QCOMPARE(browser->document()->parent(), window);
        shown = browser->document()->toRawText();
        static_cast<QDialog *>(modal)->reject();
        answered = true;
    });
    trigger("actionHelp");
    // QTRY_VERIFY returns with no value on failure, which cannot compile in a function returning
    // QString. The lambda gives it a void function to return from.
    [&]() { QTRY_VERIFY(answered); }();
    return shown;
}

void TestViewCommands::helpPage_data()
{
    QTest::addColumn<bool>("present");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("expected");

    QString highBytesText;
    QByteArray highBytes;
    // Each byte 0x80 to 0xFF is stored once, and the expected text has the character with the same
    // code, so the page is expected to read one character per byte.
    for (int code = 0x80; code <= 0xFF; ++code) {
        // The page is HTML, which folds U+0085 (next line) into a space.
        if (code == 0x85)
            continue;
        highBytes.append(char(code));
        highBytesText.append(QChar(code));
    }
    // With no file, the dialog shows an error message naming help.html instead of a page.
    QTest::newRow("no file") << false << QByteArray() << "Unable to load help file 'help.html'";
    QTest::newRow("plain") << true << QByteArray("<p>Hello <b>there</b></p>") << "Hello there";
    // The explicit lengths of 11 and 6 keep the embedded zero byte in the array. The text shown
    // stops at that byte.
    QTest::newRow("zero byte after 5") << true << QByteArray("Hello\0World", 11) << "Hello";
    QTest::newRow("zero byte first") << true << QByteArray("\0Hello", 6) << "";
    QTest::newRow("empty file") << true << QByteArray() << "";
    QTest::newRow("bytes 80 to FF") << true << highBytes << highBytesText;
    // The expected strings take the same bytes one character each, so multi-byte sequences and the
    // byte-order mark are not decoded. For UTF-16, reading stops at the first zero byte.
    QTest::newRow("UTF-8 letters") << true << QByteArray("gr\xc3\xbc\xc3\x9f") << QString::fromLatin1("gr\xc3\xbc\xc3\x9f");
    QTest::newRow("UTF-8 mark") << true << QByteArray("\xef\xbb\xbfHi") << QString::fromLatin1("\xef\xbb\xbfHi");
    QTest::newRow("UTF-16") << true << QByteArray("\xff\xfeH\0i\0", 6) << QString::fromLatin1("\xff\xfeH");
}

void TestViewCommands::helpPage()
{
    QFETCH(bool, present);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, expected);
    if (present)
        TestSupport::writeBytes(QStringLiteral("help.html"), bytes);
    QCOMPARE(helpPageShown(), expected);
}

void TestViewCommands::helpReadsTheFileEachTime()
{
    TestSupport::writeBytes(QStringLiteral("help.html"), "first");
    QCOMPARE(helpPageShown(), QStringLiteral("first"));
    TestSupport::writeBytes(QStringLiteral("help.html"), "second");
    QCOMPARE(helpPageShown(), QStringLiteral("second"));

    // Each page stays with the window.
    const QList<QTextDocument *> pages =
        window->findChildren<QTextDocument *>(QString(), Qt::FindDirectChildrenOnly);
    // Two openings are expected to leave two documents as direct children of the window, in the
    // order they were made.
    QCOMPARE(pages.size(), 2);
    QCOMPARE(pages.at(0)->toRawText(), QStringLiteral("first"));
    // No dialog is left behind.
    QVERIFY(window->findChildren<QDialog *>().isEmpty());
}

void TestViewCommands::aboutRunsModally()
{
    bool answered = false;
    TestSupport::answerNextModal([&](QWidget *modal) {
        QCOMPARE(modal->objectName(), QStringLiteral("DialogAbout"));
        QCOMPARE(modal->parentWidget(), window);
        QVERIFY(static_cast<QDialog *>(modal)->isModal());
        // Escape must close the modal dialog, after which no dialog remains among the window's
        // children.
        QTest::keyClick(modal, Qt::Key_Escape);
        answered = true;
    });
    trigger("actionAbout");
    QTRY_VERIFY(answered);
    QVERIFY(window->findChildren<QDialog *>().isEmpty());
}

QTEST_MAIN(TestViewCommands)
#include "tst_viewcommands.moc"
