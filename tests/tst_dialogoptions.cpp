/*
 * Checks a form-built options dialog: which tab it opens on and what its texts say, how its Ok and
 * Cancel buttons and the Return and Escape keys end it, that its font button opens no other
 * window, that its children keep fixed places when it is resized, and that a language change event
 * puts its texts back. Each test builds its own DialogOptions and finds children by object name,
 * so renaming a widget in the form breaks these lookups.
 */
#include "dialogoptions.h"
#include "testsupport.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <functional>

class TestDialogOptions : public QObject
{
    Q_OBJECT

private slots:
    void opensOnGeneralTab();
    void buttonsEndDialog_data();
    void buttonsEndDialog();
    void fontButtonOpensNothing();
    void placementsSurviveResize();
    void languageChangeRestoresTexts();
};

void TestDialogOptions::opensOnGeneralTab()
{
    DialogOptions dialog;
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Dialog"));

    auto *tabs = dialog.findChild<QTabWidget *>(QStringLiteral("tabWidget"));
    QVERIFY(tabs);
    QCOMPARE(tabs->count(), 2);
    // Index 0 together with the object name check shows the dialog opens on the General page and
    // not merely on whichever page comes first.
    QCOMPARE(tabs->currentIndex(), 0);
    QCOMPARE(tabs->currentWidget()->objectName(), QStringLiteral("tabGeneral"));
    QCOMPARE(tabs->tabText(0), QStringLiteral("General"));
    QCOMPARE(tabs->tabText(1), QStringLiteral("About"));

    auto *label = dialog.findChild<QLabel *>(QStringLiteral("labelFont"));
    QVERIFY(label);
    QCOMPARE(label->text(), QStringLiteral("Default font:"));
    auto *fontButton = dialog.findChild<QPushButton *>(QStringLiteral("pushButtonFont"));
    QVERIFY(fontButton);
    // The font button is expected to carry no text of its own.
    QVERIFY(fontButton->text().isEmpty());
}

void TestDialogOptions::buttonsEndDialog_data()
{
    // A row either names a button to click, with key 0, or gives a key to press, with an empty
    // button name; expected is the QDialog result code.
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("expected");

    QTest::newRow("ok") << QStringLiteral("pushButtonOk") << 0 << int(QDialog::Accepted);
    QTest::newRow("cancel") << QStringLiteral("pushButtonCancel") << 0 << int(QDialog::Rejected);
    // Ok is the default button, so Return chooses it.
    QTest::newRow("return") << QString() << int(Qt::Key_Return) << int(QDialog::Accepted);
    QTest::newRow("escape") << QString() << int(Qt::Key_Escape) << int(QDialog::Rejected);
}

void TestDialogOptions::buttonsEndDialog()
{
    QFETCH(QString, button);
    QFETCH(int, key);
    QFETCH(int, expected);

    DialogOptions dialog;
    // The lambda is handed the modal widget. It captures button and key by value, so it does not
    // depend on the test's locals still being in scope when it runs.
    const int result = TestSupport::execAnswered(dialog, [button, key](QWidget *modal) {
        // Key 0 marks a button row; Qt::Key(key) turns the stored int back into the key.
        if (key) {
            QTest::keyClick(modal, Qt::Key(key));
            return;
        }
        auto *pushButton = modal->findChild<QPushButton *>(button);
        // On failure QVERIFY returns from the lambda only, but it still records the failure for
        // the test.
        QVERIFY(pushButton);
        QTest::mouseClick(pushButton, Qt::LeftButton);
    });

    QCOMPARE(result, expected);
}

void TestDialogOptions::fontButtonOpensNothing()
{
    DialogOptions dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto *fontButton = dialog.findChild<QPushButton *>(QStringLiteral("pushButtonFont"));
    QVERIFY(fontButton);

    // Anything the click opened modally would be the active modal widget
    // when the event loop next runs; close it so the test goes on.
    bool checked = false;
    QWidget *opened = nullptr;
    // The timer is tied to the dialog, so it is dropped if the dialog is destroyed first and the
    // captured locals are never used after they are gone.
    QTimer::singleShot(0, &dialog, [&]() {
        checked = true;
        opened = QApplication::activeModalWidget();
        if (opened)
            opened->close();
    });
    QTest::mouseClick(fontButton, Qt::LeftButton);
    // QTRY_VERIFY spins the event loop until the timer has run, whether or not the click opened
    // anything.
    QTRY_VERIFY(checked);

    QCOMPARE(opened, nullptr);
    QVERIFY(dialog.isVisible());
    // A QDialog that was never finished reports 0, which is QDialog::Rejected.
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    int shown = 0;
    // Only the dialog itself may be a visible top-level window.
    for (QWidget *window : QApplication::topLevelWidgets())
        shown += window->isVisible() ? 1 : 0;
    QCOMPARE(shown, 1);
}

void TestDialogOptions::placementsSurviveResize()
{
    DialogOptions dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(dialog.size(), QSize(507, 322));

    dialog.resize(900, 700);
    // QTRY_COMPARE waits, because the window system may apply the resize only after the event loop
    // has run.
    QTRY_COMPARE(dialog.size(), QSize(900, 700));

    // Nothing lays the dialog out: its widgets stay where the form put them.
    QCOMPARE(dialog.findChild<QWidget *>(QStringLiteral("tabWidget"))->geometry(), QRect(40, 20, 421, 231));
    QCOMPARE(dialog.findChild<QWidget *>(QStringLiteral("layoutWidget"))->geometry(), QRect(270, 280, 208, 28));
    QCOMPARE(dialog.findChild<QWidget *>(QStringLiteral("widget"))->geometry(), QRect(20, 40, 191, 28));
}

void TestDialogOptions::languageChangeRestoresTexts()
{
    DialogOptions dialog;
    auto *tabs = dialog.findChild<QTabWidget *>(QStringLiteral("tabWidget"));
    auto *label = dialog.findChild<QLabel *>(QStringLiteral("labelFont"));
    auto *ok = dialog.findChild<QPushButton *>(QStringLiteral("pushButtonOk"));
    auto *cancel = dialog.findChild<QPushButton *>(QStringLiteral("pushButtonCancel"));
    QVERIFY(tabs && label && ok && cancel);

    // Every text is first set to "x", so the checks below show that the texts were set again and
    // not just left as they were.
    dialog.setWindowTitle(QStringLiteral("x"));
    tabs->setTabText(0, QStringLiteral("x"));
    tabs->setTabText(1, QStringLiteral("x"));
    label->setText(QStringLiteral("x"));
    ok->setText(QStringLiteral("x"));
    cancel->setText(QStringLiteral("x"));

    QEvent change(QEvent::LanguageChange);
    // The event is sent straight to the dialog, so no translator has to be installed for this
    // test.
    QApplication::sendEvent(&dialog, &change);

    QCOMPARE(dialog.windowTitle(), QStringLiteral("Dialog"));
    QCOMPARE(tabs->tabText(0), QStringLiteral("General"));
    QCOMPARE(tabs->tabText(1), QStringLiteral("About"));
    QCOMPARE(label->text(), QStringLiteral("Default font:"));
    QCOMPARE(ok->text(), QStringLiteral("Ok"));
    QCOMPARE(cancel->text(), QStringLiteral("Cancel"));
}

QTEST_MAIN(TestDialogOptions)
#include "tst_dialogoptions.moc"
