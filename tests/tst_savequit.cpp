#include "documentfixture.h"
#include "testsupport.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QTest>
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
    void failedSaveWritesAllOnceCauseIsGone();
    void writeFailingAfterOpenKeepsFileAndChanges();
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

void TestSaveQuit::failedSaveWritesAllOnceCauseIsGone()
{
    QStringList paths;
    for (int i = 0; i < 5; ++i)
        paths << f->addFile(QStringLiteral("doc%1.txt").arg(i), QByteArray("doc ") + QByteArray::number(i));
    f->load(paths);
    f->append(QStringLiteral("!"), 1);

    QVERIFY(QFile::remove(paths.at(2)));
    QVERIFY(QDir().mkdir(paths.at(2)));
    f->pressAndAnswer(f->pushButtonSave, QMessageBox::Save);
    QCOMPARE(TestSupport::readBytes(paths.at(1)), QByteArray("doc 1!"));
    QCOMPARE(TestSupport::readBytes(paths.at(3)), QByteArray("doc 3"));
    QVERIFY(f->window->isModified());

    // Once the folder is gone, Save asks again and writes all five.
    QVERIFY(QDir().rmdir(paths.at(2)));
    TestSupport::writeBytes(paths.at(2), "doc 2");
    f->pressAndAnswer(f->pushButtonSave, QMessageBox::Save);
    for (int i = 0; i < 5; ++i)
        QCOMPARE(TestSupport::readBytes(paths.at(i)), QByteArray("doc ") + QByteArray::number(i) + "!");
    QVERIFY(!f->window->isModified());

    // A second Save has nothing to do and asks nothing.
    f->pushButtonSave->click();
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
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

    f->pressAndAnswer(f->pushButtonSave, QMessageBox::Save);
    QCOMPARE(TestSupport::readBytes(path), original + QByteArray(20000, 'x'));
    QVERIFY(!f->window->isModified());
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

QTEST_MAIN(TestSaveQuit)
#include "tst_savequit.moc"
