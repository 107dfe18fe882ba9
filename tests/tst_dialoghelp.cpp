/*
 * Tests the Help dialog, which shows a caller's QTextDocument in its browser. Pages are built
 * around one link, and the link is followed by mouse or keyboard inside TestSupport::execAnswered.
 * Following a link must close the dialog rejected. It must also hand the desktop exactly the URL
 * the browser reported through sourceChanged. Closing must open nothing and leave the caller's
 * document alive and unchanged. The shipped help page is checked for ASCII bytes and for links
 * that are all absolute https addresses with a host.
 */
#include "dialoghelp.h"
#include "testsupport.h"
#include "urlrecorder.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

#include <functional>

namespace {

// The schemes a followed link can arrive with: absolute web links, local
// files (what a relative link resolves to) and in-page anchors, which
// have none.
QString pageWithLink(const QString &href)
{
    // %1 becomes the link's href; the heading holds the anchor named "top", so "#top" points
    // inside the page.
    return QStringLiteral("<html><body><h1><a name=\"top\"></a>Help</h1>"
                          "<p>Read on at <a href=\"%1\">the linked page</a> for more.</p>"
                          "<p>The end.</p></body></html>")
        .arg(href);
}

// Where the middle of the link text is drawn, in the browser's viewport.
QPoint linkPosition(QTextBrowser *browser, const QString &href)
{
    for (QTextBlock block = browser->document()->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            // Only the fragment carrying this exact href is used; the first one found wins.
            if (fragment.charFormat().anchorHref() != href)
                continue;
            QTextCursor cursor(browser->document());
            // The middle of the fragment, so the click lands inside the link and not on its edge.
            cursor.setPosition(fragment.position() + fragment.length() / 2);
            // cursorRect is in viewport coordinates, the same ones the mouse click is sent to.
            return browser->cursorRect(cursor).center();
        }
    }
    return QPoint(-1, -1);
}

} // namespace

class TestDialogHelp : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void closeButtonRejectsAndKeepsDocument();
    void followedLinkIsHandedOverAndCloses_data();
    void followedLinkIsHandedOverAndCloses();
    void languageChangeRestoresTitle();
    void helpPageLinksLeadOutside();

private:
    UrlRecorder *desktop = nullptr;
};

void TestDialogHelp::init()
{
    desktop = new UrlRecorder;
}

void TestDialogHelp::cleanup()
{
    delete desktop;
    desktop = nullptr;
}

void TestDialogHelp::closeButtonRejectsAndKeepsDocument()
{
    auto *document = new QTextDocument(this);
    document->setHtml(pageWithLink(QStringLiteral("https://www.example.org/x")));
    // The QPointer turns null if the document is deleted, which shows whether the dialog took it
    // over.
    QPointer<QTextDocument> guard(document);

    int result = -1;
    {
        DialogHelp dialog;
        dialog.setDocument(document);
        QCOMPARE(dialog.findChild<QTextBrowser *>(QStringLiteral("textBrowser"))->document(), document);

        result = TestSupport::execAnswered(dialog, [](QWidget *modal) {
            auto *box = modal->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
            QVERIFY(box);
            QAbstractButton *close = box->button(QDialogButtonBox::Close);
            QVERIFY(close);
            QTest::mouseClick(close, Qt::LeftButton);
        });
    }

    QCOMPARE(result, int(QDialog::Rejected));
    QVERIFY(desktop->openedUrls.isEmpty());
    // The caller's page outlives the dialog, untouched.
    QVERIFY(!guard.isNull());
    QVERIFY(document->toPlainText().contains(QStringLiteral("The end.")));
    // Deleted here; the test object as parent would otherwise delete it only at the end of the
    // run.
    delete document;
}

void TestDialogHelp::followedLinkIsHandedOverAndCloses_data()
{
    QTest::addColumn<QString>("href");
    QTest::addColumn<bool>("byKeyboard");
    // An absolute address reaches the desktop as written; the others as the
    // browser reports them, so the expected value is left empty.
    QTest::addColumn<QUrl>("expected");

    const QString web = QStringLiteral("https://www.example.org/x");
    QTest::newRow("absolute, mouse") << web << false << QUrl(web);
    QTest::newRow("absolute, keyboard") << web << true << QUrl(web);
    QTest::newRow("plain http") << QStringLiteral("http://www.example.org/a?b=c") << false
                                << QUrl(QStringLiteral("http://www.example.org/a?b=c"));
    QTest::newRow("relative") << QStringLiteral("other.html") << false << QUrl();
    QTest::newRow("anchor only") << QStringLiteral("#top") << false << QUrl();
}

void TestDialogHelp::followedLinkIsHandedOverAndCloses()
{
    QFETCH(QString, href);
    QFETCH(bool, byKeyboard);
    QFETCH(QUrl, expected);

    QTextDocument document;
    document.setHtml(pageWithLink(href));

    DialogHelp dialog;
    dialog.setDocument(&document);
    auto *browser = dialog.findChild<QTextBrowser *>(QStringLiteral("textBrowser"));
    QVERIFY(browser);
    // The spy catches the URL as the browser resolved it, which the desktop must receive
    // unchanged.
    QSignalSpy reported(browser, &QTextBrowser::sourceChanged);

    bool answered = false;
    // The modal passed in is ignored; the browser captured by reference is driven instead.
    const int result = TestSupport::execAnswered(dialog, [&](QWidget *) {
        answered = true;
        if (byKeyboard) {
            browser->setFocus();
            // Tab moves focus to the page's only link and Return follows it.
            QTest::keyClick(browser, Qt::Key_Tab);
            QTest::keyClick(browser, Qt::Key_Return);
        } else {
            const QPoint pos = linkPosition(browser, href);
            QVERIFY(pos.x() >= 0);
            QTest::mouseClick(browser->viewport(), Qt::LeftButton, Qt::NoModifier, pos);
        }
    });

    // A dialog that never showed would have been ended by the watchdog with -1 and would leave
    // this false.
    QVERIFY(answered);
    QCOMPARE(result, int(QDialog::Rejected));
    QVERIFY(!dialog.isVisible());
    // One report per followed link: a second would mean the browser navigated as well.
    QCOMPARE(reported.count(), 1);
    QCOMPARE(desktop->openedUrls.count(), 1);
    // Relative and anchor links are only checked against what the browser reported, since their
    // resolved form comes from the browser.
    QCOMPARE(desktop->openedUrls.first(), reported.first().first().toUrl());
    if (!expected.isEmpty())
        QCOMPARE(desktop->openedUrls.first(), expected);
}

void TestDialogHelp::languageChangeRestoresTitle()
{
    DialogHelp dialog;
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Help"));

    dialog.setWindowTitle(QStringLiteral("x"));
    QEvent change(QEvent::LanguageChange);
    QApplication::sendEvent(&dialog, &change);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Help"));
}

void TestDialogHelp::helpPageLinksLeadOutside()
{
    const QString path = QFINDTESTDATA("../help.html");
    // QFINDTESTDATA gives an empty path when the file cannot be found.
    QVERIFY(!path.isEmpty());
    const QByteArray bytes = TestSupport::readBytes(path);
    QVERIFY(!bytes.isEmpty());
    // The program reads the page byte by byte as Latin-1; plain ASCII reads
    // the same whatever the page was saved as.
    for (qsizetype i = 0; i < bytes.size(); ++i)
        QVERIFY2(uchar(bytes.at(i)) < 0x80, qPrintable(QStringLiteral("byte %1").arg(i)));

    QTextDocument document;
    // fromLatin1 reads the bytes as the program does.
    document.setHtml(QString::fromLatin1(bytes));
    QStringList hrefs;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            QVERIFY(!format.isImageFormat());
            if (!format.anchorHref().isEmpty())
                hrefs.append(format.anchorHref());
        }
    }
    QVERIFY(!hrefs.isEmpty());
    // Following any link closes Help, so an in-page or relative link would
    // only close it and hand the desktop something it cannot open.
    for (const QString &href : std::as_const(hrefs)) {
        const QUrl url(href);
        // Each link must be absolute https and name a host.
        QVERIFY2(url.scheme() == QLatin1String("https") && !url.host().isEmpty(), qPrintable(href));
    }
}

QTEST_MAIN(TestDialogHelp)
#include "tst_dialoghelp.moc"
