#include "deferredlistlayout.h"
#include "documentfixture.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QScreen>
#include <QStatusBar>
#include <QTest>
#include <QTimer>

namespace {

// The list's settings that shape what it shows.
QStringList listSettings(QListWidget *list)
{
    return {
        QStringLiteral("wrapping %1").arg(int(list->isWrapping())),
        QStringLiteral("resize mode %1").arg(int(list->resizeMode())),
        QStringLiteral("layout mode %1").arg(int(list->layoutMode())),
        QStringLiteral("batch size %1").arg(list->batchSize()),
        QStringLiteral("uniform sizes %1").arg(int(list->uniformItemSizes())),
        QStringLiteral("word wrap %1").arg(int(list->wordWrap())),
        QStringLiteral("updates %1").arg(int(list->updatesEnabled())),
        QStringLiteral("viewport updates %1").arg(int(list->viewport()->updatesEnabled())),
    };
}

// How many rows the list had when its rows were last painted.
class PaintSpy : public QObject
{
public:
    explicit PaintSpy(QListWidget *list) : list(list) { list->viewport()->installEventFilter(this); }

    int rowsAtLastPaint = -1;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            rowsAtLastPaint = list->count();
        return false;
    }

private:
    QListWidget *list;
};

// What the window shows of a widget now, taken from the window's own
// pixels rather than painted afresh.
QImage shownPart(QWidget *window, QWidget *part)
{
    const QPoint topLeft = part->mapTo(window, QPoint(0, 0));
    return window->screen()
        ->grabWindow(window->winId(), topLeft.x(), topLeft.y(), part->width(), part->height())
        .toImage();
}

bool isPlain(const QImage &image)
{
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixel(x, y) != image.pixel(0, 0))
                return false;
        }
    }
    return true;
}

class TimerCountingList : public QListWidget
{
public:
    int timerEvents = 0;

protected:
    void timerEvent(QTimerEvent *event) override
    {
        ++timerEvents;
        QListWidget::timerEvent(event);
    }
};

// Stands for a window manager that hands the activation straight back to the
// main window when another window of the program takes it, so the main
// window stays active through a load.
class ActivationKeeper : public QObject
{
public:
    explicit ActivationKeeper(QWidget *window) : window(window) { qApp->installEventFilter(this); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::WindowActivate && watched != window && watched->isWidgetType()
            && static_cast<QWidget *>(watched)->isWindow()) {
            window->activateWindow();
        }
        return false;
    }

private:
    QWidget *window;
};

} // namespace

// The file list holds back its layout and painting while a load adds its
// rows; these check that it is itself again afterwards, however the load ends.
class TestLoadList : public QObject
{
    Q_OBJECT

private slots:
    void listAfterLoad_data();
    void listAfterLoad();
    void emptiedListShowsDuringTheLoad();
    void viewWorksAgainAfterTheGuard_data();
    void viewWorksAgainAfterTheGuard();
    void completeLoadShowsFirstDocument_data();
    void completeLoadShowsFirstDocument();
};

void TestLoadList::listAfterLoad_data()
{
    QTest::addColumn<int>("failing"); // the unreadable file, or -1
    QTest::newRow("all read") << -1;
    QTest::newRow("fourth unreadable") << 3;
    QTest::newRow("first unreadable") << 0;
}

void TestLoadList::listAfterLoad()
{
    QFETCH(int, failing);
    DocumentFixture f;
    // Rows of an earlier load are on screen when the next one starts.
    f.load({f.addFile(QStringLiteral("earlier.txt"), "earlier\n")});

    const QStringList names = {
        QStringLiteral("a.txt"),
        QStringLiteral("a document with a name far too long for one line of the list, so long "
                       "that its lines stand higher than the icon beside them.txt"),
        QStringLiteral("b.xml"), QStringLiteral("c.cpp"), QStringLiteral("d.txt"),
    };
    QStringList paths;
    for (const QString &name : names)
        paths << f.addFile(name, "text\n");
    if (failing >= 0) {
        QVERIFY(QFile::remove(paths.at(failing)));
        QVERIFY(QDir().mkdir(paths.at(failing)));
    }
    const QStringList settings = listSettings(f.fileList);

    PaintSpy spy(f.fileList);
    f.window->loadFiles(paths);
    spy.rowsAtLastPaint = -1;

    const int rows = failing < 0 ? int(names.size()) : failing;
    QCOMPARE(f.fileList->count(), rows);
    QCOMPARE(listSettings(f.fileList), settings);
    // Painted again, with the rows this load listed.
    QTRY_COMPARE(spy.rowsAtLastPaint, rows);

    // Laid out as a fresh layout would: every row in a place of its own, the
    // long name over several lines.
    QList<QRect> places;
    for (int row = 0; row < rows; ++row) {
        places << f.fileList->visualItemRect(f.fileList->item(row));
        QVERIFY2(!places.last().isEmpty(), qPrintable(names.at(row)));
    }
    f.fileList->doItemsLayout();
    for (int row = 0; row < rows; ++row)
        QCOMPARE(f.fileList->visualItemRect(f.fileList->item(row)), places.at(row));
    if (rows > 1)
        QVERIFY(places.at(1).height() > places.at(0).height());
}

void TestLoadList::emptiedListShowsDuringTheLoad()
{
    DocumentFixture f;
    f.load({f.addFile(QStringLiteral("earlier.txt"), "earlier\n")});
    QWidget *rows = f.fileList->viewport();
    QTRY_VERIFY(!isPlain(shownPart(f.window, rows)));

    // Looked at while the load reads its first file.
    QImage during;
    int rowsDuring = -1;
    QTimer::singleShot(0, f.window, [&]() {
        during = shownPart(f.window, rows);
        rowsDuring = f.fileList->count();
    });
    f.window->loadFiles({f.addFile(QStringLiteral("a.txt"), "a\n"), f.addFile(QStringLiteral("b.txt"), "b\n")});
    QCOMPARE(rowsDuring, 0);
    QVERIFY(!during.isNull());
    if (!isPlain(during)) {
        during.save(QStringLiteral("list-during-load.png"));
        QFAIL("the earlier rows are still on screen while the load runs");
    }
}

void TestLoadList::viewWorksAgainAfterTheGuard_data()
{
    QTest::addColumn<bool>("ownerDisabledUpdates");
    QTest::newRow("updates on") << false;
    QTest::newRow("updates off by the owner") << true;
}

void TestLoadList::viewWorksAgainAfterTheGuard()
{
    QFETCH(bool, ownerDisabledUpdates);
    TimerCountingList list;
    list.setWrapping(true);
    list.setResizeMode(QListView::Adjust);
    list.setWordWrap(true);
    list.show();
    QVERIFY(QTest::qWaitForWindowExposed(&list));
    list.setUpdatesEnabled(!ownerDisabledUpdates);

    {
        DeferredListLayout deferred(&list);
        for (int i = 0; i < 5; ++i) {
            list.addItem(QStringLiteral("row %1").arg(i));
            QCoreApplication::processEvents();
        }
    }
    QCOMPARE(list.updatesEnabled(), !ownerDisabledUpdates);

    // The view lays out rows added later from its own timer again.
    list.timerEvents = 0;
    list.addItem(QStringLiteral("later"));
    QTRY_VERIFY(list.timerEvents > 0);
    QVERIFY(!list.visualItemRect(list.item(5)).isEmpty());
}

void TestLoadList::completeLoadShowsFirstDocument_data()
{
    QTest::addColumn<int>("earlierRow"); // current before the load; -1: nothing loaded
    QTest::addColumn<bool>("keptActive");
    QTest::newRow("fresh window") << -1 << false;
    QTest::newRow("another row current before") << 1 << false;
    QTest::newRow("window kept active, list focused") << 1 << true;
}

void TestLoadList::completeLoadShowsFirstDocument()
{
    QFETCH(int, earlierRow);
    QFETCH(bool, keptActive);
    DocumentFixture f;
    if (earlierRow >= 0) {
        f.load({f.addFile(QStringLiteral("earlier0.txt"), "e0\n"), f.addFile(QStringLiteral("earlier1.txt"), "e1\n")});
        f.activate();
        f.fileList->setFocus();
        f.fileList->setCurrentRow(earlierRow);
        QCOMPARE(f.statusBar->currentMessage(),
                 f.path(QStringLiteral("earlier%1.txt").arg(earlierRow)) + " | Size: 3 Bytes");
    }
    QScopedPointer<ActivationKeeper> keeper(keptActive ? new ActivationKeeper(f.window) : nullptr);

    const QString first = f.addFile(QStringLiteral("first.txt"), "first document\n");
    const QStringList paths = {first, f.addFile(QStringLiteral("second.txt"), "second\n"),
                               f.addFile(QStringLiteral("third.txt"), "third\n")};
    const QString fileLine = first + QStringLiteral(" | Size: 15 Bytes");
    const QString view = QStringLiteral("view: first document\n");
    const QString info = QStringLiteral("status: ") + fileLine;
    QStringList shown;
    QObject::connect(f.textShow, &QPlainTextEdit::textChanged, f.window,
                     [&]() { shown << QStringLiteral("view: ") + f.textShow->toPlainText(); });
    QObject::connect(f.statusBar, &QStatusBar::messageChanged, f.window,
                     [&](const QString &message) { shown << QStringLiteral("status: ") + message; });

    f.window->loadFiles(paths);

    // Done by the load itself, with no focus-in or activation after it.
    QCOMPARE(f.fileList->currentRow(), 0);
    QCOMPARE(f.fileList->selectedItems(), QList<QListWidgetItem *>({f.fileList->item(0)}));
    QCOMPARE(f.window->focusWidget(), f.fileList);
    QCOMPARE(f.textShow->toPlainText(), QStringLiteral("first document\n"));
    // The view first, then the status bar, once each.
    QCOMPARE(shown.mid(shown.size() - 2), QStringList({view, info}));
    QCOMPARE(shown.count(view), 1);
    QCOMPARE(shown.count(info), 1);

    // What the desktop does afterwards shows it no second time.
    QCoreApplication::processEvents();
    if (keptActive)
        QCOMPARE(QApplication::activeWindow(), f.window);
    QCOMPARE(shown.mid(shown.size() - 2), QStringList({view, info}));
    QCOMPARE(shown.count(view), 1);
    QCOMPARE(f.statusBar->currentMessage(), fileLine);
}

QTEST_MAIN(TestLoadList)
#include "tst_loadlist.moc"
