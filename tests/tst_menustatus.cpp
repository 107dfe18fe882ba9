#include "documentfixture.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>
#include <QTest>
#include <QTimer>

namespace {

// Points at every entry of an open menu in turn, as a user's pointer would,
// and says which entries it made active.
QStringList pointAtEntries(QMenu *menu)
{
    QStringList pointed;
    const QList<QAction *> entries = menu->actions();
    for (QAction *entry : entries) {
        if (entry->isSeparator())
            continue;
        QTest::mouseMove(menu, menu->actionGeometry(entry).center());
        // On a desktop the pointer's motion comes back from the display later.
        if (QTest::qWaitFor([&]() { return menu->activeAction() == entry; }, 2000))
            pointed << entry->objectName();
    }
    return pointed;
}

QStringList entryNames(QMenu *menu)
{
    QStringList names;
    const QList<QAction *> entries = menu->actions();
    for (QAction *entry : entries) {
        if (!entry->isSeparator())
            names << entry->objectName();
    }
    return names;
}

} // namespace

// The status bar's message outlives a pointer moving over menu entries,
// which carry no status tips of their own.
class TestMenuStatus : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void menuBarEntriesKeepTheMessage_data();
    void menuBarEntriesKeepTheMessage();
    void clearFromContextMenuKeepsTheFileLine();

private:
    DocumentFixture *f = nullptr;
};

void TestMenuStatus::init()
{
    f = new DocumentFixture;
}

void TestMenuStatus::cleanup()
{
    delete f;
    f = nullptr;
}

void TestMenuStatus::menuBarEntriesKeepTheMessage_data()
{
    QTest::addColumn<QString>("menuName");
    QTest::newRow("File") << "menu_File";
    QTest::newRow("View") << "menu_View";
    QTest::newRow("About") << "menuAbout";
}

void TestMenuStatus::menuBarEntriesKeepTheMessage()
{
    QFETCH(QString, menuName);
    auto *menu = f->window->findChild<QMenu *>(menuName);
    QVERIFY(menu);
    QMenuBar *bar = f->window->menuBar();
    const QString message = QStringLiteral("Could not write /tmp/x/file3.txt: No space left on device");
    f->statusBar->showMessage(message);

    // The bar opens the menu from a click on its title and returns at once.
    QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, bar->actionGeometry(menu->menuAction()).center());
    QTRY_VERIFY(menu->isVisible());
    QCOMPARE(pointAtEntries(menu), entryNames(menu));
    QCOMPARE(f->statusBar->currentMessage(), message);

    QTest::keyClick(menu, Qt::Key_Escape);
    QTRY_VERIFY(!menu->isVisible());
    QCOMPARE(f->statusBar->currentMessage(), message);
}

void TestMenuStatus::clearFromContextMenuKeepsTheFileLine()
{
    const QString first = f->addFile(QStringLiteral("a.txt"), "alpha\n");
    f->load({first, f->addFile(QStringLiteral("b.txt"), "beta\n")});
    const QString fileLine = first + QStringLiteral(" | Size: 6 Bytes");
    QCOMPARE(f->statusBar->currentMessage(), fileLine);

    // The list's menu runs modally: it is answered from a timer, with the
    // pointer over its entries and a click on Clear.
    QStringList pointed;
    QString messageWhilePointing;
    bool answered = false;
    QTimer poll;
    poll.setInterval(10);
    connect(&poll, &QTimer::timeout, this, [&]() {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu || !menu->isVisible())
            return;
        poll.stop();
        answered = true;
        QVERIFY(QTest::qWaitForWindowExposed(menu));
        pointed = pointAtEntries(menu);
        messageWhilePointing = f->statusBar->currentMessage();
        const QList<QAction *> entries = menu->actions();
        QTest::mouseMove(menu, menu->actionGeometry(entries.first()).center());
        QTest::mouseClick(menu, Qt::LeftButton, Qt::NoModifier, menu->actionGeometry(entries.first()).center());
    });
    poll.start();
    QContextMenuEvent request(QContextMenuEvent::Mouse, QPoint(5, 5), f->fileList->viewport()->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(f->fileList->viewport(), &request);
    QTRY_VERIFY(answered);

    QCOMPARE(pointed, QStringList({"actionClearFileList", "actionAdd_files"}));
    QCOMPARE(messageWhilePointing, fileLine);
    QTRY_COMPARE(f->fileList->count(), 0);
    QCOMPARE(f->statusBar->currentMessage(), fileLine);
}

QTEST_MAIN(TestMenuStatus)
#include "tst_menustatus.moc"
