/*
 * Tests how MainWindow reads and writes the "mainwindow" group of its QSettings store. init clears
 * the store. A test may then seed keys through store() before constructing a window, because the
 * stored values take effect while the window is being built. Checks cover size, position,
 * maximized state, toolbar, splitter and the view font. Round-trip tests call writeSettings on one
 * window and build a second one to read the values back, including the defaults written on a first
 * start.
 */
#include "mainwindow.h"
#include "testsupport.h"

#include <QAction>
#include <QApplication>
#include <QFontInfo>
#include <QPlainTextEdit>
#include <QSettings>
#include <QSplitter>
#include <QTest>
#include <QToolBar>

// The window settings: what a start restores from the store and what
// writing stores again.
class TestWindowSettings : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void firstStartUsesDefaults();
    void maximizedIgnoresSizeAndPosition();
    void toolbarVisibility_data();
    void toolbarVisibility();
    void invalidSplitterStateKeepsInitialSizes();
    void writeStoresAllKeys();
    void placementAndSplitterRoundTrip();
    void storedFont_data();
    void storedFont();
    void zoomedFontCarriesToNextStart_data();
    void zoomedFontCarriesToNextStart();

private:
    static QSettings *store();
};

QSettings *TestWindowSettings::store()
{
    // The caller owns the returned object. Tests hold it in a QScopedPointer scoped to end before
    // a window is built, so its values are written by then.
    auto *settings = new QSettings(QStringLiteral("Tessarune"), QStringLiteral("Ulvenor"));
    settings->beginGroup(QStringLiteral("mainwindow"));
    return settings;
}

void TestWindowSettings::init()
{
    TestSupport::clearSettings();
}

void TestWindowSettings::firstStartUsesDefaults()
{
    MainWindow window;
    QVERIFY(!window.isMaximized());
    // A first start gives 800 by 600 at the origin, not maximized.
    QCOMPARE(window.size(), QSize(800, 600));
    QCOMPARE(window.pos(), QPoint(0, 0));

    auto *toolbar = window.findChild<QToolBar *>(QStringLiteral("mainToolBar"));
    QVERIFY(toolbar);
    QVERIFY(!toolbar->isHidden());

    // The splitter is given 1 and 107: the input area keeps its 107 pixels
    // and the stretching view takes the rest of the height.
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto *splitter = window.findChild<QSplitter *>(QStringLiteral("splitter"));
    QVERIFY(splitter);
    const QList<int> sizes = splitter->sizes();
    QCOMPARE(sizes.size(), 2);
    QCOMPARE(sizes.at(1), 107);
    QVERIFY(sizes.at(0) > 107);

}

void TestWindowSettings::storedFont_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("family"); // empty: the application's default face
    QTest::addColumn<int>("pointSize");
    QTest::addColumn<bool>("bold");
    QTest::addColumn<bool>("italic");

    QFont full(QStringLiteral("Liberation Serif"), 13, QFont::Bold, true);
    // An empty family here is expected to give the application's default face, keeping the stored
    // size and bold.
    QFont noFamily;
    noFamily.setFamily(QString());
    noFamily.setPointSize(11);
    noFamily.setBold(true);
    // The window's font is 9 points, upright and regular.
    QTest::newRow("absent") << QVariant() << QString() << 9 << false << false;
    QTest::newRow("full font") << QVariant(full) << "Liberation Serif" << 13 << true << true;
    QTest::newRow("font with empty family") << QVariant(noFamily) << QString() << 11 << true << false;
    // A font description in QFont::toString form with an empty family field. The row expects 12
    // points, italic and not bold.
    QTest::newRow("description with empty family")
        << QVariant(QStringLiteral(",12,-1,5,400,1,0,0,0,0,0,0,0,0,0,1")) << QString() << 12 << false << true;
    // An unparsable description leaves the window's 9-point upright regular font.
    QTest::newRow("garbage") << QVariant(QStringLiteral("no,font,here")) << QString() << 9 << false << false;
}

void TestWindowSettings::storedFont()
{
    QFETCH(QVariant, stored);
    QFETCH(QString, family);
    QFETCH(int, pointSize);
    QFETCH(bool, bold);
    QFETCH(bool, italic);
    if (stored.isValid()) {
        // Destroyed at the end of the if block, so the value is stored before MainWindow reads it.
        QScopedPointer<QSettings> settings(store());
        settings->setValue(QStringLiteral("textfont"), stored);
    }
    if (family.isEmpty())
        family = QApplication::font().family();

    MainWindow window;
    auto *view = window.findChild<QPlainTextEdit *>(QStringLiteral("textShow"));
    QVERIFY(view);
    QCOMPARE(view->font().family(), family);
    // The face on screen is the one named, not the first the system lists.
    QCOMPARE(QFontInfo(view->font()).family(), QFontInfo(QFont(family)).family());
    QCOMPARE(view->font().pointSize(), pointSize);
    QCOMPARE(view->font().bold(), bold);
    QCOMPARE(view->font().italic(), italic);
}

void TestWindowSettings::maximizedIgnoresSizeAndPosition()
{
    {
        QScopedPointer<QSettings> settings(store());
        settings->setValue(QStringLiteral("maximized"), true);
        settings->setValue(QStringLiteral("size"), QSize(320, 240));
        settings->setValue(QStringLiteral("pos"), QPoint(77, 55));
    }
    MainWindow window;
    // Shown maximized while it is being built, before anyone calls show().
    QVERIFY(window.isVisible());
    QVERIFY(window.isMaximized());
    // Neither the stored size nor the stored position is used, even after leaving the maximized
    // state.
    QVERIFY(window.size() != QSize(320, 240));
    window.showNormal();
    QVERIFY(window.size() != QSize(320, 240));
    QVERIFY(window.pos() != QPoint(77, 55));
}

void TestWindowSettings::toolbarVisibility_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<bool>("visible");
    // An absent key leaves the toolbar visible.
    QTest::newRow("absent") << QVariant() << true;
    QTest::newRow("true") << QVariant(true) << true;
    QTest::newRow("false") << QVariant(false) << false;
}

void TestWindowSettings::toolbarVisibility()
{
    QFETCH(QVariant, stored);
    QFETCH(bool, visible);
    if (stored.isValid()) {
        QScopedPointer<QSettings> settings(store());
        settings->setValue(QStringLiteral("toolbar"), stored);
    }
    MainWindow window;
    window.show();
    auto *toolbar = window.findChild<QToolBar *>(QStringLiteral("mainToolBar"));
    QCOMPARE(toolbar->isVisible(), visible);

    // Hidden from the window's context menu, it stays hidden next time.
    toolbar->toggleViewAction()->trigger();
    QCOMPARE(toolbar->isVisible(), !visible);
    window.writeSettings();
    MainWindow next;
    next.show();
    QCOMPARE(next.findChild<QToolBar *>(QStringLiteral("mainToolBar"))->isVisible(), !visible);
}

void TestWindowSettings::invalidSplitterStateKeepsInitialSizes()
{
    {
        QScopedPointer<QSettings> settings(store());
        // Bytes the splitter cannot restore from.
        settings->setValue(QStringLiteral("splitter"), QByteArray("not a splitter state"));
    }
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // A window built from an empty store gives the reference sizes to compare against.
    TestSupport::clearSettings();
    MainWindow fresh;
    fresh.show();
    QVERIFY(QTest::qWaitForWindowExposed(&fresh));
    QCOMPARE(fresh.findChild<QSplitter *>(QStringLiteral("splitter"))->sizes().at(1), 107);
    // The invalid state must leave exactly the sizes of a start with no stored state.
    QCOMPARE(window.findChild<QSplitter *>(QStringLiteral("splitter"))->sizes(),
             fresh.findChild<QSplitter *>(QStringLiteral("splitter"))->sizes());
}

void TestWindowSettings::writeStoresAllKeys()
{
    MainWindow window;
    window.writeSettings();

    QScopedPointer<QSettings> settings(store());
    QStringList keys = settings->childKeys();
    // Sorted so the comparison does not depend on the order in which the store lists keys.
    keys.sort();
    QCOMPARE(keys, QStringList({"maximized", "opendir", "pos", "size", "splitter", "textfont", "toolbar"}));
    // A first start has no folder chosen, so opendir holds an empty string.
    QCOMPARE(settings->value(QStringLiteral("opendir")), QVariant(QString()));
    QCOMPARE(settings->value(QStringLiteral("maximized")).toBool(), false);
    QCOMPARE(settings->value(QStringLiteral("size")).toSize(), QSize(800, 600));
}

void TestWindowSettings::placementAndSplitterRoundTrip()
{
    QList<int> sizes;
    {
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Moved and resized after being shown, so the stored placement is that of a visible
        // window.
        window.resize(700, 500);
        window.move(40, 30);
        auto *splitter = window.findChild<QSplitter *>(QStringLiteral("splitter"));
        splitter->setSizes({200, 150});
        // The sizes the splitter actually applied are kept, since setSizes may adjust 200 and 150
        // to fit.
        sizes = splitter->sizes();
        window.writeSettings();
    }
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.size(), QSize(700, 500));
    QCOMPARE(window.pos(), QPoint(40, 30));
    QCOMPARE(window.findChild<QSplitter *>(QStringLiteral("splitter"))->sizes(), sizes);
}

void TestWindowSettings::zoomedFontCarriesToNextStart_data()
{
    QTest::addColumn<QString>("family"); // empty: the font of a first start
    QTest::addColumn<int>("zoomed");
    // A chosen 11-point font zooms to 12. The first-start 9-point font zooms to 10.
    QTest::newRow("chosen font") << "Liberation Serif" << 12;
    QTest::newRow("first start") << QString() << 10;
}

void TestWindowSettings::zoomedFontCarriesToNextStart()
{
    QFETCH(QString, family);
    QFETCH(int, zoomed);
    QFont inputFont;
    {
        MainWindow window;
        auto *view = window.findChild<QPlainTextEdit *>(QStringLiteral("textShow"));
        if (!family.isEmpty())
            view->setFont(QFont(family, 11));
        window.findChild<QAction *>(QStringLiteral("actionZoom_in"))->trigger();
        QCOMPARE(view->font().pointSize(), zoomed);
        // Taken before writing, so the next start's input font can be compared with it.
        inputFont = window.findChild<QPlainTextEdit *>(QStringLiteral("textAppend"))->font();
        window.writeSettings();
    }
    MainWindow window;
    auto *view = window.findChild<QPlainTextEdit *>(QStringLiteral("textShow"));
    QCOMPARE(view->font().family(), family.isEmpty() ? QApplication::font().family() : family);
    QCOMPARE(view->font().pointSize(), zoomed);
    // The input box has no stored font: it starts with the form's again.
    QCOMPARE(window.findChild<QPlainTextEdit *>(QStringLiteral("textAppend"))->font(), inputFont);
}

QTEST_MAIN(TestWindowSettings)
#include "tst_windowsettings.moc"
