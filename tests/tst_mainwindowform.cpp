/*
 * Checks the main window's form: which objects it has by name and class, its actions, menus and
 * tool bar, its texts and tooltips, tab order, size limits and splitter behaviour. Before each
 * test function and each data row, init clears stored settings and builds a new MainWindow, and
 * cleanup deletes it, so no check sees state left by another. The `_data` functions supply table
 * rows that the test of the same name reads with QFETCH. The helpers child and entryNames are
 * shared by most checks.
 */
#include "mainwindow.h"
#include "testsupport.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QStatusBar>
#include <QTest>
#include <QToolBar>

#include <algorithm>

// The main window's form: its objects, texts, commands and their places.
class TestMainWindowForm : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void windowNameAndTitle();
    void objectsByName_data();
    void objectsByName();
    void actions_data();
    void actions();
    void menus_data();
    void menus();
    void toolbarEntries();
    void clearActionIsOnlyForTheContextMenu();
    void locationChoices();
    void widgetTexts_data();
    void widgetTexts();
    void tabOrder_data();
    void tabOrder();
    void sizeLimits();
    void onlyTheInputBoxTakesTyping();
    void splitterPanesCollapse();

private:
    // Searches all of the window's descendants, not only its direct children. When nothing is
    // found it logs the expected class name and returns null, so a missing object is named in the
    // log before a later check fails.
    template<typename T> T *child(const char *name)
    {
        T *object = window->findChild<T *>(QLatin1String(name));
        if (!object)
            qWarning("no %s named %s", T::staticMetaObject.className(), name);
        return object;
    }
    // Turns a list of actions into their object names, with each separator written as "|". This
    // lets one expected list, such as {"actionAdd_files", "actionSave", "|", "actionQuit"}, check
    // both the order of entries and where the separators fall.
    static QStringList entryNames(const QList<QAction *> &actions);

    // Owned by the test. It is created in init and deleted in cleanup, so each test and each data
    // row gets a window built from scratch.
    MainWindow *window = nullptr;
};

void TestMainWindowForm::init()
{
    // Runs before construction so the new window is built with no stored settings.
    TestSupport::clearSettings();
    window = new MainWindow;
}

void TestMainWindowForm::cleanup()
{
    delete window;
    window = nullptr;
}

QStringList TestMainWindowForm::entryNames(const QList<QAction *> &actions)
{
    QStringList names;
    for (QAction *action : actions)
        names << (action->isSeparator() ? QStringLiteral("|") : action->objectName());
    return names;
}

void TestMainWindowForm::windowNameAndTitle()
{
    QCOMPARE(window->objectName(), QStringLiteral("MainWindow"));
    QCOMPARE(window->windowTitle(), QStringLiteral("Ulvenor"));
    QCOMPARE(window->font().family(), QStringLiteral("Arial"));
    QCOMPARE(window->font().pointSize(), 9);
    QCOMPARE(window->locale(), QLocale(QLocale::English, QLocale::UnitedStates));
    QVERIFY(!window->windowIcon().isNull());
}

void TestMainWindowForm::objectsByName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    const QList<QPair<const char *, const char *>> objects = {
        {"centralWidget", "QWidget"}, {"frameFileList", "QFrame"}, {"fileList", "QListWidget"},
        {"groupBox", "QGroupBox"}, {"labelLocation", "QLabel"}, {"comboBoxLocation", "QComboBox"},
        {"frameButton", "QFrame"}, {"pushButtonSave", "QPushButton"}, {"pushButtonReset", "QPushButton"},
        {"pushButtonExecute", "QPushButton"}, {"splitter_2", "QSplitter"}, {"splitter", "QSplitter"},
        {"textShow", "TextEditor"}, {"frameInput", "QFrame"}, {"labelInput", "QLabel"},
        {"textAppend", "QPlainTextEdit"}, {"menuBar", "QMenuBar"}, {"menu_File", "QMenu"},
        {"menu_View", "QMenu"}, {"menuAbout", "QMenu"}, {"mainToolBar", "QToolBar"},
        {"statusBar", "QStatusBar"}, {"verticalLayout_6", "QVBoxLayout"},
        {"horizontalLayout_4", "QHBoxLayout"}, {"verticalLayout_2", "QVBoxLayout"},
        {"verticalLayout", "QVBoxLayout"}, {"horizontalLayout_2", "QHBoxLayout"},
        {"horizontalLayout", "QHBoxLayout"}, {"verticalLayout_5", "QVBoxLayout"},
        {"verticalLayout_3", "QVBoxLayout"},
    };
    // The object name doubles as the row tag, so a failing row names the object it was checking.
    for (const auto &object : objects)
        QTest::newRow(object.first) << QString::fromLatin1(object.first) << QString::fromLatin1(object.second);
}

void TestMainWindowForm::objectsByName()
{
    QFETCH(QString, name);
    QFETCH(QString, className);
    // findChildren also returns layouts, because they are QObjects too. Requiring exactly one
    // match catches a name that is used twice. className gives the most-derived class, so the
    // "TextEditor" row checks for that subclass and would fail on a plain QPlainTextEdit.
    const QList<QObject *> found = window->findChildren<QObject *>(name);
    QCOMPARE(found.size(), 1);
    QCOMPARE(QString::fromLatin1(found.first()->metaObject()->className()), className);
}

void TestMainWindowForm::actions_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QKeySequence>("shortcut");
    QTest::addColumn<bool>("hasIcon");
    QTest::addColumn<QString>("fontFamily");

    QTest::newRow("open") << "actionAdd_files" << "&Open Files" << QKeySequence(Qt::CTRL | Qt::Key_O) << true << "Courier New";
    QTest::newRow("help") << "actionHelp" << "Help" << QKeySequence(Qt::Key_F1) << true << "";
    QTest::newRow("save") << "actionSave" << "&Save All" << QKeySequence(Qt::CTRL | Qt::Key_S) << true << "";
    QTest::newRow("quit") << "actionQuit" << "Quit" << QKeySequence(Qt::CTRL | Qt::Key_Q) << false << "";
    QTest::newRow("font") << "actionFont" << "Font" << QKeySequence() << false << "Courier New";
    QTest::newRow("zoom in") << "actionZoom_in" << "Zoom In" << QKeySequence(Qt::CTRL | Qt::Key_Equal) << true << "";
    QTest::newRow("zoom out") << "actionZoom_out" << "Zoom Out" << QKeySequence(Qt::CTRL | Qt::Key_Minus) << true << "";
    QTest::newRow("about") << "actionAbout" << "About" << QKeySequence() << true << "";
    QTest::newRow("clear") << "actionClearFileList" << "Clear" << QKeySequence() << false << "";
}

void TestMainWindowForm::actions()
{
    QFETCH(QString, name);
    QFETCH(QString, text);
    QFETCH(QKeySequence, shortcut);
    QFETCH(bool, hasIcon);
    QFETCH(QString, fontFamily);

    auto *action = window->findChild<QAction *>(name);
    QVERIFY(action);
    // The action must belong to the window itself, not to a menu or the tool bar, so that its
    // shortcut works wherever the action is shown.
    QCOMPARE(action->parent(), window);
    QCOMPARE(action->text(), text);
    QCOMPARE(action->shortcut(), shortcut);
    // A non-null icon only shows that one was assigned. Rendering it at 16x16 confirms that the
    // image actually loads.
    QCOMPARE(!action->icon().isNull(), hasIcon);
    if (hasIcon)
        QVERIFY(!action->icon().pixmap(16, 16).isNull());
    // An empty fontFamily means this row does not check the action's font.
    if (!fontFamily.isEmpty())
        QCOMPARE(action->font().family(), fontFamily);
}

void TestMainWindowForm::menus_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QStringList>("entries");
    QTest::newRow("file") << "menu_File" << "&File" << QStringList({"actionAdd_files", "actionSave", "|", "actionQuit"});
    QTest::newRow("view") << "menu_View" << "&View" << QStringList({"actionZoom_in", "actionZoom_out", "|", "actionFont"});
    QTest::newRow("about") << "menuAbout" << "&About" << QStringList({"actionHelp", "|", "actionAbout"});
}

void TestMainWindowForm::menus()
{
    QFETCH(QString, name);
    QFETCH(QString, title);
    QFETCH(QStringList, entries);
    auto *menu = window->findChild<QMenu *>(name);
    QVERIFY(menu);
    QCOMPARE(menu->title(), title);
    QCOMPARE(menu->font().family(), QStringLiteral("Courier New"));
    QCOMPARE(entryNames(menu->actions()), entries);

    // The menu bar holds the three menus in this order.
    QMenuBar *bar = window->menuBar();
    QCOMPARE(bar->objectName(), QStringLiteral("menuBar"));
    QStringList titles;
    // This runs on every row; the expected titles keep their "&" mnemonic markers.
    for (QAction *action : bar->actions())
        titles << action->text();
    QCOMPARE(titles, QStringList({"&File", "&View", "&About"}));
}

void TestMainWindowForm::toolbarEntries()
{
    auto *toolbar = child<QToolBar>("mainToolBar");
    QVERIFY(toolbar);
    QCOMPARE(toolbar->windowTitle(), QStringLiteral("Toolbar"));
    QCOMPARE(window->toolBarArea(toolbar), Qt::TopToolBarArea);
    QCOMPARE(entryNames(toolbar->actions()),
             QStringList({"actionAdd_files", "actionSave", "|", "actionZoom_in", "actionZoom_out", "|",
                          "actionAbout"}));
    // The window's own context menu offers the tool bar as a checkable entry.
    QScopedPointer<QMenu> popup(window->createPopupMenu());
    QVERIFY(popup);
    // The tool bar's own toggleViewAction must appear in the window's popup, so the user can hide
    // or show the tool bar there.
    QVERIFY(popup->actions().contains(toolbar->toggleViewAction()));
}

void TestMainWindowForm::clearActionIsOnlyForTheContextMenu()
{
    auto *clear = child<QAction>("actionClearFileList");
    QVERIFY(clear);
    QCOMPARE(clear->toolTip(), QStringLiteral("Clear the file list"));
    // No menu, tool bar or widget in the form holds this action, so it is not reachable from the
    // menu bar or the tool bar.
    QVERIFY(clear->associatedObjects().isEmpty());
}

void TestMainWindowForm::locationChoices()
{
    auto *combo = child<QComboBox>("comboBoxLocation");
    QVERIFY(combo);
    QCOMPARE(combo->count(), 3);
    QCOMPARE(combo->itemText(0), QStringLiteral("Beginning"));
    QCOMPARE(combo->itemText(1), QStringLiteral("Ending"));
    QCOMPARE(combo->itemText(2), QStringLiteral("Beginning and ending"));
    // The first choice, "Beginning", is selected when the window opens.
    QCOMPARE(combo->currentIndex(), 0);
}

void TestMainWindowForm::widgetTexts_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("toolTip");
    QTest::newRow("list") << "fileList" << "" << "Documents list";
    QTest::newRow("location label") << "labelLocation" << "Location:" << "";
    QTest::newRow("location") << "comboBoxLocation" << "" << "Location for appending";
    QTest::newRow("save") << "pushButtonSave" << "Save" << "Save changes for documents";
    QTest::newRow("reset") << "pushButtonReset" << "Reset" << "Reset document";
    QTest::newRow("append") << "pushButtonExecute" << "Append" << "Append text";
    QTest::newRow("view") << "textShow" << "" << "Document content";
    QTest::newRow("input label") << "labelInput" << "Please input the text to be appended below:" << "";
    QTest::newRow("input") << "textAppend" << "" << "Input the text you want to append to document";
}

void TestMainWindowForm::widgetTexts()
{
    QFETCH(QString, name);
    QFETCH(QString, text);
    QFETCH(QString, toolTip);
    auto *widget = window->findChild<QWidget *>(name);
    QVERIFY(widget);
    QCOMPARE(widget->toolTip(), toolTip);
    // The text is read as a Qt property because labels and buttons share no base class that
    // declares text(). An empty expected text skips this check.
    if (!text.isEmpty()) {
        const QVariant shown = widget->property("text");
        QCOMPARE(shown.toString(), text);
    }
    // This is repeated on every row and does not depend on the row's data.
    QCOMPARE(child<QGroupBox>("groupBox")->title(), QStringLiteral("Append mode"));
}

void TestMainWindowForm::tabOrder_data()
{
    QTest::addColumn<bool>("backwards");
    QTest::newRow("Tab") << false;
    QTest::newRow("Shift+Tab") << true;
}

void TestMainWindowForm::tabOrder()
{
    QFETCH(bool, backwards);
    // Keyboard focus moves only within a shown, active window, so the test waits for activation
    // before pressing any keys.
    window->show();
    QApplication::setActiveWindow(window);
    QVERIFY(QTest::qWaitForWindowActive(window));

    QStringList expected = {"fileList", "comboBoxLocation", "textAppend", "textShow", "pushButtonSave"};
    if (backwards)
        std::reverse(expected.begin(), expected.end());
    child<QWidget>(qPrintable(expected.first()))->setFocus();
    // QTRY_COMPARE retries until the focus change has been processed by the event loop.
    QTRY_COMPARE(QApplication::focusWidget()->objectName(), expected.first());
    // Real key presses on the focused widget: the input box and the view
    // pass Tab on rather than take it as a character.
    for (int i = 1; i < expected.size(); ++i) {
        QWidget *current = QApplication::focusWidget();
        QTest::keyClick(current, backwards ? Qt::Key_Backtab : Qt::Key_Tab,
                        backwards ? Qt::ShiftModifier : Qt::NoModifier);
        // After each key press, the next name in the list must hold the focus; one widget out of
        // order fails here.
        QCOMPARE(QApplication::focusWidget()->objectName(), expected.at(i));
    }
    // Both boxes are still empty afterwards, which shows the Tab presses were not inserted as
    // characters.
    QCOMPARE(child<QPlainTextEdit>("textAppend")->toPlainText(), QString());
    QCOMPARE(child<QPlainTextEdit>("textShow")->toPlainText(), QString());
}

void TestMainWindowForm::sizeLimits()
{
    QCOMPARE(child<QFrame>("frameFileList")->maximumWidth(), 250);
    QCOMPARE(child<QListWidget>("fileList")->maximumWidth(), 250);
    QCOMPARE(child<QListWidget>("fileList")->minimumWidth(), 50);
    QCOMPARE(child<QGroupBox>("groupBox")->maximumWidth(), 250);
    QCOMPARE(child<QFrame>("frameButton")->maximumWidth(), 250);
    QCOMPARE(child<QPushButton>("pushButtonSave")->maximumWidth(), 100);

    // At 1600x900 the layouts have room to spare, so these widths stay within their limits only
    // because of the maximums checked above.
    window->resize(1600, 900);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QVERIFY(child<QFrame>("frameFileList")->width() <= 250);
    QVERIFY(child<QPushButton>("pushButtonSave")->width() <= 100);

    auto *list = child<QListWidget>("fileList");
    QCOMPARE(list->iconSize(), QSize(48, 48));
    QVERIFY(list->isWrapping());
    QCOMPARE(list->resizeMode(), QListView::Adjust);
    QVERIFY(list->wordWrap());
    // With this policy the list emits a request signal and does not open a built-in menu on its
    // own.
    QCOMPARE(list->contextMenuPolicy(), Qt::CustomContextMenu);
}

void TestMainWindowForm::onlyTheInputBoxTakesTyping()
{
    window->show();
    QApplication::setActiveWindow(window);
    QVERIFY(QTest::qWaitForWindowActive(window));

    auto *view = child<QPlainTextEdit>("textShow");
    QVERIFY(view->isReadOnly());
    view->setFocus();
    QTest::keyClicks(view, QStringLiteral("typed"));
    // The view is read-only, so the typed keys leave its text empty.
    QCOMPARE(view->toPlainText(), QString());

    auto *input = child<QPlainTextEdit>("textAppend");
    QVERIFY(!input->isReadOnly());
    input->setFocus();
    QTest::keyClicks(input, QStringLiteral("typed"));
    QCOMPARE(input->toPlainText(), QStringLiteral("typed"));
}

void TestMainWindowForm::splitterPanesCollapse()
{
    auto *splitter = child<QSplitter>("splitter");
    QCOMPARE(splitter->orientation(), Qt::Vertical);
    QVERIFY(splitter->opaqueResize());
    QVERIFY(splitter->childrenCollapsible());
    QCOMPARE(splitter->widget(0)->objectName(), QStringLiteral("textShow"));
    QCOMPARE(splitter->widget(1)->objectName(), QStringLiteral("frameInput"));
    QCOMPARE(child<QSplitter>("splitter_2")->orientation(), Qt::Horizontal);

    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    // The two panes share the splitter's total size. Giving all of it to one pane and 0 to the
    // other collapses the other pane, which is possible only because childrenCollapsible is true;
    // otherwise a pane could not shrink below its minimum size.
    const int total = splitter->sizes().at(0) + splitter->sizes().at(1);
    splitter->setSizes({0, total});
    QCOMPARE(splitter->sizes().at(0), 0);
    splitter->setSizes({total, 0});
    QCOMPARE(splitter->sizes().at(1), 0);
}

// QTEST_MAIN creates a QApplication, which the widgets need before any test can build the window.
QTEST_MAIN(TestMainWindowForm)
#include "tst_mainwindowform.moc"
