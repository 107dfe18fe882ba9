#include "documentfile.h"
#include "documentsaver.h"
#include "forkedchild.h"
#include "inplacewrite.h"
#include "testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using TestSupport::readBytes;
using TestSupport::writeBytes;

namespace {

// An ordinary user and group for the permission cases.
const uid_t User = 65534;
const gid_t Group = 65534;

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

struct stat statusOf(const QString &path)
{
    struct stat status {};
    if (::lstat(native(path).constData(), &status) != 0)
        qWarning("cannot stat %ls", qUtf16Printable(path));
    return status;
}

QStringList entriesOf(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// A document read from its file as the window reads it, to be given the
// file's text with the added text in front.
DocumentSaver::Document loaded(const QString &path, const QString &added)
{
    DocumentSaver::Document document;
    document.path = path;
    if (!DocumentFile::read(path, &document.onDisk, &document.encoding, nullptr, &document.linkTarget))
        qWarning("cannot read %ls", qUtf16Printable(path));
    document.text = added + document.onDisk;
    return document;
}

QByteArray describe(const DocumentSaver::Result &result)
{
    return "saved " + QByteArray::number(result.saved) + ", problem "
        + QByteArray::number(result.problem) + ", " + QFile::encodeName(result.path) + ": "
        + result.reason.toUtf8();
}

// Lines of text, so that a file cut anywhere differs from the whole.
QByteArray lines(char letter, int size)
{
    QByteArray bytes(size, letter);
    for (int i = 63; i < size; i += 64)
        bytes[i] = '\n';
    return bytes;
}

// The file size limit for writes, with the signal that comes with it.
class FileSizeLimit
{
public:
    FileSizeLimit(rlim_t bytes, void (*onSignal)(int))
    {
        ::getrlimit(RLIMIT_FSIZE, &saved);
        previousHandler = std::signal(SIGXFSZ, onSignal);
        struct rlimit limit = saved;
        limit.rlim_cur = bytes;
        set = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previousHandler);
    }
    bool set = false;

private:
    struct rlimit saved {};
    void (*previousHandler)(int) = SIG_DFL;
};

// Becomes an ordinary user for good; only for a forked child.
bool becomeUser()
{
    return ::setgroups(0, nullptr) == 0 && ::setgid(Group) == 0 && ::setuid(User) == 0;
}

// Every extended attribute of a file with its value.
QMap<QByteArray, QByteArray> attributesOf(const QString &path)
{
    QMap<QByteArray, QByteArray> attributes;
    char names[4096];
    const ssize_t size = ::llistxattr(native(path).constData(), names, sizeof names);
    for (const QByteArray &name : QByteArray(names, int(qMax<ssize_t>(size, 0))).split('\0')) {
        if (name.isEmpty())
            continue;
        char value[4096];
        const ssize_t length = ::lgetxattr(native(path).constData(), name.constData(), value, sizeof value);
        attributes.insert(name, QByteArray(value, int(qMax<ssize_t>(length, 0))));
    }
    return attributes;
}

// An access control list as the kernel stores it in an attribute: a
// version, then entries of tag, permissions and user or group id.
QByteArray accessList(const QList<std::array<quint32, 3>> &entries)
{
    QByteArray bytes;
    const auto put = [&bytes](quint32 value, int width) {
        for (int i = 0; i < width; ++i)
            bytes += char((value >> (8 * i)) & 0xFF);
    };
    put(2, 4);
    for (const auto &entry : entries) {
        put(entry[0], 2);
        put(entry[1], 2);
        put(entry[2], 4);
    }
    return bytes;
}

enum AclTag : quint32 { UserObj = 0x01, NamedUser = 0x02, GroupObj = 0x04, Mask = 0x10, Other = 0x20 };
const quint32 NoId = 0xFFFFFFFF;

} // namespace

// Writing documents back: only over what was read, only regular files,
// whole at every moment, with all a file has kept.
class TestDocumentSaver : public QObject
{
    Q_OBJECT

private slots:
    void batchesStopAtFailingFile_data();
    void batchesStopAtFailingFile();

    void inPlaceWriteSurvivesKill_data();
    void inPlaceWriteSurvivesKill();
    void inPlaceWriteSurvivesKillAtAnyMoment();
    void inPlaceWriteOverLimitKeepsFileWhole_data();
    void inPlaceWriteOverLimitKeepsFileWhole();

    void ordinaryUserInLockedFolder_data();
    void ordinaryUserInLockedFolder();

    void attributesKept_data();
    void attributesKept();
};

// More files than one batch, the k-th not writable: the batches before it
// and the files of its own batch before it are saved, nothing after it.
void TestDocumentSaver::batchesStopAtFailingFile_data()
{
    QTest::addColumn<int>("failing");
    QTest::addColumn<QString>("cause");
    QTest::newRow("300th is a folder") << 300 << "folder";
    QTest::newRow("514th changed on disk") << 513 << "changed";
    QTest::newRow("first of the second batch changed") << DocumentSaver::BatchFiles << "changed";
    QTest::newRow("last of the first batch is a folder") << DocumentSaver::BatchFiles - 1 << "folder";
    QTest::newRow("last is a folder") << DocumentSaver::BatchFiles + 299 << "folder";
}

void TestDocumentSaver::batchesStopAtFailingFile()
{
    QFETCH(int, failing);
    QFETCH(QString, cause);
    const int count = DocumentSaver::BatchFiles + 300;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QList<DocumentSaver::Document> documents;
    QStringList names;
    for (int i = 0; i < count; ++i) {
        names << QStringLiteral("doc%1.txt").arg(i, 4, 10, QLatin1Char('0'));
        writeBytes(dir.filePath(names.last()), "doc " + QByteArray::number(i) + "\n");
        documents << loaded(dir.filePath(names.last()), QStringLiteral("+"));
    }
    const QString failingPath = dir.filePath(names.at(failing));
    if (cause == QLatin1String("folder")) {
        QVERIFY(QFile::remove(failingPath));
        QVERIFY(QDir().mkdir(failingPath));
    } else {
        writeBytes(failingPath, "changed elsewhere\n");
    }

    const DocumentSaver::Result result = DocumentSaver::save(documents);

    QCOMPARE(result.saved, qsizetype(failing));
    QCOMPARE(result.problem, cause == QLatin1String("folder") ? DocumentSaver::Failed : DocumentSaver::Changed);
    QCOMPARE(result.path, failingPath);
    for (int i = 0; i < count; ++i) {
        const QByteArray original = "doc " + QByteArray::number(i) + "\n";
        if (i < failing) {
            QCOMPARE(readBytes(dir.filePath(names.at(i))), "+" + original);
            QCOMPARE(documents.at(i).onDisk, documents.at(i).text);
        } else if (i > failing) {
            QCOMPARE(readBytes(dir.filePath(names.at(i))), original);
        }
    }
    if (cause == QLatin1String("folder"))
        QVERIFY(QFileInfo(failingPath).isDir());
    else
        QCOMPARE(readBytes(failingPath), QByteArray("changed elsewhere\n"));
    // No new file of a batch that was not put in place stays behind.
    QCOMPARE(entriesOf(dir.path()), names);
}

// Killed by the file size limit's signal at several points of rewriting a
// hard-linked file: before its backup is whole, right after, and at several
// points of the file's own new bytes.
void TestDocumentSaver::inPlaceWriteSurvivesKill_data()
{
    QTest::addColumn<int>("limit");
    QTest::addColumn<bool>("killed");
    QTest::newRow("in the backup's first block") << 4096 << true;
    QTest::newRow("halfway through the backup") << 150000 << true;
    QTest::newRow("right after the backup") << 300000 << true;
    QTest::newRow("halfway through the new bytes") << 650000 << true;
    QTest::newRow("at the last new byte") << 999999 << true;
    QTest::newRow("no limit reached") << 2000000 << false;
}

void TestDocumentSaver::inPlaceWriteSurvivesKill()
{
    QFETCH(int, limit);
    QFETCH(bool, killed);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("shared.txt"));
    const QString otherName = dir.filePath(QStringLiteral("other name.txt"));
    const QByteArray old = lines('o', 300000);
    // Added in front, so that a cut file differs from the old one.
    const QByteArray added = lines('N', 700000);
    writeBytes(path, old);
    QCOMPARE(::link(native(path).constData(), native(otherName).constData()), 0);
    QList<DocumentSaver::Document> documents{ loaded(path, QString::fromLatin1(added)) };

    ForkedChild child([&]() {
        FileSizeLimit sizeLimit(rlim_t(limit), SIG_DFL);
        if (!sizeLimit.set)
            return QByteArray("no limit set");
        return describe(DocumentSaver::save(documents));
    });
    QVERIFY(child.started());
    child.wait();

    if (killed)
        QVERIFY2(child.killedBy() == SIGXFSZ, child.ending().constData());
    else
        QVERIFY2(child.exitedNormally() && child.output().startsWith("saved 1, problem 0"),
                 child.ending().constData());
    const QByteArray now = readBytes(path);
    QCOMPARE(readBytes(otherName), now);
    QCOMPARE(statusOf(otherName).st_ino, statusOf(path).st_ino);
    const QString backup = path + QFile::decodeName(InPlaceWrite::backupSuffix());
    if (now != old && now != added + old) {
        QVERIFY2(QFile::exists(backup), "the file is cut and its old bytes are nowhere");
        QCOMPARE(readBytes(backup), old);
    }
    if (!killed) {
        QCOMPARE(now, added + old);
        QCOMPARE(entriesOf(dir.path()), QStringList({ "other name.txt", "shared.txt" }));
    }
}

// Killed at random moments of a larger rewrite; whatever the moment, the
// file is whole, old or new, or its old bytes are in the backup.
void TestDocumentSaver::inPlaceWriteSurvivesKillAtAnyMoment()
{
    const quint32 seed = 0xC0FFEE08;
    qInfo("seed 0x%X", seed);
    QRandomGenerator random(seed);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("shared.txt"));
    const QString otherName = dir.filePath(QStringLiteral("other name.txt"));
    const QString backup = path + QFile::decodeName(InPlaceWrite::backupSuffix());
    const QByteArray old = lines('o', 8 << 20);
    const QByteArray added = lines('N', 8 << 20);
    writeBytes(path, old);
    QCOMPARE(::link(native(path).constData(), native(otherName).constData()), 0);
    QList<DocumentSaver::Document> documents{ loaded(path, QString::fromLatin1(added)) };

    qint64 wholeSave = 0;
    for (int round = 0; round < 8; ++round) {
        // The first round runs to its end and tells how long a save takes.
        const qint64 delay = round == 0 ? -1 : qint64(random.bounded(quint32(wholeSave) + 1));
        QElapsedTimer timer;
        timer.start();
        ForkedChild child([&documents]() { return describe(DocumentSaver::save(documents)); });
        QVERIFY(child.started());
        if (delay >= 0) {
            ::usleep(useconds_t(delay));
            child.kill(SIGKILL);
        }
        child.wait();
        if (round == 0) {
            QVERIFY2(child.exitedNormally(), child.ending().constData());
            wholeSave = timer.nsecsElapsed() / 1000;
        }

        const QByteArray where = "round " + QByteArray::number(round) + ", killed after "
            + QByteArray::number(delay) + " us: " + child.ending();
        const QByteArray now = readBytes(path);
        QVERIFY2(readBytes(otherName) == now, where.constData());
        QVERIFY2(statusOf(otherName).st_ino == statusOf(path).st_ino, where.constData());
        if (now != old && now != added + old)
            QVERIFY2(readBytes(backup) == old, where.constData());

        writeBytes(path, old);
        QFile::remove(backup);
    }
}

// With the size limit's signal ignored, as the program does, a write over
// the limit fails: the file stays whole on both names and no backup stays.
void TestDocumentSaver::inPlaceWriteOverLimitKeepsFileWhole_data()
{
    QTest::addColumn<int>("oldSize");
    QTest::addColumn<int>("newSize");
    QTest::addColumn<int>("limit");
    QTest::newRow("no backup can be made") << 30000 << 40000 << 20480;
    QTest::newRow("new bytes over the limit") << 30000 << 60000 << 40960;
}

void TestDocumentSaver::inPlaceWriteOverLimitKeepsFileWhole()
{
    QFETCH(int, oldSize);
    QFETCH(int, newSize);
    QFETCH(int, limit);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("shared.txt"));
    const QString otherName = dir.filePath(QStringLiteral("other name.txt"));
    const QByteArray old = lines('o', oldSize);
    writeBytes(path, old);
    QCOMPARE(::link(native(path).constData(), native(otherName).constData()), 0);
    QList<DocumentSaver::Document> documents{
        loaded(path, QString::fromLatin1(lines('N', newSize - oldSize)))
    };

    DocumentSaver::Result result;
    {
        FileSizeLimit sizeLimit(rlim_t(limit), SIG_IGN);
        QVERIFY(sizeLimit.set);
        result = DocumentSaver::save(documents);
    }

    QCOMPARE(result.problem, DocumentSaver::Failed);
    QCOMPARE(result.saved, qsizetype(0));
    QCOMPARE(result.path, path);
    QVERIFY2(result.reason.contains(QStringLiteral("File too large")), qPrintable(result.reason));
    QCOMPARE(readBytes(path), old);
    QCOMPARE(readBytes(otherName), old);
    QCOMPARE(statusOf(otherName).st_ino, statusOf(path).st_ino);
    QCOMPARE(entriesOf(dir.path()), QStringList({ "other name.txt", "shared.txt" }));
}

// An ordinary user may write a file in a folder that takes no new file:
// it is rewritten in place, its backup made in the user's data folder.
void TestDocumentSaver::ordinaryUserInLockedFolder_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("problem");
    QTest::newRow("writable file") << 0666 << "";
    QTest::newRow("read-only file") << 0444 << "Permission denied";
}

void TestDocumentSaver::ordinaryUserInLockedFolder()
{
    QFETCH(int, mode);
    QFETCH(QString, problem);
    if (::geteuid() != 0)
        QSKIP("Becoming an ordinary user needs root");
    QTemporaryDir dir;
    QTemporaryDir data;
    QVERIFY(dir.isValid() && data.isValid());
    QCOMPARE(::chown(native(data.path()).constData(), User, Group), 0);
    const QString path = dir.filePath(QStringLiteral("notes.txt"));
    writeBytes(path, "old\n");
    QCOMPARE(::chmod(native(path).constData(), mode_t(mode)), 0);
    QCOMPARE(::chmod(native(dir.path()).constData(), 0555), 0);
    const ino_t inode = statusOf(path).st_ino;
    QList<DocumentSaver::Document> documents{ loaded(path, QStringLiteral("new\n")) };

    ForkedChild child([&]() {
        qputenv("XDG_DATA_HOME", native(data.path()));
        if (!becomeUser())
            return QByteArray("cannot become an ordinary user");
        if (!InPlaceWrite::backupFolder().startsWith(data.path()))
            return QByteArray("backups would go elsewhere");
        const DocumentSaver::Result result = DocumentSaver::save(documents);
        return result.reason.toUtf8();
    });
    QVERIFY(child.started());
    child.wait();
    QVERIFY2(child.exitedNormally(), child.ending().constData());

    QCOMPARE(QString::fromUtf8(child.output()), problem);
    QCOMPARE(readBytes(path), QByteArray(problem.isEmpty() ? "new\nold\n" : "old\n"));
    QCOMPARE(statusOf(path).st_ino, inode);
    QCOMPARE(entriesOf(dir.path()), QStringList{ "notes.txt" });
    // The backup was made in the data folder and is gone again; for a file
    // that may not be written none was made.
    const QString backups = QDir(data.path()).filePath(QStringLiteral("Tessarune/Ulvenor/backups"));
    QCOMPARE(QFileInfo(backups).isDir(), problem.isEmpty());
    QCOMPARE(entriesOf(backups), QStringList());
}

// Every extended attribute, access control lists among them, stays with
// the saved file, and the file gets none it did not have.
void TestDocumentSaver::attributesKept_data()
{
    QTest::addColumn<bool>("userAttribute");
    QTest::addColumn<bool>("fileAccessList");
    QTest::addColumn<bool>("folderDefaultList");
    QTest::newRow("user attribute") << true << false << false;
    QTest::newRow("access list") << false << true << false;
    QTest::newRow("both") << true << true << false;
    QTest::newRow("folder's default list, file has none") << false << false << true;
    QTest::newRow("folder's default list, file has its own") << true << true << true;
}

void TestDocumentSaver::attributesKept()
{
    QFETCH(bool, userAttribute);
    QFETCH(bool, fileAccessList);
    QFETCH(bool, folderDefaultList);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("notes.txt"));
    writeBytes(path, "old\n");
    const QByteArray file = native(path);
    if (::geteuid() == 0)
        QCOMPARE(::chown(file.constData(), 12345, 12346), 0);
    QCOMPARE(::chmod(file.constData(), 0640), 0);

    const QByteArray value("from camera\0 7", 14);
    if (userAttribute && ::setxattr(file.constData(), "user.origin", value.constData(), size_t(value.size()), 0) != 0)
        QSKIP("This file system takes no user attributes");
    const QByteArray list = accessList({ { UserObj, 6, NoId }, { NamedUser, 4, 4321 }, { GroupObj, 4, NoId },
                                         { Mask, 6, NoId }, { Other, 0, NoId } });
    if (fileAccessList
        && ::setxattr(file.constData(), "system.posix_acl_access", list.constData(), size_t(list.size()), 0) != 0)
        QSKIP("This file system takes no access control lists");
    const QByteArray defaults = accessList({ { UserObj, 7, NoId }, { NamedUser, 7, 4321 }, { GroupObj, 5, NoId },
                                             { Mask, 7, NoId }, { Other, 5, NoId } });
    if (folderDefaultList
        && ::setxattr(native(dir.path()).constData(), "system.posix_acl_default", defaults.constData(),
                      size_t(defaults.size()), 0) != 0)
        QSKIP("This file system takes no access control lists");
    const QMap<QByteArray, QByteArray> before = attributesOf(path);
    QCOMPARE(before.contains("user.origin"), userAttribute);
    QCOMPARE(before.contains("system.posix_acl_access"), fileAccessList);
    const struct stat statusBefore = statusOf(path);

    QList<DocumentSaver::Document> documents{ loaded(path, QStringLiteral("new\n")) };
    const DocumentSaver::Result result = DocumentSaver::save(documents);

    QVERIFY2(result.problem == DocumentSaver::NoProblem, describe(result).constData());
    QCOMPARE(readBytes(path), QByteArray("new\nold\n"));
    const struct stat statusAfter = statusOf(path);
    // A new file took the old one's place and got all it had.
    QVERIFY(statusAfter.st_ino != statusBefore.st_ino);
    QCOMPARE(attributesOf(path), before);
    QCOMPARE(statusAfter.st_mode, statusBefore.st_mode);
    QCOMPARE(statusAfter.st_uid, statusBefore.st_uid);
    QCOMPARE(statusAfter.st_gid, statusBefore.st_gid);
    QCOMPARE(entriesOf(dir.path()), QStringList{ "notes.txt" });
}

QTEST_GUILESS_MAIN(TestDocumentSaver)
#include "tst_documentsaver.moc"
