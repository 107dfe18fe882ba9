#include "documentfixture.h"
#include "testsupport.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QStatusBar>
#include <QTest>
#include <QTextStream>
#include <QTimer>

#include <functional>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Takes the application's quit request and ends the event loop plainly:
// letting the toolkit act on it would leave this test program shutting down.
class QuitCatcher : public QObject
{
public:
    bool requested = false;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched != qApp || event->type() != QEvent::Quit)
            return false;
        requested = true;
        QCoreApplication::exit(0);
        return true;
    }
};

// Runs a command inside the application's event loop, as the program does,
// and tells whether the command asked the application to quit.
bool quitsApplication(const std::function<void()> &command)
{
    QuitCatcher catcher;
    qApp->installEventFilter(&catcher);
    // Ends the loop when the command did not; stopped with the loop, since
    // an exit outside a running loop would end the next one at once.
    QTimer keptRunning;
    keptRunning.setSingleShot(true);
    QObject::connect(&keptRunning, &QTimer::timeout, qApp, []() { QCoreApplication::exit(1); });
    QTimer::singleShot(0, qApp, [command, &keptRunning]() {
        command();
        keptRunning.start(0);
    });
    QApplication::exec();
    keptRunning.stop();
    qApp->removeEventFilter(&catcher);
    return catcher.requested;
}

bool settingsWritten()
{
    QSettings settings(QStringLiteral("Tessarune"), QStringLiteral("Ulvenor"));
    return settings.contains(QStringLiteral("mainwindow/size"));
}

const QList<QByteArray> Originals = {"first\n", "second\r\n", "third"};

// Run with this argument, the test program saves under a file size limit
// with the signal's default action, and prints what the window said.
const char *const SizeLimitChild = "--save-under-size-limit";

int saveUnderSizeLimit()
{
    // An ignored signal stays ignored across exec: back to the default,
    // which kills, before the window is made.
    std::signal(SIGXFSZ, SIG_DFL);
    DocumentFixture fixture;
    const QByteArray original(1000, 'o');
    const QString path = fixture.addFile(QStringLiteral("big.txt"), original);
    fixture.load({path});
    fixture.append(QString(20000, QLatin1Char('x')), 1);
    struct rlimit small;
    getrlimit(RLIMIT_FSIZE, &small);
    small.rlim_cur = 8192;
    if (setrlimit(RLIMIT_FSIZE, &small) != 0)
        return 2;
    fixture.pressAndAnswer(fixture.pushButtonSave, QMessageBox::Save);
    const bool whole = TestSupport::readBytes(path) == original;
    QTextStream(stdout) << fixture.statusBar->currentMessage() << (whole ? "; file whole" : "; file changed");
    return 0;
}

// What a stopped save adds about the files after the one it names.
QString laterNotSaved(int later)
{
    if (later == 0)
        return QString();
    return later == 1 ? QStringLiteral("; 1 later file not saved")
                      : QStringLiteral("; %1 later files not saved").arg(later);
}

QString notSavedMessage(const QString &path, int later)
{
    return QStringLiteral("Not saved: %1 changed on disk since it was loaded").arg(path) + laterNotSaved(later);
}

QString goneMessage(const QString &path, int later)
{
    return QStringLiteral("Not saved: %1 no longer exists").arg(path) + laterNotSaved(later);
}

QString notWrittenMessage(const QString &path, const QString &reason, int later = 0)
{
    return QStringLiteral("Could not write %1: %2").arg(path, reason) + laterNotSaved(later);
}

QByteArray linkText(const QString &link)
{
    char text[4096];
    const ssize_t size = readlink(QFile::encodeName(link).constData(), text, sizeof text);
    return size < 0 ? QByteArray() : QByteArray(text, int(size));
}

} // namespace

// Saving every document, quitting and closing with the question.
class TestSaveQuit : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void endings_data();
    void endings();
    void failedSaveWritesAllOnceCauseIsGone_data();
    void failedSaveWritesAllOnceCauseIsGone();
    void laterNameOfWrittenFileCountsAsSaved();
    void stoppedSaveCountsLaterFiles_data();
    void stoppedSaveCountsLaterFiles();
    void saveClearsLoadFailure();
    void writeFailingAfterOpenKeepsFileAndChanges();
    void windowOutlivesFileSizeLimit();
    void changedOnDiskIsNotWritten_data();
    void changedOnDiskIsNotWritten();
    void oneFileUnderTwoNames_data();
    void oneFileUnderTwoNames();
    void pathLinkedAfterSave_data();
    void pathLinkedAfterSave();
    void onlyRegularFilesWritten_data();
    void onlyRegularFilesWritten();
    void quitAsksOnlyOnce();
    void savedFileKeepsWhatItIs_data();
    void savedFileKeepsWhatItIs();

private:
    QStringList loadThree();
    DocumentFixture *f = nullptr;
};

void TestSaveQuit::init()
{
    f = new DocumentFixture;
}

void TestSaveQuit::cleanup()
{
    delete f;
    f = nullptr;
}

QStringList TestSaveQuit::loadThree()
{
    const QStringList paths = {f->addFile(QStringLiteral("a.txt"), Originals.at(0)),
                               f->addFile(QStringLiteral("b.txt"), Originals.at(1)),
                               f->addFile(QStringLiteral("c.txt"), Originals.at(2))};
    f->load(paths);
    TestSupport::clearSettings();
    return paths;
}

void TestSaveQuit::endings_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("modified");
    QTest::addColumn<int>("answer");     // -1: no question expected; 0: Escape
    QTest::addColumn<int>("failing");    // index of the file that cannot be written, or -1
    QTest::addColumn<QString>("changed"); // per file: Y rewritten, N untouched
    QTest::addColumn<bool>("settings");
    QTest::addColumn<bool>("ended");
    QTest::addColumn<bool>("modifiedAfter");

    const int Save = QMessageBox::Save, Discard = QMessageBox::Discard, Cancel = QMessageBox::Cancel;
    QTest::newRow("save, unmodified") << "save" << false << -1 << -1 << "NNN" << false << false << false;
    QTest::newRow("save, Save") << "save" << true << Save << -1 << "YYY" << false << false << false;
    QTest::newRow("save, Cancel") << "save" << true << Cancel << -1 << "NNN" << false << false << true;
    QTest::newRow("save, Escape") << "save" << true << 0 << -1 << "NNN" << false << false << true;
    QTest::newRow("save, Save, 2nd fails") << "save" << true << Save << 1 << "YNN" << false << false << true;
    QTest::newRow("save, Save, 1st fails") << "save" << true << Save << 0 << "NNN" << false << false << true;

    QTest::newRow("quit, unmodified") << "quit" << false << -1 << -1 << "NNN" << true << true << false;
    QTest::newRow("quit, Save") << "quit" << true << Save << -1 << "YYY" << true << true << true;
    QTest::newRow("quit, Discard") << "quit" << true << Discard << -1 << "NNN" << true << true << true;
    QTest::newRow("quit, Cancel") << "quit" << true << Cancel << -1 << "NNN" << false << false << true;
    QTest::newRow("quit, Escape") << "quit" << true << 0 << -1 << "NNN" << false << false << true;
    QTest::newRow("quit, Save, 2nd fails") << "quit" << true << Save << 1 << "YNN" << false << false << true;

    QTest::newRow("close, unmodified") << "close" << false << -1 << -1 << "NNN" << true << true << false;
    QTest::newRow("close, Save") << "close" << true << Save << -1 << "YYY" << true << true << true;
    QTest::newRow("close, Discard") << "close" << true << Discard << -1 << "NNN" << true << true << true;
    QTest::newRow("close, Cancel") << "close" << true << Cancel << -1 << "NNN" << true << false << true;
    QTest::newRow("close, Escape") << "close" << true << 0 << -1 << "NNN" << true << false << true;
    QTest::newRow("close, Save, 3rd fails") << "close" << true << Save << 2 << "YYN" << false << false << true;
}

void TestSaveQuit::endings()
{
    QFETCH(QString, command);
    QFETCH(bool, modified);
    QFETCH(int, answer);
    QFETCH(int, failing);
    QFETCH(QString, changed);
    QFETCH(bool, settings);
    QFETCH(bool, ended);
    QFETCH(bool, modifiedAfter);

    const QStringList paths = loadThree();
    if (modified)
        f->append(QStringLiteral("+"), 2);
    if (failing >= 0) {
        // Root may write anywhere: a folder in the file's place stops it.
        QVERIFY(QFile::remove(paths.at(failing)));
        QVERIFY(QDir().mkdir(paths.at(failing)));
    }

    int questions = 0;
    if (answer >= 0) {
        TestSupport::answerNextModal([&questions, answer, command](QWidget *box) {
            ++questions;
            auto *messageBox = qobject_cast<QMessageBox *>(box);
            QVERIFY(messageBox);
            if (command == QLatin1String("save")) {
                QCOMPARE(messageBox->windowTitle(), QStringLiteral("Save"));
                QCOMPARE(messageBox->text(), QStringLiteral("All the text documents have been modified.\n"
                                                            "Do you want to save your documents?"));
                QCOMPARE(messageBox->standardButtons(), QMessageBox::Save | QMessageBox::Cancel);
                QCOMPARE(messageBox->defaultButton(), messageBox->button(QMessageBox::Cancel));
            } else {
                QCOMPARE(messageBox->windowTitle(), QStringLiteral("Quit"));
                QCOMPARE(messageBox->text(), QStringLiteral("The documents have been modified.\n"
                                                            "Do you want to save documents before quit?"));
                QCOMPARE(messageBox->standardButtons(),
                         QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel);
                QCOMPARE(messageBox->defaultButton(), messageBox->button(QMessageBox::Save));
            }
            TestSupport::pressMessageBoxButton(box, answer);
        });
    }

    bool loopEnded = false;
    if (command == QLatin1String("save"))
        f->pushButtonSave->click();
    else if (command == QLatin1String("quit"))
        loopEnded = quitsApplication([this]() { f->window->findChild<QAction *>(QStringLiteral("actionQuit"))->trigger(); });
    else
        f->window->close();
    if (answer >= 0)
        QTRY_COMPARE(questions, 1);
    QCOMPARE(QApplication::activeModalWidget(), nullptr);

    for (int i = 0; i < paths.size(); ++i) {
        if (i == failing) {
            QVERIFY(QFileInfo(paths.at(i)).isDir());
            continue;
        }
        const QByteArray expected = changed.at(i) == QLatin1Char('Y') ? "+" + Originals.at(i) + "+" : Originals.at(i);
        QCOMPARE(TestSupport::readBytes(paths.at(i)), expected);
    }
    QCOMPARE(settingsWritten(), settings);
    if (command == QLatin1String("quit"))
        QCOMPARE(loopEnded, ended);
    if (command == QLatin1String("close"))
        QCOMPARE(!f->window->isVisible(), ended);
    if (!ended)
        QCOMPARE(f->window->isModified(), modifiedAfter);
}

void TestSaveQuit::failedSaveWritesAllOnceCauseIsGone_data()
{
    QTest::addColumn<QString>("cause");
    QTest::newRow("a folder in its place") << "folder";
    QTest::newRow("changed on disk") << "changed";
}

// Each file written becomes what that file is expected to hold at once, so
// the files saved before the stop do not count as changed the next time.
void TestSaveQuit::failedSaveWritesAllOnceCauseIsGone()
{
    QFETCH(QString, cause);
    QStringList paths;
    for (int i = 0; i < 5; ++i)
        paths << f->addFile(QStringLiteral("doc%1.txt").arg(i), QByteArray("doc ") + QByteArray::number(i));
    f->load(paths);
    f->fileList->setCurrentRow(3);
    f->append(QStringLiteral("!"), 1);

    if (cause == QLatin1String("folder")) {
        QVERIFY(QFile::remove(paths.at(2)));
        QVERIFY(QDir().mkdir(paths.at(2)));
    } else {
        TestSupport::writeBytes(paths.at(2), "doc 2 edited elsewhere");
    }
    f->pressAndAnswer(f->pushButtonSave, QMessageBox::Save);
    QCOMPARE(TestSupport::readBytes(paths.at(1)), QByteArray("doc 1!"));
    QCOMPARE(TestSupport::readBytes(paths.at(3)), QByteArray("doc 3"));
    QVERIFY(f->window->isModified());
    QCOMPARE(f->statusBar->currentMessage(), cause == QLatin1String("folder")
                 ? notWrittenMessage(paths.at(2), QStringLiteral("not a regular file"), 2)
                 : notSavedMessage(paths.at(2), 2));

    // Once the cause is gone, Save asks again and writes all five.
    if (cause == QLatin1String("folder"))
        QVERIFY(QDir().rmdir(paths.at(2)));
    TestSupport::writeBytes(paths.at(2), "doc 2");
    f->pressAndAnswer(f->pushButtonSave, QMessageBox::Save);
    for (int i = 0; i < 5; ++i)
        QCOMPARE(TestSupport::readBytes(paths.at(i)), QByteArray("doc ") + QByteArray::number(i) + "!");
    QVERIFY(!f->window->isModified());
    // The failure is over: its message does not stay as if it were new, and
    // the bar tells of the current file as it is now.
    QTRY_COMPARE(f->statusBar->currentMessage(), paths.at(3) + QStringLiteral(" | Size: 6 Bytes"));

    // A second Save has nothing to do and asks nothing.
    f->pushButtonSave->click();
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
}

// A save stops at a file between two names of one file: the file is written
// all the same, and the window takes both names as saved, so the next save
// goes through once the cause is gone, though a viewer keeps the replaced
// file open.
void TestSaveQuit::laterNameOfWrittenFileCountsAsSaved()
{
    const QString a = f->addFile(QStringLiteral("a.txt"), "a");
    const QString c = f->addFile(QStringLiteral("c.txt"), "c");
    const QString d = f->addFile(QStringLiteral("d.txt"), "d");
    const QString link = f->path(QStringLiteral("link-to-a.txt"));
    QVERIFY(QFile::link(QStringLiteral("a.txt"), link));
    f->load({ a, c, link, d });
    QFile viewer(a);
    QVERIFY(viewer.open(QIODevice::ReadOnly));
    f->append(QStringLiteral("!"), 1);
    TestSupport::writeBytes(c, "c edited elsewhere");

    f->pressAndAnswer(f->pushButtonSave, QMessageBox::Save);
    QCOMPARE(f->statusBar->currentMessage(), notSavedMessage(c, 1));
    QCOMPARE(TestSupport::readBytes(a), QByteArray("a!"));

    TestSupport::writeBytes(c, "c");
    f->pressAndAnswer(f->pushButtonSave, QMessageBox::Save);
    QVERIFY(!f->window->isModified());
    for (const QString &path : { a, c, d })
        QCOMPARE(TestSupport::readBytes(path), QFileInfo(path).baseName().toLatin1() + "!");
    QCOMPARE(linkText(link), QByteArray("a.txt"));
}

// The message of a stopped save says how many files after the one it
// names were not saved.
void TestSaveQuit::stoppedSaveCountsLaterFiles_data()
{
    QTest::addColumn<int>("failing");
    QTest::addColumn<QString>("added");
    QTest::newRow("first of five") << 0 << "; 4 later files not saved";
    QTest::newRow("fourth of five") << 3 << "; 1 later file not saved";
    QTest::newRow("last of five") << 4 << "";
}

void TestSaveQuit::stoppedSaveCountsLaterFiles()
{
    QFETCH(int, failing);
    QFETCH(QString, added);
    QStringList paths;
    for (int i = 0; i < 5; ++i)
        paths << f->addFile(QStringLiteral("doc%1.txt").arg(i), "doc " + QByteArray::number(i));
    f->load(paths);
    f->append(QStringLiteral("!"), 1);
    TestSupport::writeBytes(paths.at(failing), "edited elsewhere");

    f->pressAndAnswer(f->pushButtonSave, QMessageBox::Save);

    QCOMPARE(f->statusBar->currentMessage(),
             QStringLiteral("Not saved: %1 changed on disk since it was loaded").arg(paths.at(failing)) + added);
}

// A save that goes through takes away the message of a load that stopped.
void TestSaveQuit::saveClearsLoadFailure()
{
    const QString present = f->addFile(QStringLiteral("present.txt"), "here\n");
    const QString absent = f->path(QStringLiteral("absent.txt"));
    // Away from the list, whose focus-in would show a file's line instead.
    f->pushButtonSave->setFocus();
    f->load({present, absent});
    const QString failure = QStringLiteral("Could not read %1: ").arg(absent);
    QVERIFY2(f->statusBar->currentMessage().startsWith(failure), qPrintable(f->statusBar->currentMessage()));

    f->append(QStringLiteral("+"), 1);
    f->pressAndAnswer(f->pushButtonSave, QMessageBox::Save);

    QCOMPARE(TestSupport::readBytes(present), QByteArray("here\n+"));
    // A stopped load leaves no file current, so there is none to tell of.
    QCOMPARE(f->fileList->currentRow(), -1);
    QCOMPARE(f->statusBar->currentMessage(), QString());
}

void TestSaveQuit::writeFailingAfterOpenKeepsFileAndChanges()
{
    const QByteArray original(1000, 'o');
    const QString path = f->addFile(QStringLiteral("big.txt"), original);
    f->load({path});
    f->append(QString(20000, QLatin1Char('x')), 1);

    // Writes past 8 KB fail once the file is open: a full disk as far as the
    // program can tell.
    struct rlimit previous;
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &previous), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = previous;
    small.rlim_cur = 8192;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
    f->pressAndAnswer(f->pushButtonSave, QMessageBox::Save);
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &previous), 0);
    std::signal(SIGXFSZ, oldHandler);

    QCOMPARE(TestSupport::readBytes(path), original);
    QVERIFY(f->window->isModified());
    QCOMPARE(QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files), QStringList({"big.txt"}));
    QCOMPARE(f->statusBar->currentMessage(), notWrittenMessage(path, QStringLiteral("File too large")));

    f->pressAndAnswer(f->pushButtonSave, QMessageBox::Save);
    QCOMPARE(TestSupport::readBytes(path), original + QByteArray(20000, 'x'));
    QVERIFY(!f->window->isModified());
}

// The window itself makes a write past the file size limit fail instead of
// ending the program: shown in a fresh run of this program whose signal has
// its default action, which kills, when the window is made.
void TestSaveQuit::windowOutlivesFileSizeLimit()
{
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(SizeLimitChild)});
    QVERIFY(child.waitForFinished(60000));
    const QByteArray output = child.readAllStandardOutput();
    QVERIFY2(child.exitStatus() == QProcess::NormalExit, "killed while saving over the size limit");
    QCOMPARE(child.exitCode(), 0);
    QVERIFY2(output.startsWith("Could not write ") && output.endsWith(": File too large; file whole"),
             output.constData());
}

// Another program changes the third of five files after the load: the save
// stops there without touching it, the two before it are saved.
void TestSaveQuit::changedOnDiskIsNotWritten_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("saved");
    QTest::newRow("content changed") << "edit" << false;
    QTest::newRow("replaced by a link to another file") << "link" << false;
    QTest::newRow("deleted") << "delete" << false;
    QTest::newRow("its link retargeted to a file with the same bytes") << "retarget" << false;
    // Editors and version control replace files that way.
    QTest::newRow("replaced by a new file with the same bytes") << "same bytes" << true;
}

void TestSaveQuit::changedOnDiskIsNotWritten()
{
    QFETCH(QString, change);
    QFETCH(bool, saved);
    QStringList paths;
    for (int i = 0; i < 5; ++i)
        paths << f->addFile(QStringLiteral("doc%1.txt").arg(i), "doc " + QByteArray::number(i) + "\n");
    const QString other = f->addFile(QStringLiteral("other.conf"), "setting=1\n");
    const QString first = f->addFile(QStringLiteral("first.txt"), "v1\n");
    const QString second = f->addFile(QStringLiteral("second.txt"), "v1\n");
    const QString subject = paths.at(2);
    QVERIFY(QFile::remove(subject));
    if (change == QLatin1String("retarget"))
        QVERIFY(QFile::link(first, subject));
    else
        TestSupport::writeBytes(subject, "v1\n");
    f->load(paths);
    f->append(QStringLiteral("+"), 1);

    if (change == QLatin1String("edit")) {
        TestSupport::writeBytes(subject, "v1\nIMPORTANT\n");
    } else if (change == QLatin1String("link")) {
        QVERIFY(QFile::remove(subject));
        QVERIFY(QFile::link(other, subject));
    } else if (change == QLatin1String("delete")) {
        QVERIFY(QFile::remove(subject));
    } else if (change == QLatin1String("retarget")) {
        QVERIFY(QFile::remove(subject));
        QVERIFY(QFile::link(second, subject));
    } else {
        QVERIFY(QFile::remove(subject));
        TestSupport::writeBytes(subject, "v1\n");
    }
    f->pressAndAnswer(f->pushButtonSave, QMessageBox::Save);

    for (int i : {0, 1, 3, 4}) {
        const QByteArray original = "doc " + QByteArray::number(i) + "\n";
        QCOMPARE(TestSupport::readBytes(paths.at(i)), i < 2 || saved ? original + "+" : original);
    }
    QCOMPARE(TestSupport::readBytes(other), QByteArray("setting=1\n"));
    QCOMPARE(TestSupport::readBytes(first), QByteArray("v1\n"));
    QCOMPARE(TestSupport::readBytes(second), QByteArray("v1\n"));
    QCOMPARE(f->window->isModified(), !saved);
    if (saved) {
        QCOMPARE(TestSupport::readBytes(subject), QByteArray("v1\n+"));
        return;
    }
    QCOMPARE(f->statusBar->currentMessage(),
             change == QLatin1String("delete") ? goneMessage(subject, 2) : notSavedMessage(subject, 2));
    if (change == QLatin1String("edit"))
        QCOMPARE(TestSupport::readBytes(subject), QByteArray("v1\nIMPORTANT\n"));
    if (change == QLatin1String("delete"))
        QVERIFY(!QFileInfo::exists(subject));
    if (change == QLatin1String("link"))
        QCOMPARE(linkText(subject), QFile::encodeName(other));
    if (change == QLatin1String("retarget"))
        QCOMPARE(linkText(subject), QFile::encodeName(second));
}

// One file loaded under two names is written once, with the first one's
// content, and saves again after a second append.
void TestSaveQuit::oneFileUnderTwoNames_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("the same path twice") << "same";
    QTest::newRow("two symbolic links") << "symlinks";
    QTest::newRow("two hard links") << "hardlinks";
    QTest::newRow("a symbolic link and its file") << "link and file";
}

void TestSaveQuit::oneFileUnderTwoNames()
{
    QFETCH(QString, kind);
    const QString target = f->addFile(QStringLiteral("target.txt"), "body\n");
    QString one = target;
    QString two = target;
    if (kind == QLatin1String("symlinks")) {
        one = f->path(QStringLiteral("one.txt"));
        two = f->path(QStringLiteral("two.txt"));
        QVERIFY(QFile::link(target, one));
        QVERIFY(QFile::link(target, two));
    } else if (kind == QLatin1String("hardlinks")) {
        two = f->path(QStringLiteral("two.txt"));
        QCOMPARE(link(QFile::encodeName(target).constData(), QFile::encodeName(two).constData()), 0);
    } else if (kind == QLatin1String("link and file")) {
        one = f->path(QStringLiteral("one.txt"));
        QVERIFY(QFile::link(target, one));
    }
    f->load({one, two});

    // The second append builds on the first save's content.
    QByteArray expected = "body\n";
    for (const QByteArray &added : {QByteArray("+"), QByteArray("!")}) {
        f->append(QString::fromLatin1(added), 1);
        expected += added;
        // A save that goes through says nothing.
        const QString shown = f->statusBar->currentMessage();
        f->pressAndAnswer(f->pushButtonSave, QMessageBox::Save);
        QCOMPARE(f->statusBar->currentMessage(), shown);
        QVERIFY(!f->window->isModified());
        QCOMPARE(TestSupport::readBytes(target), expected);
    }
    QCOMPARE(TestSupport::readBytes(two), QByteArray("body\n+!"));
    if (kind == QLatin1String("symlinks"))
        QCOMPARE(linkText(two), QFile::encodeName(target));
}

// A save gives the files new inodes, and the window keeps which file each
// path then led to. Another program then makes one path a second name of
// the other document's file, with the same bytes, so that only which file
// it is tells them apart: that path stops the next save, and no document's
// content goes to the other's file, whichever is listed first.
void TestSaveQuit::pathLinkedAfterSave_data()
{
    QTest::addColumn<bool>("xFirst");
    QTest::newRow("its file's document listed first") << true;
    QTest::newRow("linked document listed first") << false;
}

void TestSaveQuit::pathLinkedAfterSave()
{
    QFETCH(bool, xFirst);
    const QString x = f->addFile(QStringLiteral("x.txt"), "same\n");
    const QString y = f->addFile(QStringLiteral("y.txt"), "same\n");
    const QByteArray xName = QFile::encodeName(x);
    struct stat loaded;
    QCOMPARE(stat(xName.constData(), &loaded), 0);
    f->load(xFirst ? QStringList{x, y} : QStringList{y, x});
    f->append(QStringLiteral("+"), 1);
    f->pressAndAnswer(f->pushButtonSave, QMessageBox::Save);
    QVERIFY(!f->window->isModified());
    struct stat saved;
    QCOMPARE(stat(xName.constData(), &saved), 0);
    QVERIFY(saved.st_ino != loaded.st_ino);
    QCOMPARE(TestSupport::readBytes(y), QByteArray("same\n+"));

    const QByteArray replacement = QFile::encodeName(f->path(QStringLiteral("y.new")));
    QCOMPARE(link(xName.constData(), replacement.constData()), 0);
    QCOMPARE(rename(replacement.constData(), QFile::encodeName(y).constData()), 0);
    f->append(QStringLiteral("!"), 1);
    f->pressAndAnswer(f->pushButtonSave, QMessageBox::Save);

    QCOMPARE(f->statusBar->currentMessage(), notSavedMessage(y, xFirst ? 0 : 1));
    QVERIFY(f->window->isModified());
    // y.txt's path leads to x's file now.
    QCOMPARE(TestSupport::readBytes(x), QByteArray(xFirst ? "same\n+!" : "same\n+"));
}

// A document's file that became a pipe, a device or a folder after the
// load is not written and not opened: a pipe with no writer would block.
void TestSaveQuit::onlyRegularFilesWritten_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("a pipe") << "pipe";
    QTest::newRow("a link to /dev/null") << "/dev/null";
    QTest::newRow("a folder") << "folder";
}

void TestSaveQuit::onlyRegularFilesWritten()
{
    QFETCH(QString, kind);
    const QStringList paths = loadThree();
    f->append(QStringLiteral("+"), 1);
    const QString subject = paths.at(1);
    QVERIFY(QFile::remove(subject));
    const QByteArray name = QFile::encodeName(subject);
    if (kind == QLatin1String("pipe"))
        QCOMPARE(mkfifo(name.constData(), 0644), 0);
    else if (kind == QLatin1String("folder"))
        QVERIFY(QDir().mkdir(subject));
    else
        QVERIFY(QFile::link(QStringLiteral("/dev/null"), subject));
    struct stat devNull;
    QCOMPARE(stat("/dev/null", &devNull), 0);

    // Should the save wait for a writer, the alarm ends the test program.
    alarm(60);
    f->pressAndAnswer(f->pushButtonSave, QMessageBox::Save);
    alarm(0);

    QCOMPARE(f->statusBar->currentMessage(), notWrittenMessage(subject, QStringLiteral("not a regular file"), 1));
    QVERIFY(f->window->isModified());
    QCOMPARE(TestSupport::readBytes(paths.at(0)), Originals.at(0) + "+");
    QCOMPARE(TestSupport::readBytes(paths.at(2)), Originals.at(2));
    struct stat now;
    QCOMPARE(lstat(name.constData(), &now), 0);
    if (kind == QLatin1String("pipe"))
        QVERIFY(S_ISFIFO(now.st_mode));
    else if (kind == QLatin1String("folder"))
        QVERIFY(S_ISDIR(now.st_mode));
    else
        QCOMPARE(linkText(subject), QByteArray("/dev/null"));
    QCOMPARE(stat("/dev/null", &now), 0);
    QVERIFY(S_ISCHR(now.st_mode));
    QCOMPARE(now.st_ino, devNull.st_ino);
    QCOMPARE(now.st_rdev, devNull.st_rdev);
}

void TestSaveQuit::quitAsksOnlyOnce()
{
    const QStringList paths = loadThree();
    f->append(QStringLiteral("+"), 0);

    int questions = 0;
    TestSupport::answerNextModal([&questions](QWidget *box) {
        ++questions;
        TestSupport::pressMessageBoxButton(box, QMessageBox::Save);
    });
    QVERIFY(quitsApplication([this]() { f->window->findChild<QAction *>(QStringLiteral("actionQuit"))->trigger(); }));
    QCOMPARE(questions, 1);
    QCOMPARE(TestSupport::readBytes(paths.at(0)), "+" + Originals.at(0));
    QVERIFY(settingsWritten());

    // Quitting then asks every window to close: that close neither asks
    // again nor stores the settings a second time.
    TestSupport::clearSettings();
    QVERIFY(f->window->close());
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    QCOMPARE(questions, 1);
    QVERIFY(!settingsWritten());
}

void TestSaveQuit::savedFileKeepsWhatItIs_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("symbolic link") << "symlink";
    QTest::newRow("permission bits") << "mode";
    QTest::newRow("two hard links") << "hardlink";
    QTest::newRow("another owner") << "owner";
}

void TestSaveQuit::savedFileKeepsWhatItIs()
{
    QFETCH(QString, kind);
    const QString target = f->addFile(QStringLiteral("target.txt"), "body\n");
    QString opened = target;
    const QByteArray targetName = QFile::encodeName(target);
    if (kind == QLatin1String("symlink")) {
        opened = f->path(QStringLiteral("link.txt"));
        QVERIFY(QFile::link(target, opened));
    } else if (kind == QLatin1String("mode")) {
        QCOMPARE(chmod(targetName.constData(), 0640), 0);
    } else if (kind == QLatin1String("hardlink")) {
        opened = f->path(QStringLiteral("second.txt"));
        QCOMPARE(link(targetName.constData(), QFile::encodeName(opened).constData()), 0);
    } else if (geteuid() != 0) {
        QSKIP("giving a file to another owner needs root");
    } else {
        QCOMPARE(chown(targetName.constData(), 12345, 12346), 0);
    }
    struct stat before;
    QCOMPARE(stat(targetName.constData(), &before), 0);

    f->load({opened});
    f->append(QStringLiteral("end\n"), 1);
    f->pressAndAnswer(f->pushButtonSave, QMessageBox::Save);

    QCOMPARE(TestSupport::readBytes(target), QByteArray("body\nend\n"));
    struct stat after;
    QCOMPARE(stat(targetName.constData(), &after), 0);
    QCOMPARE(after.st_mode, before.st_mode);
    QCOMPARE(after.st_uid, before.st_uid);
    QCOMPARE(after.st_gid, before.st_gid);
    QCOMPARE(after.st_nlink, before.st_nlink);
    if (kind == QLatin1String("symlink"))
        QCOMPARE(QFileInfo(opened).symLinkTarget(), target);
    if (kind == QLatin1String("hardlink")) {
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(TestSupport::readBytes(opened), QByteArray("body\nend\n"));
    }
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc == 2 && qstrcmp(argv[1], SizeLimitChild) == 0)
        return saveUnderSizeLimit();
    TestSaveQuit test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_savequit.moc"
