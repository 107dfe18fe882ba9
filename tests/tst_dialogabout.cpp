/*
 * Tests the About dialog through its widgets and a UrlRecorder that stands in for the desktop's
 * URL opener. The recorder is made fresh in init and deleted in cleanup, so URLs from one test
 * never count in another. The checks cover the dialog's fixed size and the link in its label,
 * which opens the website while the dialog stays. They also cover what goToWebsite hands on for
 * typed text, and the shape of the licence text. A change event must restore the texts only on a
 * language change. The modal tests close the dialog through TestSupport::execAnswered and expect
 * Rejected.
 */
#include "dialogabout.h"
#include "testsupport.h"
#include "urlrecorder.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QSet>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextFragment>
#include <QTimer>

#include <functional>

namespace {

// A rich-text label keeps its layout to itself: find a point over the link
// by moving the mouse across the label until it reports hovering one.
QPoint findLinkInLabel(QLabel *label)
{
    // The spy records each linkHovered; the label also reports an empty string when the mouse
    // leaves a link, so only a non-empty last entry counts.
    QSignalSpy hovered(label, &QLabel::linkHovered);
    const QRect area = label->contentsRect();
    // Every second row and every sixth column from 4 up to 40 pixels past the left edge: with left
    // 0, x is 4, 10, 16, 22, 28, 34. A link starting further right is not found.
    for (int y = area.top() + 1; y < area.bottom(); y += 2) {
        for (int x = area.left() + 4; x < area.left() + 40 && x < area.right(); x += 6) {
            QTest::mouseMove(label, QPoint(x, y));
            if (!hovered.isEmpty() && !hovered.last().first().toString().isEmpty())
                return QPoint(x, y);
        }
    }
    // (-1, -1) tells the caller that no link was found.
    return QPoint(-1, -1);
}

} // namespace

class TestDialogAbout : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void hasFixedSize();
    void clickedLinkOpensWebsiteAndStays();
    void goToWebsite_data();
    void goToWebsite();
    void licenceDocumentStructure();
    void changeEvent_data();
    void changeEvent();
    void closeEndsRejected_data();
    void closeEndsRejected();

private:
    // Owned by the test object between init and cleanup; each test checks its openedUrls.
    UrlRecorder *desktop = nullptr;
};

void TestDialogAbout::init()
{
    // A new recorder per test starts with no opened URLs.
    desktop = new UrlRecorder;
}

void TestDialogAbout::cleanup()
{
    delete desktop;
    desktop = nullptr;
}

void TestDialogAbout::hasFixedSize()
{
    DialogAbout dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));

    // The content must fit the form's size, or the layout would have grown
    // the window past it before it was fixed.
    QCOMPARE(dialog.size(), QSize(441, 396));
    QCOMPARE(dialog.minimumSize(), QSize(441, 396));
    QCOMPARE(dialog.maximumSize(), QSize(441, 396));

    // A resize is held to the fixed size, since minimum and maximum are equal.
    dialog.resize(800, 700);
    QCOMPARE(dialog.size(), QSize(441, 396));
}

void TestDialogAbout::clickedLinkOpensWebsiteAndStays()
{
    DialogAbout dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto *label = dialog.findChild<QLabel *>(QStringLiteral("labelCorpName"));
    QVERIFY(label);

    const QPoint overLink = findLinkInLabel(label);
    QVERIFY2(overLink.x() >= 0, "no link found in the label");
    QTest::mouseClick(label, Qt::LeftButton, Qt::NoModifier, overLink);

    // QTRY_COMPARE because the URL may be handed on after the click returns.
    QTRY_COMPARE(desktop->openedUrls.count(), 1);
    QCOMPARE(desktop->openedUrls.first(), QUrl(QStringLiteral("https://www.tessarune.example/ulvenor")));
    QVERIFY(dialog.isVisible());
    // Nothing else follows the click later on.
    QCoreApplication::processEvents();
    QCOMPARE(desktop->openedUrls.count(), 1);
}

void TestDialogAbout::goToWebsite_data()
{
    QTest::addColumn<QString>("website");
    QTest::addColumn<QList<QUrl>>("expected");

    // An empty address opens nothing.
    QTest::newRow("empty") << QString() << QList<QUrl>();
    QTest::newRow("address") << QStringLiteral("https://www.tessarune.example/ulvenor")
                             << QList<QUrl>{ QUrl(QStringLiteral("https://www.tessarune.example/ulvenor")) };
    // Typed addresses are read leniently, the way a browser's address bar does.
    QTest::newRow("with a space") << QStringLiteral("https://www.tessarune.example/a b")
                                  << QList<QUrl>{ QUrl(QStringLiteral("https://www.tessarune.example/a%20b")) };
}

void TestDialogAbout::goToWebsite()
{
    QFETCH(QString, website);
    QFETCH(QList<QUrl>, expected);

    DialogAbout dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // Called directly, not through a click.
    dialog.goToWebsite(website);

    QCOMPARE(desktop->openedUrls, expected);
    QVERIFY(dialog.isVisible());
}

void TestDialogAbout::licenceDocumentStructure()
{
    DialogAbout dialog;
    auto *licence = dialog.findChild<QTextEdit *>(QStringLiteral("textEditLicense"));
    QVERIFY(licence);
    QVERIFY(licence->isReadOnly());
    const QTextDocument *document = licence->document();

    QCOMPARE(document->blockCount(), 70);

    int empty = 0;
    int nextSection = 1;
    QSet<QString> anchors;
    QTextBlock previous;
    // previous trails block by one, so it is invalid only at the first block.
    for (QTextBlock block = document->begin(); block.isValid(); previous = block, block = block.next()) {
        const QString text = block.text();
        const bool centred = block.blockFormat().alignment() & Qt::AlignHCenter;
        // Exactly blocks 0 and 1 are centred.
        QCOMPARE(centred, block.blockNumber() < 2);
        QVERIFY2(!block.textList(), qPrintable(text));
        QVERIFY2(!QTextCursor(block).currentTable(), qPrintable(text));
        if (text.isEmpty())
            ++empty;
        // An empty line comes before each numbered section.
        if (text.startsWith(QString::number(nextSection) + QLatin1String(". "))) {
            QVERIFY2(previous.isValid() && previous.text().isEmpty(), qPrintable(text));
            ++nextSection;
        }
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            QVERIFY2(!format.isImageFormat(), qPrintable(text));
            // A set, so a link repeated in the text counts once.
            if (format.isAnchor())
                anchors.insert(format.anchorHref());
        }
    }
    QCOMPARE(empty, 11);
    QCOMPARE(nextSection, 10);
    // The licence holds exactly one distinct link target.
    QCOMPARE(anchors, QSet<QString>{ QStringLiteral("https://www.qt.io") });
    QCOMPARE(document->begin().text(), QStringLiteral("Ulvenor v0.1"));
}

void TestDialogAbout::changeEvent_data()
{
    QTest::addColumn<int>("eventType");
    QTest::addColumn<bool>("restored");

    // Only a language change re-applies the form's texts; the other change types leave them as set
    // below.
    QTest::newRow("language change") << int(QEvent::LanguageChange) << true;
    QTest::newRow("style change") << int(QEvent::StyleChange) << false;
    QTest::newRow("modified change") << int(QEvent::ModifiedChange) << false;
}

void TestDialogAbout::changeEvent()
{
    QFETCH(int, eventType);
    QFETCH(bool, restored);

    DialogAbout dialog;
    auto *name = dialog.findChild<QLabel *>(QStringLiteral("labelName"));
    QVERIFY(name);
    auto *link = dialog.findChild<QLabel *>(QStringLiteral("labelCorpName"));
    QVERIFY(link);
    const QString linkText = link->text();
    // Overwritten first, so a restoring change is visible.
    name->setText(QStringLiteral("x"));
    link->setText(QStringLiteral("x"));
    dialog.setWindowTitle(QStringLiteral("y"));

    // The row holds an int, cast back to the event type; sendEvent delivers it synchronously.
    QEvent change(static_cast<QEvent::Type>(eventType));
    QApplication::sendEvent(&dialog, &change);

    QCOMPARE(name->text(), restored ? QStringLiteral("Ulvenor v0.1") : QStringLiteral("x"));
    QCOMPARE(link->text(), restored ? linkText : QStringLiteral("x"));
    QCOMPARE(dialog.windowTitle(), restored ? QStringLiteral("About") : QStringLiteral("y"));
}

void TestDialogAbout::closeEndsRejected_data()
{
    QTest::addColumn<bool>("byEscape");
    QTest::newRow("close button") << false;
    QTest::newRow("escape") << true;
}

void TestDialogAbout::closeEndsRejected()
{
    QFETCH(bool, byEscape);

    DialogAbout dialog;
    // The answer runs inside exec's event loop once the dialog is the active modal widget.
    const int result = TestSupport::execAnswered(dialog, [byEscape](QWidget *modal) {
        if (byEscape) {
            QTest::keyClick(modal, Qt::Key_Escape);
            return;
        }
        auto *box = modal->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
        QVERIFY(box);
        QAbstractButton *close = box->button(QDialogButtonBox::Close);
        QVERIFY(close);
        QTest::mouseClick(close, Qt::LeftButton);
    });

    // Escape and the Close button both end the dialog rejected.
    QCOMPARE(result, int(QDialog::Rejected));
    // Closing must hand nothing to the desktop.
    QVERIFY(desktop->openedUrls.isEmpty());
}

QTEST_MAIN(TestDialogAbout)
#include "tst_dialogabout.moc"
