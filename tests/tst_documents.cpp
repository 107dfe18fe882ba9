/*
 * Qt Test cases that drive the document window through a DocumentFixture: loading files through
 * the open dialog or the fixture, showing a row's document, clearing the list from its context
 * menu, appending typed text at a chosen location, resetting and saving. Every test function, and
 * every data row, gets a fresh fixture from init, which cleanup deletes, so no window state
 * carries from one case to the next. The checks read the list's rows, the shown text, the typed
 * input, the status bar message, the window's modified flag and the bytes on disk. Two trace tests
 * share one collected list of debug lines, which init empties and cleanup detaches.
 */
#include "documentfixture.h"
#include "testsupport.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>

#include <sys/stat.h>
#include <QTimer>

#include <functional>

namespace {

// Release builds compile the developer traces out; only a build that has
// them can check them.
#ifdef QT_NO_DEBUG_OUTPUT
constexpr bool tracesBuiltIn = false;
#else
// Read by the two trace tests, which skip rather than fail when the build has no debug output to
// collect.
constexpr bool tracesBuiltIn = true;
#endif

// Collects the program's debug lines while a test runs.
QStringList debugLines;
// Only QtDebugMsg lines are kept, so a warning the program prints does not upset the exact list
// comparisons. debugLines is shared by the whole file; only the trace tests install this handler.
void collectDebug(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtDebugMsg)
        debugLines << message;
}

// Icons are compared by their pixels: both are rendered at the same size and converted to one
// format, so two icons built from the same resource compare equal as QImage values.
QImage iconImage(const QIcon &icon)
{
    return icon.pixmap(48, 48).toImage().convertToFormat(QImage::Format_ARGB32);
}

} // namespace

// Loading, showing and clearing documents; append and reset.
class TestDocuments : public QObject
{
    Q_OBJECT

private slots:
    // Runs before each test function and before each data row, giving every case a new window.
    void init();
    void cleanup();

    void loadThroughOpenDialog();
    void cancelledOpenDialogChangesNothing();
    void rowsIconsAndFirstDocument_data();
    void rowsIconsAndFirstDocument();
    void unreadableFileEndsTheLoad_data();
    void unreadableFileEndsTheLoad();
    void otherRowShowsItsDocument();
    void contextMenuClearsTheList();
    void contextMenuOnEmptyList();

    void appendAtLocation_data();
    void appendAtLocation();
    void typedTextSavedInEachFilesLineEnds_data();
    void typedTextSavedInEachFilesLineEnds();
    void lineEndsHoldAfterSave_data();
    void lineEndsHoldAfterSave();
    void repeatedAppendsNeverAddTwice();
    void appendDoesNothingWithoutInputOrDocuments();
    void appendWithoutCurrentRow();
    void resetReturnsToLoadedTexts();
    void developerTraces();
    void noContentTraceWithoutCurrentRow();

private:
    QStringList shownTexts();
    // Asks the list for its context menu and answers the menu once it shows.
    void openContextMenu(QContextMenuEvent::Reason reason, const std::function<void(QMenu *)> &answer);
    // Owned here: made in init, deleted and nulled in cleanup.
    DocumentFixture *f = nullptr;
};

void TestDocuments::init()
{
    f = new DocumentFixture;
    debugLines.clear();
}

void TestDocuments::cleanup()
{
    // The default handler goes back before the fixture is deleted, so nothing from teardown lands
    // in debugLines and later tests start with no handler installed.
    qInstallMessageHandler(nullptr);
    delete f;
    f = nullptr;
}

QStringList TestDocuments::shownTexts()
{
    // What the view shows for every row in turn.
    QStringList texts;
    // Setting each row current is what makes the view show that row's document; the last row stays
    // current afterwards, and an empty list gives an empty result without touching the view.
    for (int row = 0; row < f->fileList->count(); ++row) {
        f->fileList->setCurrentRow(row);
        texts << f->textShow->toPlainText();
    }
    return texts;
}

void TestDocuments::openContextMenu(QContextMenuEvent::Reason reason,
                                    const std::function<void(QMenu *)> &answer)
{
    // Set from the timer's slot and read after sendEvent, so it must outlive both; the lambda
    // captures it and the timer by reference.
    bool answered = false;
    QTimer poll;
    poll.setInterval(10);
    // Polling from a timer lets the answer run whether the menu shows inside the sendEvent call or
    // after it returns; QTRY_VERIFY below waits for the second case.
    connect(&poll, &QTimer::timeout, this, [&]() {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu)
            return;
        // Stopped before answering, so a menu that stays open while the answer runs is not
        // answered twice.
        poll.stop();
        answer(menu);
        answered = true;
    });
    poll.start();
    // The same point serves as the local and the global position, five pixels into the list's
    // viewport; the caller picks whether the request comes from the keyboard or the mouse.
    QContextMenuEvent request(reason, QPoint(5, 5), QPoint(5, 5));
    QApplication::sendEvent(f->fileList->viewport(), &request);
    QTRY_VERIFY(answered);
}

void TestDocuments::loadThroughOpenDialog()
{
    const QString a = f->addFile(QStringLiteral("a.txt"), "first\n");
    f->addFile(QStringLiteral("b.cpp"), "int b;\n");
    // The dialog is expected to open in the current folder, and the bare names typed into it below
    // are resolved there.
    QDir::setCurrent(QFileInfo(a).absolutePath());

    bool answered = false;
    // The dialog is modal, so it is answered from a callback that runs once it shows rather than
    // after trigger returns.
    TestSupport::answerNextModal([&answered](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        QVERIFY(dialog);
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Loading text files"));
        QCOMPARE(dialog->fileMode(), QFileDialog::ExistingFiles);
        QCOMPARE(dialog->directory().absolutePath(), QDir::currentPath());
        QCOMPARE(dialog->nameFilters(),
                 QStringList({"Supported files (*.txt *.xml *.cpp *.h *.c)", "Text files (*.txt)",
                              "Xml files (*.xml)", "All files (*.*)"}));
        // The name field of Qt's own file dialog; two quoted names select both files, which
        // ExistingFiles mode allows.
        auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        QVERIFY(name);
        name->setText(QStringLiteral("\"a.txt\" \"b.cpp\""));
        // Accepting through the meta-object lets the dialog take the typed names as if the user
        // had confirmed them.
        QMetaObject::invokeMethod(dialog, "accept");
        answered = true;
    });
    f->window->findChild<QAction *>(QStringLiteral("actionAdd_files"))->trigger();
    QTRY_VERIFY(answered);

    // The window is not made active again: the load itself shows row 0.
    QCOMPARE(f->fileList->count(), 2);
    QCOMPARE(f->fileList->item(0)->text(), QStringLiteral("a.txt"));
    QCOMPARE(f->fileList->item(1)->text(), QStringLiteral("b.cpp"));
    QCOMPARE(f->fileList->currentRow(), 0);
    QCOMPARE(f->textShow->toPlainText(), QStringLiteral("first\n"));
}

void TestDocuments::cancelledOpenDialogChangesNothing()
{
    f->load({f->addFile(QStringLiteral("a.txt"), "one\n"), f->addFile(QStringLiteral("b.txt"), "two\n")});
    // Location 1 puts the text at the end of each document, so the first one shows "one\n+".
    f->append(QStringLiteral("+"), 1);
    f->statusBar->showMessage(QStringLiteral("before"));

    bool answered = false;
    TestSupport::answerNextModal([&answered](QWidget *modal) {
        QVERIFY(qobject_cast<QFileDialog *>(modal));
        static_cast<QDialog *>(modal)->reject();
        answered = true;
    });
    f->window->findChild<QAction *>(QStringLiteral("actionAdd_files"))->trigger();
    QTRY_VERIFY(answered);
    // The cancelled dialog leaves the window without focus; activating it first keeps the checks
    // from depending on that.
    f->activate();

    QCOMPARE(f->fileList->count(), 2);
    QCOMPARE(f->textAppend->toPlainText(), QStringLiteral("+"));
    QCOMPARE(f->statusBar->currentMessage(), QStringLiteral("before"));
    QCOMPARE(f->textShow->toPlainText(), QStringLiteral("one\n+"));
    QVERIFY(f->window->isModified());

    // Each listed document still goes to its own file, once.
    f->pressAndAnswer(f->pushButtonSave, QMessageBox::Save);
    QCOMPARE(f->bytes(QStringLiteral("a.txt")), QByteArray("one\n+"));
    QCOMPARE(f->bytes(QStringLiteral("b.txt")), QByteArray("two\n+"));
}

void TestDocuments::rowsIconsAndFirstDocument_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("icon");
    // The icon follows the last suffix only, matched with its case: "b.XML" gets the generic icon
    // while "notes.tar.xml" gets the XML one, and a cpp file gets the generic icon too.
    QTest::newRow("txt") << "a.txt" << ":/file_txt.png";
    QTest::newRow("upper-case XML") << "b.XML" << ":/file_doc.png";
    QTest::newRow("no suffix") << "c" << ":/file_doc.png";
    QTest::newRow("last suffix counts") << "notes.tar.xml" << ":/file_xml.png";
    QTest::newRow("README") << "README" << ":/file_doc.png";
    QTest::newRow("cpp") << "main.cpp" << ":/file_doc.png";
    QTest::newRow("empty file") << "empty.txt" << ":/file_txt.png";
}

void TestDocuments::rowsIconsAndFirstDocument()
{
    QFETCH(QString, name);
    QFETCH(QString, icon);
    const QByteArray content = name == QLatin1String("empty.txt") ? QByteArray() : QByteArray("line 1\nline 2\n");
    const QString first = f->addFile(name, content);
    const QString second = f->addFile(QStringLiteral("second.txt"), "2\n");

    f->load({first, second});

    QCOMPARE(f->fileList->count(), 2);
    QCOMPARE(f->fileList->item(0)->text(), name);
    QCOMPARE(iconImage(f->fileList->item(0)->icon()), iconImage(QIcon(icon)));
    QCOMPARE(iconImage(f->fileList->item(1)->icon()), iconImage(QIcon(QStringLiteral(":/file_txt.png"))));

    // Waits because row 0 becomes current only once the window is active and the list has taken
    // the focus.
    QTRY_COMPARE(f->fileList->currentRow(), 0);
    QVERIFY(f->fileList->item(0)->isSelected());
    // The list holds the window's focus, which it gets once the window is active.
    QCOMPARE(f->window->focusWidget(), f->fileList);
    QCOMPARE(f->textShow->toPlainText(), QString::fromUtf8(content));
    QCOMPARE(f->statusBar->currentMessage(),
             first + QStringLiteral(" | Size: %1 Bytes").arg(content.size()));
    QVERIFY(!f->window->isModified());
}

void TestDocuments::unreadableFileEndsTheLoad_data()
{
    QTest::addColumn<int>("failing");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    const QString notRegular = QStringLiteral("not a regular file");
    // failing is the index, among four chosen files, of the one that cannot be read; the expected
    // reason is the text the status bar shows after the path.
    QTest::newRow("first is a folder") << 0 << "folder" << notRegular;
    QTest::newRow("third is a folder") << 2 << "folder" << notRegular;
    QTest::newRow("first removed after choosing") << 0 << "removed" << "No such file or directory";
    QTest::newRow("last removed after choosing") << 3 << "removed" << "No such file or directory";
    // Opening a pipe with no writer would wait for ever.
    QTest::newRow("second is a pipe") << 1 << "pipe" << notRegular;
    // A device never ends, or takes the text and keeps nothing.
    QTest::newRow("third links to /dev/zero") << 2 << "/dev/zero" << notRegular;
    // QFile::link makes a symbolic link, so the chosen path leads to the device rather than to a
    // regular file.
    QTest::newRow("first links to /dev/null") << 0 << "/dev/null" << notRegular;
}

void TestDocuments::unreadableFileEndsTheLoad()
{
    QFETCH(int, failing);
    QFETCH(QString, kind);
    QFETCH(QString, reason);

    // An earlier load leaves something to replace.
    f->load({f->addFile(QStringLiteral("old.txt"), "old\n")});
    QTRY_COMPARE(f->fileList->currentRow(), 0);
    f->textAppend->setPlainText(QStringLiteral("typed"));
    f->statusBar->showMessage(QStringLiteral("earlier message"));
    // With the focus away from the list, the list does not make a row current once the load has
    // stopped.
    f->pushButtonSave->setFocus();

    QStringList paths;
    for (int i = 0; i < 4; ++i)
        paths << f->addFile(QStringLiteral("doc%1.txt").arg(i), QByteArray("text ") + QByteArray::number(i));
    QVERIFY(QFile::remove(paths.at(failing)));
    if (kind == QLatin1String("folder"))
        QVERIFY(QDir().mkdir(paths.at(failing)));
    else if (kind == QLatin1String("pipe"))
        QCOMPARE(::mkfifo(QFile::encodeName(paths.at(failing)).constData(), 0644), 0);
    else if (kind.startsWith(QLatin1Char('/')))
        QVERIFY(QFile::link(kind, paths.at(failing)));

    f->load(paths);

    // Only the files before the failing one stay listed: with failing at 2 the list holds doc0.txt
    // and doc1.txt, and row 1 shows "text 1".
    QCOMPARE(f->fileList->count(), failing);
    for (int i = 0; i < failing; ++i)
        QCOMPARE(f->fileList->item(i)->text(), QStringLiteral("doc%1.txt").arg(i));
    QCOMPARE(f->fileList->currentRow(), -1);
    QVERIFY(f->fileList->selectedItems().isEmpty());
    QCOMPARE(f->textShow->toPlainText(), QString());
    // Unlike clearing the list, a failed load also empties the typed input.
    QCOMPARE(f->textAppend->toPlainText(), QString());
    QCOMPARE(f->statusBar->currentMessage(),
             QStringLiteral("Could not read %1: %2").arg(paths.at(failing), reason));
    QVERIFY(!f->window->isModified());

    // The documents read stay usable.
    if (failing > 0) {
        f->fileList->setCurrentRow(failing - 1);
        QCOMPARE(f->textShow->toPlainText(), QStringLiteral("text %1").arg(failing - 1));
    }
}

void TestDocuments::otherRowShowsItsDocument()
{
    const QString a = f->addFile(QStringLiteral("a.txt"), "alpha\n");
    const QString b = f->addFile(QStringLiteral("b.txt"), "beta beta\n");
    f->load({a, b});
    QTRY_COMPARE(f->fileList->currentRow(), 0);

    f->fileList->setCurrentRow(1);
    QCOMPARE(f->textShow->toPlainText(), QStringLiteral("beta beta\n"));
    // "beta beta\n" is 10 bytes.
    QCOMPARE(f->statusBar->currentMessage(), b + QStringLiteral(" | Size: 10 Bytes"));

    // The size is the file's size now; a vanished file shows 0.
    QVERIFY(QFile::remove(a));
    f->fileList->setCurrentRow(0);
    QCOMPARE(f->statusBar->currentMessage(), a + QStringLiteral(" | Size: 0 Bytes"));
    QCOMPARE(f->textShow->toPlainText(), QStringLiteral("alpha\n"));
}

void TestDocuments::contextMenuClearsTheList()
{
    f->load({f->addFile(QStringLiteral("a.txt"), "a\n"), f->addFile(QStringLiteral("b.txt"), "b\n")});
    QTRY_COMPARE(f->fileList->currentRow(), 0);
    // Location 1 appends at the end of every document, which marks the window modified before the
    // list is cleared.
    f->append(QStringLiteral("typed"), 1);
    QVERIFY(f->window->isModified());
    f->statusBar->showMessage(QStringLiteral("kept"));

    openContextMenu(QContextMenuEvent::Keyboard, [](QMenu *menu) {
        const QList<QAction *> entries = menu->actions();
        // The menu holds exactly Clear, a separator and Add files, in that order, found by their
        // object names.
        QCOMPARE(entries.size(), 3);
        QCOMPARE(entries.at(0)->objectName(), QStringLiteral("actionClearFileList"));
        QVERIFY(entries.at(1)->isSeparator());
        QCOMPARE(entries.at(2)->objectName(), QStringLiteral("actionAdd_files"));
        QVERIFY(entries.at(0)->isEnabled());
        // Clicked with the pointer, which passes over the entry first.
        const QPoint entry = menu->actionGeometry(entries.at(0)).center();
        QTest::mouseMove(menu, entry);
        QTest::mouseClick(menu, Qt::LeftButton, {}, entry);
    });

    QCOMPARE(f->fileList->count(), 0);
    QCOMPARE(f->textShow->toPlainText(), QString());
    // Clearing drops the documents and the modified state but leaves the typed input and the
    // status message alone.
    QCOMPARE(f->textAppend->toPlainText(), QStringLiteral("typed"));
    QCOMPARE(f->statusBar->currentMessage(), QStringLiteral("kept"));
    QVERIFY(!f->window->isModified());
}

void TestDocuments::contextMenuOnEmptyList()
{
    openContextMenu(QContextMenuEvent::Mouse, [](QMenu *menu) {
        // On an empty list Clear is disabled while Add files, the third entry after the separator,
        // stays usable.
        QVERIFY(!menu->actions().at(0)->isEnabled());
        QVERIFY(menu->actions().at(2)->isEnabled());
        menu->close();
    });
    // The window's own Clear action is disabled too, the same state the menu showed.
    QVERIFY(!f->window->findChild<QAction *>(QStringLiteral("actionClearFileList"))->isEnabled());
}

void TestDocuments::appendAtLocation_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("location");
    QTest::addColumn<QStringList>("expected");
    // Documents: "a\nb" (no final line end), "" (empty), "x\n".
    QTest::newRow("beginning") << "T" << 0 << QStringList({"Ta\nb", "T", "Tx\n"});
    QTest::newRow("ending") << "T" << 1 << QStringList({"a\nbT", "T", "x\nT"});
    QTest::newRow("both") << "T" << 2 << QStringList({"Ta\nbT", "TT", "Tx\nT"});
    QTest::newRow("one space") << " " << 1 << QStringList({"a\nb ", " ", "x\n "});
    // With both ends, "--\n" around "a\nb" gives "--\na\nb--\n"; the empty document gets it twice
    // in a row.
    QTest::newRow("line break") << "--\n" << 2 << QStringList({"--\na\nb--\n", "--\n--\n", "--\nx\n--\n"});
    QTest::newRow("non-ASCII") << QString::fromUtf8("Grüße") << 0
                               << QStringList({QString::fromUtf8("Grüßea\nb"), QString::fromUtf8("Grüße"),
                                               QString::fromUtf8("Grüßex\n")});
}

void TestDocuments::appendAtLocation()
{
    QFETCH(QString, typed);
    QFETCH(int, location);
    QFETCH(QStringList, expected);

    f->load({f->addFile(QStringLiteral("a.txt"), "a\nb"), f->addFile(QStringLiteral("b.txt"), ""),
             f->addFile(QStringLiteral("c.txt"), "x\n")});
    QTRY_COMPARE(f->fileList->currentRow(), 0);

    f->append(typed, location);
    QCOMPARE(f->textShow->toPlainText(), expected.first());
    QVERIFY(f->window->isModified());
    // shownTexts visits every row, so this checks that all three documents got the text, not only
    // the current one.
    QCOMPARE(shownTexts(), expected);
    // The input and the choice stay for another press.
    QCOMPARE(f->textAppend->toPlainText(), typed);
    QCOMPARE(f->comboBoxLocation->currentIndex(), location);
}

void TestDocuments::typedTextSavedInEachFilesLineEnds_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("location");
    QTest::addColumn<QByteArray>("saved");

    const QString header = QString::fromUtf8("h\u00e9ader\n");
    QTest::newRow("CR LF file") << QByteArray("one\r\ntwo\r\n") << header << 0
                                << QByteArray("h\xc3\xa9" "ader\r\none\r\ntwo\r\n");
    QTest::newRow("LF file") << QByteArray("one\ntwo\n") << header << 0
                             << QByteArray("h\xc3\xa9" "ader\none\ntwo\n");
    QTest::newRow("CR file, both ends") << QByteArray("one\rtwo\r") << QStringLiteral("-\n") << 2
                                        << QByteArray("-\rone\rtwo\r-\r");
    QTest::newRow("mixed file keeps LF") << QByteArray("one\r\ntwo\n") << QStringLiteral("x\n") << 0
                                         << QByteArray("x\none\r\ntwo\n");
    QTest::newRow("lone CR among CR LF") << QByteArray("one\r\ntwo\rthree") << QStringLiteral("\nx") << 1
                                         << QByteArray("one\r\ntwo\rthree\nx");
    QTest::newRow("no line end") << QByteArray("one") << QStringLiteral("\nx\n") << 1
                                 << QByteArray("one\nx\n");
    QTest::newRow("empty file") << QByteArray() << QStringLiteral("a\nb") << 0 << QByteArray("a\nb");
    // Shift+Enter types a line separator: a line break like any other.
    QTest::newRow("line separator") << QByteArray("one\r\n") << QStringLiteral("a\u2028b\n") << 0
                                    << QByteArray("a\r\nb\r\none\r\n");
    QTest::newRow("no-break spaces kept") << QByteArray("x\n")
                                          << QString::fromUtf8("\u00ab\u00a0Note\u00a0\u00bb\t\n") << 0
                                          << QByteArray("\xc2\xab\xc2\xa0" "Note\xc2\xa0\xc2\xbb\t\nx\n");
    QTest::newRow("UTF-16 CR LF file")
        << QByteArray("\xff\xfeo\0\r\0\n\0", 8) << QStringLiteral("h\n") << 0
        << QByteArray("\xff\xfeh\0\r\0\n\0o\0\r\0\n\0", 14);
    // Not UTF-8: the typed text goes in as UTF-8 bytes, its line breaks first
    // made the file's.
    QTest::newRow("Latin-1 CR LF file") << QByteArray("caf" "\xe9\r\n") << QString::fromUtf8("\u00e9\n") << 0
                                        << QByteArray("\xc3\xa9\r\ncaf" "\xe9\r\n");
}

void TestDocuments::typedTextSavedInEachFilesLineEnds()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, typed);
    QFETCH(int, location);
    QFETCH(QByteArray, saved);

    // A file with LF line ends beside it keeps its own.
    f->load({f->addFile(QStringLiteral("doc.txt"), file), f->addFile(QStringLiteral("lf.txt"), "lf\n")});
    QTRY_COMPARE(f->fileList->currentRow(), 0);
    f->append(typed, location);
    f->pressAndAnswer(f->pushButtonSave, QMessageBox::Save);
    QCOMPARE(f->bytes(QStringLiteral("doc.txt")), saved);
    QString typedLf = typed;
    // The expected bytes for the LF file: line separators become LF and the text is UTF-8, in
    // front unless location is 1 and at the end unless it is 0; at location 2 that gives added +
    // "lf\n" + added.
    const QByteArray added = typedLf.replace(QChar::LineSeparator, u'\n').toUtf8();
    QCOMPARE(f->bytes(QStringLiteral("lf.txt")),
             (location != 1 ? added : QByteArray()) + "lf\n" + (location != 0 ? added : QByteArray()));
}

// The typed line breaks follow each file as last saved: two appends, each
// saved, at the end.
void TestDocuments::lineEndsHoldAfterSave_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<QByteArray>("saved");
    QTest::newRow("CR LF file") << QByteArray("one\r\n") << QStringLiteral("x\n") << QStringLiteral("y\n")
                                << QByteArray("one\r\nx\r\ny\r\n");
    QTest::newRow("CR file") << QByteArray("two\r") << QStringLiteral("x\n") << QStringLiteral("y\n")
                             << QByteArray("two\rx\ry\r");
    // The first save leaves only CR LF ends, which the second then follows.
    QTest::newRow("mixed file made all CR LF") << QByteArray("one\r\ntwo\r") << QStringLiteral("\nx")
                                               << QStringLiteral("\ny") << QByteArray("one\r\ntwo\r\nx\r\ny");
}

void TestDocuments::lineEndsHoldAfterSave()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QByteArray, saved);
    f->load({f->addFile(QStringLiteral("doc.txt"), file), f->addFile(QStringLiteral("lf.txt"), "lf\n")});
    QTRY_COMPARE(f->fileList->currentRow(), 0);
    // Each append is saved before the next, so the second append follows the line ends the first
    // save left in the file.
    f->append(first, 1);
    f->pressAndAnswer(f->pushButtonSave, QMessageBox::Save);
    f->append(second, 1);
    f->pressAndAnswer(f->pushButtonSave, QMessageBox::Save);
    QCOMPARE(f->bytes(QStringLiteral("doc.txt")), saved);
    // The LF file takes both appends as their UTF-8 bytes, in order.
    QCOMPARE(f->bytes(QStringLiteral("lf.txt")), "lf\n" + first.toUtf8() + second.toUtf8());
}

void TestDocuments::repeatedAppendsNeverAddTwice()
{
    f->load({f->addFile(QStringLiteral("a.txt"), "body")});
    QTRY_COMPARE(f->fileList->currentRow(), 0);

    // Appends are rebuilt from the loaded text each time, not stacked: pressing twice with "X" at
    // the beginning still gives "Xbody".
    f->append(QStringLiteral("X"), 0);
    f->append(QStringLiteral("X"), 0);
    QCOMPARE(f->textShow->toPlainText(), QStringLiteral("Xbody"));
    // A new location replaces the earlier result: "Y" at the end gives "bodyY", without the "X".
    f->append(QStringLiteral("Y"), 1);
    QCOMPARE(f->textShow->toPlainText(), QStringLiteral("bodyY"));
    f->append(QStringLiteral("Y"), 2);
    QCOMPARE(f->textShow->toPlainText(), QStringLiteral("YbodyY"));

    // After a save the saved text is the base of the next append.
    f->append(QStringLiteral("Z"), 1);
    f->pressAndAnswer(f->pushButtonSave, QMessageBox::Save);
    // The save made "bodyZ" the base, so the second "Z" comes after it: "bodyZZ".
    f->append(QStringLiteral("Z"), 1);
    QCOMPARE(f->textShow->toPlainText(), QStringLiteral("bodyZZ"));
}

void TestDocuments::appendDoesNothingWithoutInputOrDocuments()
{
    // Set directly on the view while nothing is loaded; neither Append nor Reset may overwrite it.
    f->textShow->setPlainText(QStringLiteral("shown"));
    f->append(QStringLiteral("T"), 0);
    f->pushButtonReset->click();
    QCOMPARE(f->textShow->toPlainText(), QStringLiteral("shown"));
    QCOMPARE(f->textAppend->toPlainText(), QStringLiteral("T"));
    QVERIFY(!f->window->isModified());

    f->load({f->addFile(QStringLiteral("a.txt"), "body")});
    QTRY_COMPARE(f->fileList->currentRow(), 0);
    f->append(QStringLiteral("T"), 1);
    // Appending an empty input is a no-op, not an append of nothing over the loaded text.
    f->append(QString(), 0);
    // An empty input leaves the earlier result alone.
    QCOMPARE(f->textShow->toPlainText(), QStringLiteral("bodyT"));
    QVERIFY(f->window->isModified());
}

void TestDocuments::appendWithoutCurrentRow()
{
    // A load that stops at an unreadable file leaves no row current (while
    // the list does not hold the focus).
    f->pushButtonSave->setFocus();
    const QString readable = f->addFile(QStringLiteral("a.txt"), "body");
    f->load({readable, f->path(QStringLiteral("missing.txt"))});
    QCOMPARE(f->fileList->currentRow(), -1);

    f->textShow->setPlainText(QStringLiteral("untouched"));
    // With no current row the view is left as it is, yet the documents change and the window
    // counts as modified.
    f->append(QStringLiteral("T"), 1);
    QCOMPARE(f->textShow->toPlainText(), QStringLiteral("untouched"));
    QVERIFY(f->window->isModified());

    f->fileList->setCurrentRow(0);
    // Making row 0 current shows that the hidden append reached the document.
    QCOMPARE(f->textShow->toPlainText(), QStringLiteral("bodyT"));
}

void TestDocuments::resetReturnsToLoadedTexts()
{
    f->load({f->addFile(QStringLiteral("a.txt"), "one\n"), f->addFile(QStringLiteral("b.txt"), "two\n")});
    QTRY_COMPARE(f->fileList->currentRow(), 0);
    f->append(QStringLiteral("T"), 2);
    QVERIFY(f->window->isModified());

    f->pushButtonReset->click();
    QVERIFY(!f->window->isModified());
    QCOMPARE(f->textShow->toPlainText(), QStringLiteral("one\n"));
    QCOMPARE(f->textAppend->toPlainText(), QStringLiteral("T"));
    QCOMPARE(shownTexts(), QStringList({"one\n", "two\n"}));

    // Nothing to save after a reset.
    f->pushButtonSave->click();
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    QCOMPARE(f->bytes(QStringLiteral("a.txt")), QByteArray("one\n"));
}

void TestDocuments::developerTraces()
{
    if (!tracesBuiltIn)
        QSKIP("this build leaves the developer traces out (QT_NO_DEBUG_OUTPUT); the Debug build checks them");
    // Installed only after the skip check, so a skipped run leaves the default handler in place.
    qInstallMessageHandler(collectDebug);

    // Nothing loaded: Append and Reset write nothing.
    f->append(QStringLiteral("t"), 0);
    f->pushButtonReset->click();
    QVERIFY(debugLines.isEmpty());

    f->load({f->addFile(QStringLiteral("a.txt"), "A"), f->addFile(QStringLiteral("b.txt"), "B"),
             f->addFile(QStringLiteral("c.txt"), "C")});
    QTRY_COMPARE(f->fileList->currentRow(), 0);
    debugLines.clear();
    f->fileList->setCurrentRow(1);
    // Making another row current writes one trace with the new index, compared in its exact
    // spacing.
    QCOMPARE(debugLines, QStringList({QStringLiteral(" index is  1")}));

    debugLines.clear();
    f->append(QStringLiteral("t"), 0);
    // The first append traces each document's new text in list order, then the current row's
    // content.
    QCOMPARE(debugLines, QStringList({"text is  \"tA\"", "text is  \"tB\"", "text is  \"tC\"",
                                      "content is  \"tB\""}));

    debugLines.clear();
    f->append(QStringLiteral("t"), 2);
    // Appending at both ends next writes only the current row's content, "tBt".
    QCOMPARE(debugLines, QStringList({"content is  \"tBt\""}));

    debugLines.clear();
    f->pushButtonReset->click();
    // Reset writes no trace even with documents loaded.
    QVERIFY(debugLines.isEmpty());
}

void TestDocuments::noContentTraceWithoutCurrentRow()
{
    if (!tracesBuiltIn)
        QSKIP("this build leaves the developer traces out (QT_NO_DEBUG_OUTPUT); the Debug build checks them");
    // A load that stops at an unreadable file leaves no row current.
    f->pushButtonSave->setFocus();
    f->load({f->addFile(QStringLiteral("a.txt"), "body"), f->path(QStringLiteral("missing.txt"))});
    QCOMPARE(f->fileList->currentRow(), -1);

    // Installed after the load, so only the append's traces are collected.
    qInstallMessageHandler(collectDebug);
    f->append(QStringLiteral("T"), 1);
    QVERIFY(f->window->isModified());
    // The append still marks the window modified, but with no current row it writes no content
    // trace, and nothing else either.
    QVERIFY(debugLines.isEmpty());
}

// QTEST_MAIN creates the QApplication that the window and its widgets need.
QTEST_MAIN(TestDocuments)
#include "tst_documents.moc"
