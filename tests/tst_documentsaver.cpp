#include "documentfile.h"
#include "documentsaver.h"
#include "fileattributes.h"
#include "filesystem.h"
#include "forkedchild.h"
#include "overwrite.h"
#include "posixfile.h"
#include "savehooks.h"
#include "siblingname.h"
#include "filetesting.h"
#include "testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

using TestSupport::readBytes;
using TestSupport::writeBytes;
using namespace FileTesting;

namespace {

struct stat statusOf(const QString &path)
{
    struct stat status {};
    if (::lstat(native(path).constData(), &status) != 0)
        qWarning("cannot stat %ls", qUtf16Printable(path));
    return status;
}

// Where the file system of a file is mounted, as a save names it.
QByteArray mountPointOf(const QString &path)
{
    const int descriptor = ::open(native(path).constData(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return "cannot open " + native(path);
    const QByteArray found = FileSystem::mountPoint(descriptor);
    ::close(descriptor);
    return found;
}

// Runs a program to its end without its output; whether it went through.
bool ranQuietly(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(program, arguments);
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
}

QByteArray describe(const DocumentSaver::Result &result)
{
    return "saved " + QByteArray::number(result.saved) + ", problem "
        + QByteArray::number(result.problem) + ", " + QFile::encodeName(result.path) + ": "
        + result.reason.toUtf8();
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

// Listing attributes as a file system without any does, or as a failing
// one does.
ssize_t listingUnsupported(int, char *, size_t)
{
    errno = ENOTSUP;
    return -1;
}

ssize_t listingFailing(int, char *, size_t)
{
    errno = EIO;
    return -1;
}

// xfs lists an access list also under a second name, which goes with it:
// once the list is removed, removing that name finds nothing.
const char AccessListAlias[] = "trusted.SGI_ACL_FILE";

ssize_t listingWithAlias(int descriptor, char *buffer, size_t size)
{
    char names[4096];
    const ssize_t got = ::flistxattr(descriptor, names, sizeof names);
    if (got < 0)
        return got;
    QByteArray list(names, qsizetype(got));
    if (list.split('\0').contains("system.posix_acl_access"))
        list += QByteArray(AccessListAlias) + '\0';
    if (size == 0)
        return ssize_t(list.size());
    if (size < size_t(list.size())) {
        errno = ERANGE;
        return -1;
    }
    std::memcpy(buffer, list.constData(), size_t(list.size()));
    return ssize_t(list.size());
}

int removingAlias(int descriptor, const char *name)
{
    if (qstrcmp(name, AccessListAlias) == 0) {
        errno = ENODATA;
        return -1;
    }
    return ::fremovexattr(descriptor, name);
}

// Puts every save hook back as the program has it when it goes.
class HooksRestored
{
public:
    ~HooksRestored()
    {
        PosixFile::calls() = PosixFile::systemCalls();
        FileAttributes::calls() = FileAttributes::systemCalls();
        SaveHooks::syncFileSystem = syncFileSystem;
        SaveHooks::fileSystemSyncReportsErrors = reportsErrors;
        SaveHooks::openUnnamed = openUnnamed;
        SaveHooks::unwrittenBytes = unwrittenBytes;
        SaveHooks::beforeDocument = beforeDocument;
        SaveHooks::beforeReplacing = beforeReplacing;
    }

private:
    decltype(SaveHooks::syncFileSystem) syncFileSystem = SaveHooks::syncFileSystem;
    decltype(SaveHooks::fileSystemSyncReportsErrors) reportsErrors = SaveHooks::fileSystemSyncReportsErrors;
    decltype(SaveHooks::openUnnamed) openUnnamed = SaveHooks::openUnnamed;
    decltype(SaveHooks::unwrittenBytes) unwrittenBytes = SaveHooks::unwrittenBytes;
    decltype(SaveHooks::beforeDocument) beforeDocument = SaveHooks::beforeDocument;
    decltype(SaveHooks::beforeReplacing) beforeReplacing = SaveHooks::beforeReplacing;
};

// Syncs as the system does, counting, and fails the sync asked for with
// an I/O error, as a failing disk would.
struct InjectedSyncs
{
    int files = 0;
    int fileSystems = 0;
    int failingFile = -1;
    int folderError = 0;
    bool failFileSystems = false;
};
InjectedSyncs injected;

int injectedFileSync(int descriptor)
{
    struct stat status;
    const bool folder = ::fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode);
    if (folder && injected.folderError != 0) {
        errno = injected.folderError;
        return -1;
    }
    if (!folder && ++injected.files == injected.failingFile) {
        errno = EIO;
        return -1;
    }
    return ::fsync(descriptor);
}

int injectedFileSystemSync(int descriptor)
{
    ++injected.fileSystems;
    if (injected.failFileSystems) {
        errno = EIO;
        return -1;
    }
    return ::syncfs(descriptor);
}

int noUnnamedFiles(const char *)
{
    errno = EOPNOTSUPP;
    return -1;
}

// The new files' unnamed open as the system does it, but for the failures
// asked for: the open numbered failingCall finds no descriptor, and every
// one in refusingFolder fails with refusal. Opens that find no descriptor
// are counted.
struct InjectedOpens
{
    int (*system)(const char *) = nullptr;
    int calls = 0;
    int failingCall = 0;
    QByteArray refusingFolder;
    int refusal = 0;
    int outOfDescriptors = 0;
};
InjectedOpens opens;

int injectedOpenUnnamed(const char *folder)
{
    int descriptor = -1;
    if (++opens.calls == opens.failingCall)
        errno = EMFILE;
    else if (folder == opens.refusingFolder)
        errno = opens.refusal;
    else
        descriptor = opens.system(folder);
    if (descriptor < 0 && (errno == EMFILE || errno == ENFILE))
        ++opens.outOfDescriptors;
    return descriptor;
}

void injectOpens()
{
    opens = InjectedOpens();
    opens.system = SaveHooks::openUnnamed;
    SaveHooks::openUnnamed = injectedOpenUnnamed;
}

QByteArray numbered(int i)
{
    return "doc " + QByteArray::number(i) + "\n";
}

// Files doc0.txt, doc1.txt, ... holding numbered(i), loaded to get "+" in
// front.
QList<DocumentSaver::Document> numberedFiles(const QString &folder, int count, QStringList *names)
{
    QList<DocumentSaver::Document> documents;
    for (int i = 0; i < count; ++i) {
        *names << QStringLiteral("doc%1.txt").arg(i, 4, 10, QLatin1Char('0'));
        const QString path = QDir(folder).filePath(names->last());
        writeBytes(path, numbered(i));
        documents << loaded(path, QStringLiteral("+"));
    }
    return documents;
}

// A tmpfs of a given size on a temporary folder, for as long as the object
// lives; mounted stays false where this process may not mount one.
class TmpfsMount
{
public:
    explicit TmpfsMount(qint64 bytes)
    {
        if (!folder.isValid())
            return;
        const QByteArray options = "size=" + QByteArray::number(bytes);
        mounted = ::mount("tmpfs", native(folder.path()).constData(), "tmpfs", 0, options.constData()) == 0;
    }
    ~TmpfsMount()
    {
        if (mounted)
            ::umount2(native(folder.path()).constData(), MNT_DETACH);
    }
    TmpfsMount(const TmpfsMount &) = delete;
    TmpfsMount &operator=(const TmpfsMount &) = delete;

    QString path() const { return folder.path(); }
    bool mounted = false;

private:
    QTemporaryDir folder;
};

qsizetype descriptorsOpen()
{
    qsizetype count = 0;
    DIR *folder = ::opendir("/proc/self/fd");
    while (folder && ::readdir(folder))
        ++count;
    if (folder)
        ::closedir(folder);
    return count;
}

} // namespace

// Writing documents back: only over what was read, only regular files,
// whole at every moment, with all a file has kept.
class TestDocumentSaver : public QObject
{
    Q_OBJECT

private slots:
    void batchesStopAtFailingFile_data();
    void batchesStopAtFailingFile();

    void overwriteSurvivesKill_data();
    void overwriteSurvivesKill();
    void overwriteSurvivesKillAtAnyMoment();
    void overwriteOverLimitKeepsFileWhole_data();
    void overwriteOverLimitKeepsFileWhole();

    void ordinaryUserInLockedFolder_data();
    void ordinaryUserInLockedFolder();
    void dropFolderSaved_data();
    void dropFolderSaved();
    void dropFolderSync_data();
    void dropFolderSync();

    void attributesKept_data();
    void attributesKept();

    void readOnlyFileStopsSave();
    void laterFileCheckedThoughItsInodeWasSeen();
    void secondNameCheckedAtItsTurn();
    void pathLinkedToAnotherDocumentsFile_data();
    void pathLinkedToAnotherDocumentsFile();
    void namesOfOneFileWrittenAsOne();
    void everyFileWrittenCountsAsSaved_data();
    void everyFileWrittenCountsAsSaved();
    void pathMadeNameOfFileNotLoaded_data();
    void pathMadeNameOfFileNotLoaded();
    void killWithNamedNewFilesLeavesAtMostOne();
    void killWithNamedAndUnnamedNewFilesLeavesAtMostOne();
    void namedNewFileAmidBatchWaitingForItsSync();
    void failedCloseAfterOverwriteCountsAsSaved_data();
    void failedCloseAfterOverwriteCountsAsSaved();
    void fileEditedBeforeItsRenameKept_data();
    void fileEditedBeforeItsRenameKept();
    void folderTakingNoNewFile_data();
    void folderTakingNoNewFile();
    void fileSystemsSyncingOnce_data();
    void fileSystemsSyncingOnce();
    void syncFailures_data();
    void syncFailures();
    void batchSyncChoice_data();
    void batchSyncChoice();
    void syncChoicePerFileSystem_data();
    void syncChoicePerFileSystem();
    void mountPointWithOddName();
    void mountPointOfMount_data();
    void mountPointOfMount();
    void mountPointFromTable_data();
    void mountPointFromTable();
    void killBeforeRenamesLeavesNoNewFile();
    void fewDescriptors_data();
    void fewDescriptors();
    void lowDescriptorLimitKeepsBatchesUseful();
    void batchBytesBoundedOnSmallFileSystem();
    void longNames_data();
    void longNames();
    void shortenedNames_data();
    void shortenedNames();
    void fileMountedOverItsNameOverwritten_data();
    void fileMountedOverItsNameOverwritten();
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
    // No new file of a batch that replaced nothing stays behind.
    QCOMPARE(entriesOf(dir.path()), names);
}

// Killed by the file size limit's signal at several points of overwriting a
// hard-linked file: before its backup is whole, right after, and at several
// points of the file's own new bytes.
void TestDocumentSaver::overwriteSurvivesKill_data()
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

void TestDocumentSaver::overwriteSurvivesKill()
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
    const QString backup = path + QFile::decodeName(Overwrite::backupSuffix());
    if (now != old && now != added + old) {
        QVERIFY2(QFile::exists(backup), "the file is cut and its old bytes are nowhere");
        QCOMPARE(readBytes(backup), old);
    }
    if (!killed) {
        QCOMPARE(now, added + old);
        QCOMPARE(entriesOf(dir.path()), QStringList({ "other name.txt", "shared.txt" }));
    }
}

// Killed at random moments of a larger overwrite; whatever the moment, the
// file is whole, old or new, or its old bytes are in the backup.
void TestDocumentSaver::overwriteSurvivesKillAtAnyMoment()
{
    const quint32 seed = 0xC0FFEE08;
    qInfo("seed 0x%X", seed);
    QRandomGenerator random(seed);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("shared.txt"));
    const QString otherName = dir.filePath(QStringLiteral("other name.txt"));
    const QString backup = path + QFile::decodeName(Overwrite::backupSuffix());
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
void TestDocumentSaver::overwriteOverLimitKeepsFileWhole_data()
{
    QTest::addColumn<int>("oldSize");
    QTest::addColumn<int>("newSize");
    QTest::addColumn<int>("limit");
    QTest::newRow("no backup can be made") << 30000 << 40000 << 20480;
    QTest::newRow("new bytes over the limit") << 30000 << 60000 << 40960;
}

void TestDocumentSaver::overwriteOverLimitKeepsFileWhole()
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
// it is overwritten, its backup made in the user's data folder.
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
        if (!Overwrite::backupFolder().startsWith(data.path()))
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
    // The folders made for it are the user's alone: backup names carry
    // whole paths.
    if (problem.isEmpty()) {
        for (const char *folder : { "Tessarune", "Tessarune/Ulvenor", "Tessarune/Ulvenor/backups" })
            QCOMPARE(statusOf(QDir(data.path()).filePath(QLatin1String(folder))).st_mode & 07777, mode_t(0700));
    }
}

// A drop folder, which its owner may write but not read, cannot be opened
// for its sync: its files are saved all the same, and its file system is
// synced through a file replaced in it. An overwritten file's backup is
// made beside it, not in the data folder, and the file system is synced
// through the backup.
void TestDocumentSaver::dropFolderSaved_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("unnamed");
    QTest::addColumn<bool>("overwritten");
    QTest::newRow("replaced, new files made unnamed") << 3 << true << false;
    QTest::newRow("replaced, new files named from the start") << 3 << false << false;
    QTest::newRow("overwritten, a second name beside it") << 1 << true << true;
}

void TestDocumentSaver::dropFolderSaved()
{
    QFETCH(int, count);
    QFETCH(bool, unnamed);
    QFETCH(bool, overwritten);
    if (::geteuid() != 0)
        QSKIP("Becoming an ordinary user needs root");
    QTemporaryDir dir;
    QTemporaryDir data;
    QVERIFY(dir.isValid() && data.isValid());
    if (unnamed && !makesUnnamedFiles(dir.path()))
        QSKIP("This file system makes no file without a name");
    QCOMPARE(::chown(native(data.path()).constData(), User, Group), 0);
    QCOMPARE(::chmod(native(dir.path()).constData(), 0755), 0);
    const QString drop = dir.filePath(QStringLiteral("drop"));
    QVERIFY(QDir().mkdir(drop));
    QStringList names;
    QList<DocumentSaver::Document> documents = numberedFiles(drop, count, &names);
    const QString first = QDir(drop).filePath(names.first());
    const ino_t inode = statusOf(first).st_ino;
    QStringList entries = names;
    if (overwritten) {
        entries << QStringLiteral("second name");
        QCOMPARE(::link(native(first).constData(), native(QDir(drop).filePath(entries.last())).constData()), 0);
    }
    for (const QString &name : names)
        QCOMPARE(::chown(native(QDir(drop).filePath(name)).constData(), User, Group), 0);
    QCOMPARE(::chown(native(drop).constData(), User, Group), 0);
    QCOMPARE(::chmod(native(drop).constData(), 0300), 0);

    ForkedChild child([&]() {
        qputenv("XDG_DATA_HOME", native(data.path()));
        if (!becomeUser())
            return QByteArray("cannot become an ordinary user");
        if (!unnamed)
            SaveHooks::openUnnamed = noUnnamedFiles;
        injected = InjectedSyncs();
        SaveHooks::syncFileSystem = injectedFileSystemSync;
        const DocumentSaver::Result result = DocumentSaver::save(documents);
        return QByteArray::number(injected.fileSystems) + ' ' + describe(result);
    });
    QVERIFY(child.started());
    child.wait();
    QVERIFY2(child.exitedNormally(), child.ending().constData());

    const QByteArray output = child.output();
    const qsizetype space = output.indexOf(' ');
    QCOMPARE(output.mid(space + 1), "saved " + QByteArray::number(count) + ", problem 0, : ");
    QVERIFY2(output.left(space).toInt() > 0, "the file system was not synced");
    QCOMPARE(statusOf(first).st_ino == inode, overwritten);
    for (int i = 0; i < count; ++i)
        QCOMPARE(readBytes(QDir(drop).filePath(names.at(i))), "+" + numbered(i));
    QCOMPARE(entriesOf(drop), entries);
    QCOMPARE(entriesOf(data.path()), QStringList());
}

// A folder that cannot be opened for its sync is synced with its file
// system, through a file in it; where that file cannot be opened either,
// the folder counts as synced. A folder that can be opened is synced
// itself.
void TestDocumentSaver::dropFolderSync_data()
{
    QTest::addColumn<int>("folderMode");
    QTest::addColumn<int>("fileMode");
    QTest::addColumn<bool>("failing");
    QTest::addColumn<QByteArray>("outcome");
    QTest::newRow("readable folder, synced itself") << 0700 << 0600 << false << QByteArray("synced, 0");
    QTest::newRow("drop folder, synced through its file") << 0300 << 0600 << false << QByteArray("synced, 1");
    QTest::newRow("drop folder, its file not readable") << 0300 << 0200 << false << QByteArray("synced, 0");
    QTest::newRow("drop folder, file system sync fails")
        << 0300 << 0600 << true << QByteArray("Input/output error, 1");
}

void TestDocumentSaver::dropFolderSync()
{
    QFETCH(int, folderMode);
    QFETCH(int, fileMode);
    QFETCH(bool, failing);
    QFETCH(QByteArray, outcome);
    if (::geteuid() != 0)
        QSKIP("Becoming an ordinary user needs root");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = dir.filePath(QStringLiteral("drop"));
    const QString file = QDir(folder).filePath(QStringLiteral("notes.txt"));
    QCOMPARE(::chmod(native(dir.path()).constData(), 0755), 0);
    QVERIFY(QDir().mkdir(folder));
    writeBytes(file, "notes\n");
    QCOMPARE(::chown(native(file).constData(), User, Group), 0);
    QCOMPARE(::chmod(native(file).constData(), mode_t(fileMode)), 0);
    QCOMPARE(::chown(native(folder).constData(), User, Group), 0);
    QCOMPARE(::chmod(native(folder).constData(), mode_t(folderMode)), 0);

    ForkedChild child([&]() {
        if (!becomeUser())
            return QByteArray("cannot become an ordinary user");
        injected = InjectedSyncs();
        injected.failFileSystems = failing;
        SaveHooks::syncFileSystem = injectedFileSystemSync;
        const bool synced = PosixFile::syncFolder(native(folder), native(file));
        const QByteArray said = synced ? QByteArray("synced") : PosixFile::errorText(errno).toUtf8();
        return said + ", " + QByteArray::number(injected.fileSystems);
    });
    QVERIFY(child.started());
    child.wait();
    QVERIFY2(child.exitedNormally(), child.ending().constData());

    QCOMPARE(child.output(), outcome);
}

// Every extended attribute, access control lists among them, stays with
// the saved file, and the file gets none it did not have.
void TestDocumentSaver::attributesKept_data()
{
    QTest::addColumn<bool>("userAttribute");
    QTest::addColumn<bool>("fileAccessList");
    QTest::addColumn<bool>("folderDefaultList");
    QTest::addColumn<QByteArray>("listing");
    QTest::addColumn<bool>("replaced");
    QTest::newRow("user attribute") << true << false << false << QByteArray() << true;
    QTest::newRow("access list") << false << true << false << QByteArray() << true;
    QTest::newRow("both") << true << true << false << QByteArray() << true;
    QTest::newRow("folder's default list, file has none") << false << false << true << QByteArray() << true;
    QTest::newRow("folder's default list, file has its own") << true << true << true << QByteArray() << true;
    // A file system without attributes has none to keep: no reason to
    // overwrite.
    QTest::newRow("no attributes on this file system")
        << false << false << false << QByteArray("unsupported") << true;
    QTest::newRow("folder's default list, its alias gone with it (xfs)")
        << false << false << true << QByteArray("alias") << true;
    // Attributes that cannot be read cannot be given to a new file.
    QTest::newRow("attributes cannot be listed") << true << false << false << QByteArray("failing") << false;
}

void TestDocumentSaver::attributesKept()
{
    QFETCH(bool, userAttribute);
    QFETCH(bool, fileAccessList);
    QFETCH(bool, folderDefaultList);
    QFETCH(QByteArray, listing);
    QFETCH(bool, replaced);
    HooksRestored restored;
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
    if (listing == "unsupported") {
        FileAttributes::calls().flistxattr = listingUnsupported;
    } else if (listing == "failing") {
        FileAttributes::calls().flistxattr = listingFailing;
    } else if (listing == "alias") {
        FileAttributes::calls().flistxattr = listingWithAlias;
        FileAttributes::calls().fremovexattr = removingAlias;
    }

    QList<DocumentSaver::Document> documents{ loaded(path, QStringLiteral("new\n")) };
    const DocumentSaver::Result result = DocumentSaver::save(documents);

    QVERIFY2(result.problem == DocumentSaver::NoProblem, describe(result).constData());
    QCOMPARE(readBytes(path), QByteArray("new\nold\n"));
    const struct stat statusAfter = statusOf(path);
    // A new file took the old one's place and got all it had, or the file
    // was overwritten where it is.
    QCOMPARE(statusAfter.st_ino != statusBefore.st_ino, replaced);
    QCOMPARE(attributesOf(path), before);
    QCOMPARE(statusAfter.st_mode, statusBefore.st_mode);
    QCOMPARE(statusAfter.st_uid, statusBefore.st_uid);
    QCOMPARE(statusAfter.st_gid, statusBefore.st_gid);
    QCOMPARE(entriesOf(dir.path()), QStringList{ "notes.txt" });
}

// A file this user may not write stops the save at it, untouched, though its
// folder would let a new file replace it. Once it may be written, Save
// writes all five again, and the later name of the first with them.
void TestDocumentSaver::readOnlyFileStopsSave()
{
    if (::geteuid() != 0)
        QSKIP("Becoming an ordinary user needs root");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QCOMPARE(::chown(native(dir.path()).constData(), User, Group), 0);
    QStringList names;
    QList<DocumentSaver::Document> documents = numberedFiles(dir.path(), 5, &names);
    QStringList paths;
    for (const QString &name : names) {
        paths << dir.filePath(name);
        QCOMPARE(::chown(native(paths.last()).constData(), User, Group), 0);
    }
    QCOMPARE(::chmod(native(paths.at(2)).constData(), 0444), 0);
    // A later name of the first file counts as saved with it, though it
    // stands after the file that stops the save.
    const QString link = dir.filePath(QStringLiteral("link"));
    QVERIFY(QFile::link(names.first(), link));
    documents << loaded(link, QStringLiteral("+"));

    ForkedChild child([&]() {
        if (!becomeUser())
            return QByteArray("cannot become an ordinary user");
        QByteArray out = describe(DocumentSaver::save(documents));
        for (const QString &path : paths)
            out += " | " + readBytes(path);
        if (::chmod(native(paths.at(2)).constData(), 0644) != 0)
            return out + " | cannot make it writable";
        const ino_t first = statusOf(paths.at(0)).st_ino;
        out += " || " + describe(DocumentSaver::save(documents));
        out += statusOf(paths.at(0)).st_ino != first ? " | first written again" : " | first left alone";
        return out;
    });
    QVERIFY(child.started());
    child.wait();
    QVERIFY2(child.exitedNormally(), child.ending().constData());

    const QByteArray expected = "saved 3, problem 2, " + native(paths.at(2)) + ": Permission denied"
        + " | +doc 0\n | +doc 1\n | doc 2\n | doc 3\n | doc 4\n"
        + " || saved 6, problem 0, :  | first written again";
    QCOMPARE(child.output(), expected);
    for (int i = 0; i < 5; ++i)
        QCOMPARE(readBytes(paths.at(i)), "+" + numbered(i));
    QCOMPARE(statusOf(paths.at(2)).st_mode & 07777, mode_t(0644));
    QCOMPARE(entriesOf(dir.path()), QStringList(names) << QStringLiteral("link"));
}

namespace {
QString hookFolder;
}

// Another program gives a later document's path to the very file an earlier
// document was just saved to. That file's device and inode were seen in
// this save, yet the later document gets its full check and stops the save.
void TestDocumentSaver::laterFileCheckedThoughItsInodeWasSeen()
{
    HooksRestored restored;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    hookFolder = dir.path();
    const QString first = dir.filePath(QStringLiteral("a.txt"));
    const QString shared = dir.filePath(QStringLiteral("shared.txt"));
    const QString later = dir.filePath(QStringLiteral("b.txt"));
    writeBytes(first, "a\n");
    writeBytes(shared, "shared\n");
    writeBytes(later, "b\n");
    // Overwritten, which has the batch before it replace its files first.
    QCOMPARE(::link(native(shared).constData(), native(dir.filePath(QStringLiteral("other name.txt"))).constData()), 0);
    QList<DocumentSaver::Document> documents{ loaded(first, QStringLiteral("+")), loaded(shared, QStringLiteral("+")),
                                              loaded(later, QStringLiteral("+")) };
    SaveHooks::beforeDocument = [](qsizetype index) {
        if (index != 2)
            return;
        const QDir folder(hookFolder);
        ::link(native(folder.filePath(QStringLiteral("a.txt"))).constData(),
               native(folder.filePath(QStringLiteral("b.new"))).constData());
        ::rename(native(folder.filePath(QStringLiteral("b.new"))).constData(),
                 native(folder.filePath(QStringLiteral("b.txt"))).constData());
    };

    const DocumentSaver::Result result = DocumentSaver::save(documents);

    QCOMPARE(result.problem, DocumentSaver::Changed);
    QCOMPARE(result.saved, qsizetype(2));
    QCOMPARE(result.path, later);
    QCOMPARE(readBytes(first), QByteArray("+a\n"));
    QCOMPARE(readBytes(shared), QByteArray("+shared\n"));
    QCOMPARE(readBytes(later), QByteArray("+a\n"));
    QCOMPARE(documents.at(2).onDisk, QStringLiteral("b\n"));
}

// A document whose path led to the file an earlier one writes is saved with
// it only while its path still leads there: a link moved meanwhile to
// another file with the same bytes stops the save at it.
void TestDocumentSaver::secondNameCheckedAtItsTurn()
{
    HooksRestored restored;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    hookFolder = dir.path();
    const QString target = dir.filePath(QStringLiteral("target.txt"));
    const QString other = dir.filePath(QStringLiteral("other.txt"));
    const QString link = dir.filePath(QStringLiteral("link.txt"));
    writeBytes(target, "body\n");
    writeBytes(other, "body\n");
    QVERIFY(QFile::link(target, link));
    QList<DocumentSaver::Document> documents{ loaded(target, QStringLiteral("+")), loaded(link, QStringLiteral("!")) };
    SaveHooks::beforeDocument = [](qsizetype index) {
        if (index != 1)
            return;
        const QDir folder(hookFolder);
        QFile::remove(folder.filePath(QStringLiteral("link.txt")));
        QFile::link(folder.filePath(QStringLiteral("other.txt")), folder.filePath(QStringLiteral("link.txt")));
    };

    const DocumentSaver::Result result = DocumentSaver::save(documents);

    QCOMPARE(result.problem, DocumentSaver::Changed);
    QCOMPARE(result.saved, qsizetype(1));
    QCOMPARE(result.path, link);
    QCOMPARE(readBytes(target), QByteArray("+body\n"));
    QCOMPARE(readBytes(other), QByteArray("body\n"));
    QCOMPARE(documents.at(1).onDisk, QStringLiteral("body\n"));
}

// Another program makes one document's path a link to another document's
// file after the load. The two were loaded as two files, so they are not
// written as one: the document whose path now leads elsewhere stops the
// save as changed, whatever the order and even with the same bytes, and
// the other file gets only its own document's content.
void TestDocumentSaver::pathLinkedToAnotherDocumentsFile_data()
{
    QTest::addColumn<bool>("symbolic");
    QTest::addColumn<bool>("linkedFirst");
    QTest::addColumn<QByteArray>("linkedBytes");
    QTest::addColumn<bool>("savedBefore");
    for (bool symbolic : { false, true }) {
        for (bool linkedFirst : { false, true }) {
            const QByteArray row = QByteArray(symbolic ? "symbolic link" : "hard link")
                + (linkedFirst ? ", linked document first" : ", linked document last");
            QTest::newRow(row.constData()) << symbolic << linkedFirst << QByteArray("yyy\n") << false;
        }
    }
    QTest::newRow("hard link, linked document first, same bytes")
        << false << true << QByteArray("xxx\n") << false;
    QTest::newRow("symbolic link, linked document last, same bytes")
        << true << false << QByteArray("xxx\n") << false;
    // The first save gave both files new inodes, which the documents must
    // know to tell whose file a path now leads to.
    QTest::newRow("hard link after a save, linked document first, same bytes")
        << false << true << QByteArray("xxx\n") << true;
}

void TestDocumentSaver::pathLinkedToAnotherDocumentsFile()
{
    QFETCH(bool, symbolic);
    QFETCH(bool, linkedFirst);
    QFETCH(QByteArray, linkedBytes);
    QFETCH(bool, savedBefore);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString x = dir.filePath(QStringLiteral("x.txt"));
    const QString y = dir.filePath(QStringLiteral("y.txt"));
    writeBytes(x, "xxx\n");
    writeBytes(y, linkedBytes);
    QList<DocumentSaver::Document> documents{ loaded(x, QStringLiteral("+")), loaded(y, QStringLiteral("+")) };
    if (linkedFirst)
        documents.swapItemsAt(0, 1);
    QByteArray before("xxx\n");
    if (savedBefore) {
        const DocumentSaver::Result first = DocumentSaver::save(documents);
        QVERIFY2(first.problem == DocumentSaver::NoProblem, describe(first).constData());
        for (DocumentSaver::Document &document : documents)
            document.text = QStringLiteral("+") + document.onDisk;
        before = "+xxx\n";
        linkedBytes = "+" + linkedBytes;
    }
    const QByteArray replacement = native(dir.filePath(QStringLiteral("y.new")));
    if (symbolic)
        QCOMPARE(::symlink("x.txt", replacement.constData()), 0);
    else
        QCOMPARE(::link(native(x).constData(), replacement.constData()), 0);
    QCOMPARE(::rename(replacement.constData(), native(y).constData()), 0);

    const DocumentSaver::Result result = DocumentSaver::save(documents);

    QCOMPARE(result.problem, DocumentSaver::Changed);
    QCOMPARE(result.path, y);
    QCOMPARE(result.saved, qsizetype(linkedFirst ? 0 : 1));
    QCOMPARE(readBytes(x), linkedFirst ? before : "+" + before);
    QCOMPARE(documents.at(linkedFirst ? 0 : 1).onDisk, QString::fromLatin1(linkedBytes));
    QCOMPARE(entriesOf(dir.path()), QStringList({ "x.txt", "y.txt" }));
}

// A second name that led to the same file when it was loaded is written
// with it, also once the file was replaced by one with the same bytes (as
// editors do), and again on the next save, after the saves gave the file a
// new inode.
void TestDocumentSaver::namesOfOneFileWrittenAsOne()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString target = dir.filePath(QStringLiteral("target.txt"));
    const QString link = dir.filePath(QStringLiteral("link.txt"));
    writeBytes(target, "body\n");
    QVERIFY(QFile::link(QStringLiteral("target.txt"), link));
    QList<DocumentSaver::Document> documents{ loaded(target, QStringLiteral("+")), loaded(link, QStringLiteral("+")) };
    // Replaced by an editor: a new inode with the same bytes.
    writeBytes(dir.filePath(QStringLiteral("edited")), "body\n");
    QCOMPARE(::rename(native(dir.filePath(QStringLiteral("edited"))).constData(), native(target).constData()), 0);

    DocumentSaver::Result result = DocumentSaver::save(documents);
    QVERIFY2(result.problem == DocumentSaver::NoProblem, describe(result).constData());
    QCOMPARE(readBytes(target), QByteArray("+body\n"));

    for (DocumentSaver::Document &document : documents)
        document.text = QStringLiteral("!") + document.onDisk;
    result = DocumentSaver::save(documents);
    QVERIFY2(result.problem == DocumentSaver::NoProblem, describe(result).constData());
    QCOMPARE(readBytes(target), QByteArray("!+body\n"));
    QCOMPARE(entriesOf(dir.path()), QStringList({ "link.txt", "target.txt" }));
}

// A save that stops part-way counts as saved every document whose file was
// written, wherever it stands in the list: also a later name of a file an
// earlier document wrote. Once the cause is gone the next save goes
// through, though something (a viewer) keeps the replaced file open, so
// that its inode is not taken by a new file.
void TestDocumentSaver::everyFileWrittenCountsAsSaved_data()
{
    QTest::addColumn<QStringList>("list");
    QTest::addColumn<QString>("cause");
    QTest::addColumn<int>("saved");
    QTest::addColumn<int>("later");
    // link.txt is a symbolic link to a.txt, hard.txt a second hard name of
    // it (which makes it be overwritten rather than replaced).
    QTest::newRow("a link to an earlier file, a file between changed")
        << QStringList{ "a.txt", "c.txt", "link.txt", "d.txt" } << "changed" << 2 << 1;
    QTest::newRow("a hard link to an earlier file, a file between changed")
        << QStringList{ "a.txt", "c.txt", "hard.txt", "d.txt" } << "changed" << 2 << 1;
    QTest::newRow("a link to an earlier file, a file between fails its sync")
        << QStringList{ "a.txt", "c.txt", "link.txt", "d.txt" } << "file sync" << 2 << 1;
    QTest::newRow("one path twice, a file between changed")
        << QStringList{ "a.txt", "c.txt", "a.txt", "d.txt" } << "changed" << 2 << 1;
    QTest::newRow("a link to an earlier file, the folder's sync fails")
        << QStringList{ "d.txt", "a.txt", "link.txt" } << "folder" << 3 << 0;
}

void TestDocumentSaver::everyFileWrittenCountsAsSaved()
{
    QFETCH(QStringList, list);
    QFETCH(QString, cause);
    QFETCH(int, saved);
    QFETCH(int, later);
    HooksRestored restored;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    for (const char *name : { "a.txt", "c.txt", "d.txt" })
        writeBytes(dir.filePath(QLatin1String(name)), QByteArray(name, 1) + "\n");
    QVERIFY(QFile::link(QStringLiteral("a.txt"), dir.filePath(QStringLiteral("link.txt"))));
    QStringList entries{ "a.txt", "c.txt", "d.txt", "link.txt" };
    if (list.contains(QLatin1String("hard.txt"))) {
        entries.insert(3, QStringLiteral("hard.txt"));
        QCOMPARE(::link(native(dir.filePath(QStringLiteral("a.txt"))).constData(),
                        native(dir.filePath(QStringLiteral("hard.txt"))).constData()), 0);
    }
    QList<DocumentSaver::Document> documents;
    for (const QString &name : list)
        documents << loaded(dir.filePath(name), QStringLiteral("+"));
    QFile viewer(dir.filePath(QStringLiteral("a.txt")));
    QVERIFY(viewer.open(QIODevice::ReadOnly));
    injected = InjectedSyncs();
    PosixFile::calls().fsync = injectedFileSync;
    const bool folder = cause == QLatin1String("folder");
    if (folder && !makesUnnamedFiles(dir.path()))
        QSKIP("Where new files are named from the start each replaces its file by itself, and the first folder sync stops the save");
    if (cause == QLatin1String("changed"))
        writeBytes(dir.filePath(QStringLiteral("c.txt")), "edited\n");
    else if (folder)
        injected.folderError = EIO;
    else
        injected.failingFile = 2; // a.txt's new file is synced first, then c.txt's

    DocumentSaver::Result result = DocumentSaver::save(documents);

    QCOMPARE(result.problem, cause == QLatin1String("changed") ? DocumentSaver::Changed : DocumentSaver::Failed);
    QCOMPARE(result.path, folder ? dir.path() : dir.filePath(QStringLiteral("c.txt")));
    QCOMPARE(result.saved, qsizetype(saved));
    QCOMPARE(result.later, qsizetype(later));
    QCOMPARE(readBytes(dir.filePath(QStringLiteral("a.txt"))), QByteArray("+a\n"));

    writeBytes(dir.filePath(QStringLiteral("c.txt")), "c\n");
    injected.folderError = 0;
    injected.failingFile = -1;
    result = DocumentSaver::save(documents);

    QVERIFY2(result.problem == DocumentSaver::NoProblem, describe(result).constData());
    QCOMPARE(result.saved, qsizetype(list.size()));
    for (const QString &name : list) {
        const bool secondName = name == QLatin1String("link.txt") || name == QLatin1String("hard.txt");
        const QByteArray letter = secondName ? "a" : name.left(1).toLatin1();
        QCOMPARE(readBytes(dir.filePath(name)), "+" + letter + "\n");
    }
    // A FUSE mount keeps a file removed while open under a hidden name.
    viewer.close();
    QCOMPARE(entriesOf(dir.path()), entries);
}

// A loaded path that another program has since made another name of a file
// (a tool that folds files with equal bytes into one) leads to a file the
// user never loaded: nothing is written into it, whatever the list's order.
void TestDocumentSaver::pathMadeNameOfFileNotLoaded_data()
{
    QTest::addColumn<QStringList>("linked");
    QTest::newRow("one path made a name of a file not loaded") << QStringList{ "b.txt" };
    QTest::newRow("two paths made names of a third file") << QStringList{ "p.txt", "q.txt" };
}

void TestDocumentSaver::pathMadeNameOfFileNotLoaded()
{
    QFETCH(QStringList, linked);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString third = dir.filePath(QStringLiteral("t.txt"));
    writeBytes(third, "same\n");
    QList<DocumentSaver::Document> documents;
    for (const QString &name : linked) {
        writeBytes(dir.filePath(name), "same\n");
        documents << loaded(dir.filePath(name), QStringLiteral("+"));
    }
    for (const QString &name : linked) {
        const QByteArray made = native(dir.filePath(QStringLiteral("made")));
        QCOMPARE(::link(native(third).constData(), made.constData()), 0);
        QCOMPARE(::rename(made.constData(), native(dir.filePath(name)).constData()), 0);
    }

    const DocumentSaver::Result result = DocumentSaver::save(documents);

    QCOMPARE(result.problem, DocumentSaver::Changed);
    QCOMPARE(result.path, dir.filePath(linked.first()));
    QCOMPARE(result.saved, qsizetype(0));
    QCOMPARE(readBytes(third), QByteArray("same\n"));
    QCOMPARE(statusOf(third).st_nlink, nlink_t(linked.size() + 1));
    QCOMPARE(documents.first().onDisk, QStringLiteral("same\n"));
}

// Where no new file can be made without a name, each is named from the
// start: it takes its file's name right after its own sync, so a kill
// leaves at most that one behind, even in a save of many files.
void TestDocumentSaver::killWithNamedNewFilesLeavesAtMostOne()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QStringList names;
    const int count = DocumentSaver::SyncOnceFromFiles + 4;
    QList<DocumentSaver::Document> documents = numberedFiles(dir.path(), count, &names);

    ForkedChild child([&documents]() {
        SaveHooks::openUnnamed = noUnnamedFiles;
        SaveHooks::fileSystemSyncReportsErrors = [](int) { return true; };
        SaveHooks::unwrittenBytes = []() { return qint64(0); };
        SaveHooks::beforeReplacing = [](qsizetype index) {
            if (index == 12)
                ::raise(SIGKILL);
        };
        return describe(DocumentSaver::save(documents));
    });
    QVERIFY(child.started());
    child.wait();

    QVERIFY2(child.killedBy() == SIGKILL, child.ending().constData());
    QStringList left = entriesOf(dir.path());
    for (const QString &name : names)
        QVERIFY(left.removeOne(name));
    QCOMPARE(left.size(), 1);
    QVERIFY2(left.first().startsWith(names.at(12) + QLatin1String(".ulvenor-new-")), qPrintable(left.first()));
    for (int i = 0; i < count; ++i)
        QCOMPARE(readBytes(dir.filePath(names.at(i))), i < 12 ? "+" + numbered(i) : numbered(i));
}

namespace {
QByteArray unnamedFolder;
QByteArray namedFolder;

int unnamedOutsideNamedFolder(const char *folder)
{
    if (folder == namedFolder) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return ::open(folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
}

// Kills the program as it closes a file made without a name in the folder
// of unnamed new files once it has a name: just before that new file takes
// its old one's name. Such a file's entry under /proc keeps the "#inode"
// name it was made with.
int closeKillingOnceNamed(int descriptor)
{
    char target[4096];
    const QByteArray entry = "/proc/self/fd/" + QByteArray::number(descriptor);
    const ssize_t size = ::readlink(entry.constData(), target, sizeof target);
    const QByteArray path(target, int(qMax<ssize_t>(size, 0)));
    struct stat status;
    if (path.startsWith(unnamedFolder + "/#") && ::fstat(descriptor, &status) == 0
        && status.st_nlink > 0)
        ::raise(SIGKILL);
    return ::close(descriptor);
}
} // namespace

// One save writes to a folder where new files are made without a name and
// to one where they are named from the start (a FUSE mount): the named one
// waits until the unnamed ones before it have replaced their files, so a
// kill leaves at most one new file behind.
void TestDocumentSaver::killWithNamedAndUnnamedNewFilesLeavesAtMostOne()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    if (!makesUnnamedFiles(dir.path()))
        QSKIP("This file system makes no file without a name");
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("unnamed")) && QDir(dir.path()).mkdir(QStringLiteral("named")));
    unnamedFolder = native(dir.filePath(QStringLiteral("unnamed")));
    namedFolder = native(dir.filePath(QStringLiteral("named")));
    QStringList names;
    QList<DocumentSaver::Document> documents =
        numberedFiles(QFile::decodeName(unnamedFolder), 4, &names);
    QStringList namedNames;
    documents << numberedFiles(QFile::decodeName(namedFolder), 1, &namedNames);

    ForkedChild child([&documents]() {
        SaveHooks::openUnnamed = unnamedOutsideNamedFolder;
        PosixFile::calls().close = closeKillingOnceNamed;
        return describe(DocumentSaver::save(documents));
    });
    QVERIFY(child.started());
    child.wait();

    QVERIFY2(child.killedBy() == SIGKILL, child.ending().constData());
    QStringList left = entriesOf(QFile::decodeName(unnamedFolder)) + entriesOf(QFile::decodeName(namedFolder));
    for (const QString &name : names + namedNames)
        QVERIFY(left.removeOne(name));
    QCOMPARE(left.size(), 1);
    QVERIFY2(left.first().startsWith(names.first() + QLatin1String(".ulvenor-new-")), qPrintable(left.first()));
    QCOMPARE(readBytes(QFile::decodeName(namedFolder) + '/' + namedNames.first()), numbered(0));
}

// A new file that must be named from the start, met while a batch of
// unnamed ones waits for its sync, has that batch synced and replace its
// files first, and is synced by itself; the batch after it waits for its
// own sync again.
void TestDocumentSaver::namedNewFileAmidBatchWaitingForItsSync()
{
    HooksRestored restored;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    if (!makesUnnamedFiles(dir.path()))
        QSKIP("This file system makes no file without a name");
    const QString named = dir.filePath(QStringLiteral("named"));
    QVERIFY(QDir().mkdir(named));
    injected = InjectedSyncs();
    PosixFile::calls().fsync = injectedFileSync;
    SaveHooks::syncFileSystem = injectedFileSystemSync;
    SaveHooks::fileSystemSyncReportsErrors = [](int) { return true; };
    SaveHooks::unwrittenBytes = []() { return qint64(0); };
    injectOpens();
    opens.refusingFolder = native(named);
    opens.refusal = EOPNOTSUPP;
    const int many = DocumentSaver::SyncOnceFromFiles;
    QStringList names;
    QStringList namedNames;
    const QList<DocumentSaver::Document> unnamed = numberedFiles(dir.path(), 2 * many, &names);
    QList<DocumentSaver::Document> documents =
        unnamed.mid(0, many + 4) + numberedFiles(named, 1, &namedNames) + unnamed.mid(many + 4);
    const qsizetype before = descriptorsOpen();

    const DocumentSaver::Result result = DocumentSaver::save(documents);

    QVERIFY2(result.problem == DocumentSaver::NoProblem, describe(result).constData());
    for (int i = 0; i < 2 * many; ++i)
        QCOMPARE(readBytes(dir.filePath(names.at(i))), "+" + numbered(i));
    QCOMPARE(readBytes(QDir(named).filePath(namedNames.first())), "+" + numbered(0));
    QCOMPARE(entriesOf(named), namedNames);
    // The batch before it (many + 4 files) synced once, the named file by
    // itself, the batch after it (many - 4 files) file by file.
    QCOMPARE(injected.fileSystems, 1);
    QCOMPARE(injected.files, 1 + many - 4);
    QCOMPARE(descriptorsOpen(), before);
}

namespace {
ino_t failingCloseInode = 0;

int closeFailingForInode(int descriptor)
{
    struct stat status;
    const bool failing = ::fstat(descriptor, &status) == 0 && status.st_ino == failingCloseInode;
    if (::close(descriptor) != 0)
        return -1;
    if (!failing)
        return 0;
    errno = EIO;
    return -1;
}
} // namespace

// Closing an overwritten file fails after its new content was written and
// synced: the save stops there, saying so, but the document counts as
// saved, as does its second name when that is loaded too, so that the next
// save finds the file as the program left it.
void TestDocumentSaver::failedCloseAfterOverwriteCountsAsSaved_data()
{
    QTest::addColumn<bool>("secondNameLoaded");
    QTest::newRow("second name not loaded") << false;
    QTest::newRow("second name loaded after it") << true;
}

void TestDocumentSaver::failedCloseAfterOverwriteCountsAsSaved()
{
    QFETCH(bool, secondNameLoaded);
    HooksRestored restored;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QStringList names;
    QList<DocumentSaver::Document> documents = numberedFiles(dir.path(), 3, &names);
    const QString overwritten = dir.filePath(names.at(1));
    // A second name makes the file be overwritten where it is.
    const QString secondName = dir.filePath(QStringLiteral("second name"));
    QCOMPARE(::link(native(overwritten).constData(), native(secondName).constData()), 0);
    if (secondNameLoaded)
        documents << loaded(secondName, QStringLiteral("+"));
    failingCloseInode = statusOf(overwritten).st_ino;
    PosixFile::calls().close = closeFailingForInode;

    DocumentSaver::Result result = DocumentSaver::save(documents);

    QCOMPARE(result.problem, DocumentSaver::Failed);
    QCOMPARE(result.path, overwritten);
    QCOMPARE(result.reason, QStringLiteral("Input/output error on closing the file, after its new content was written"));
    QCOMPARE(result.saved, qsizetype(secondNameLoaded ? 3 : 2));
    QCOMPARE(result.later, qsizetype(1));
    QCOMPARE(readBytes(overwritten), "+" + numbered(1));
    QCOMPARE(readBytes(dir.filePath(names.at(2))), numbered(2));
    QCOMPARE(documents.at(1).onDisk, documents.at(1).text);

    PosixFile::calls() = PosixFile::systemCalls();
    result = DocumentSaver::save(documents);
    QVERIFY2(result.problem == DocumentSaver::NoProblem, describe(result).constData());
    for (int i = 0; i < 3; ++i)
        QCOMPARE(readBytes(dir.filePath(names.at(i))), "+" + numbered(i));
    QCOMPARE(entriesOf(dir.path()), QStringList(names) << QStringLiteral("second name"));
}

// Another program edits a file after it was checked, just before its new
// file would take its name: the edit is kept and the save stops there,
// whether the new file was unnamed until then or named from the start, and
// also where the edit, made in place, keeps the file's size.
void TestDocumentSaver::fileEditedBeforeItsRenameKept_data()
{
    QTest::addColumn<bool>("unnamed");
    QTest::addColumn<QByteArray>("edited");
    for (bool unnamed : { true, false }) {
        const QByteArray made(unnamed ? "new file made unnamed" : "new file named from the start");
        QTest::newRow(made.constData()) << unnamed << QByteArray("edited elsewhere\n");
        QTest::newRow((made + ", edited in place to the same size").constData()) << unnamed << QByteArray("DOC 1\n");
    }
}

namespace {
QByteArray editedBytes;
}

void TestDocumentSaver::fileEditedBeforeItsRenameKept()
{
    QFETCH(bool, unnamed);
    QFETCH(QByteArray, edited);
    HooksRestored restored;
    if (!unnamed)
        SaveHooks::openUnnamed = noUnnamedFiles;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    hookFolder = dir.path();
    editedBytes = edited;
    QStringList names;
    QList<DocumentSaver::Document> documents = numberedFiles(dir.path(), 3, &names);
    // Times well in the past, loaded again with them, so that an edit in the
    // clock tick the file was made in still shows in them.
    const QString editedPath = dir.filePath(names.at(1));
    const struct timespec past[2] = { { 1000000000, 0 }, { 1000000000, 0 } };
    QCOMPARE(::utimensat(AT_FDCWD, native(editedPath).constData(), past, 0), 0);
    documents[1] = loaded(editedPath, QStringLiteral("+"));
    SaveHooks::beforeReplacing = [](qsizetype index) {
        if (index != 1)
            return;
        // Written over in place, neither cut short nor replaced.
        const int file = ::open(native(QDir(hookFolder).filePath(QStringLiteral("doc0001.txt"))).constData(),
                                O_WRONLY | O_CLOEXEC);
        if (file < 0 || ::pwrite(file, editedBytes.constData(), size_t(editedBytes.size()), 0) != editedBytes.size())
            qWarning("cannot edit doc0001.txt");
        ::close(file);
    };

    const DocumentSaver::Result result = DocumentSaver::save(documents);

    QCOMPARE(result.problem, DocumentSaver::Changed);
    QCOMPARE(result.saved, qsizetype(1));
    QCOMPARE(result.path, dir.filePath(names.at(1)));
    QCOMPARE(readBytes(dir.filePath(names.at(0))), "+" + numbered(0));
    QCOMPARE(readBytes(dir.filePath(names.at(1))), edited);
    QCOMPARE(readBytes(dir.filePath(names.at(2))), numbered(2));
    QCOMPARE(entriesOf(dir.path()), names);
}

// A folder that takes no new file makes the file be overwritten,
// its backup in the data folder; any other failure to make the new file
// stops the save at it, untouched.
void TestDocumentSaver::folderTakingNoNewFile_data()
{
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("problem");
    QTest::newRow("EACCES") << EACCES << "";
    QTest::newRow("EPERM") << EPERM << "";
    QTest::newRow("EROFS") << EROFS << "";
    QTest::newRow("ENAMETOOLONG") << ENAMETOOLONG << "";
    QTest::newRow("ENOSPC, not a refusal") << ENOSPC << "No space left on device";
}

void TestDocumentSaver::folderTakingNoNewFile()
{
    QFETCH(int, error);
    QFETCH(QString, problem);
    HooksRestored restored;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    injectOpens();
    opens.refusingFolder = native(dir.path());
    opens.refusal = error;
    const QString path = dir.filePath(QStringLiteral("notes.txt"));
    writeBytes(path, "old\n");
    const ino_t inode = statusOf(path).st_ino;
    QList<DocumentSaver::Document> documents{ loaded(path, QStringLiteral("new\n")) };

    const DocumentSaver::Result result = DocumentSaver::save(documents);

    QCOMPARE(result.reason, problem);
    QCOMPARE(result.problem, problem.isEmpty() ? DocumentSaver::NoProblem : DocumentSaver::Failed);
    QCOMPARE(readBytes(path), QByteArray(problem.isEmpty() ? "new\nold\n" : "old\n"));
    QCOMPARE(statusOf(path).st_ino, inode);
    QCOMPARE(entriesOf(dir.path()), QStringList{ "notes.txt" });
    QCOMPARE(entriesOf(Overwrite::backupFolder()), QStringList());
}

// One sync of a whole file system only where it reports write-out errors.
void TestDocumentSaver::fileSystemsSyncingOnce_data()
{
    QTest::addColumn<qint64>("type");
    QTest::addColumn<QByteArray>("release");
    QTest::addColumn<bool>("once");
    const qint64 ext = 0xEF53, xfs = 0x58465342, btrfs = 0x9123683E;
    QTest::newRow("ext4 on 5.8") << ext << QByteArray("5.8.0") << true;
    QTest::newRow("ext4 on 5.7") << ext << QByteArray("5.7.19") << false;
    QTest::newRow("ext4 on 5.10, Debian's naming") << ext << QByteArray("5.10.0-23-amd64") << true;
    QTest::newRow("ext4 on 4.19") << ext << QByteArray("4.19.0") << false;
    QTest::newRow("xfs on 6.1") << xfs << QByteArray("6.1.0") << true;
    QTest::newRow("btrfs on 6.18") << btrfs << QByteArray("6.18.44-fc-v1607") << true;
    QTest::newRow("overlayfs") << qint64(0x794C7630) << QByteArray("6.1.0") << false;
    QTest::newRow("FUSE") << qint64(0x65735546) << QByteArray("6.1.0") << false;
    QTest::newRow("NFS") << qint64(0x6969) << QByteArray("6.1.0") << false;
    QTest::newRow("unreadable release") << ext << QByteArray("six") << false;
}

void TestDocumentSaver::fileSystemsSyncingOnce()
{
    QFETCH(qint64, type);
    QFETCH(QByteArray, release);
    QFETCH(bool, once);
    QCOMPARE(FileSystem::syncReportsErrors(type, release), once);
}

// Every sync's failure stops the save where the synced thing is; the message
// names what failed to sync: the file, its file system or its folder. A
// folder that has no sync at all is no failure.
void TestDocumentSaver::syncFailures_data()
{
    QTest::addColumn<bool>("syncsOnce");
    QTest::addColumn<QString>("failing");
    QTest::addColumn<int>("folderError");
    QTest::addColumn<int>("saved");
    const int all = -1;
    QTest::newRow("each file synced, none fails") << false << "" << 0 << all;
    QTest::newRow("each file synced, the third fails") << false << "file" << 0 << 2;
    QTest::newRow("file system synced once, none fails") << true << "" << 0 << all;
    QTest::newRow("file system sync fails") << true << "file system" << 0 << 0;
    QTest::newRow("folder sync fails") << true << "folder" << EIO << all;
    QTest::newRow("folder has no sync (EINVAL)") << true << "" << EINVAL << all;
    QTest::newRow("folder has no sync (ENOSYS)") << false << "" << ENOSYS << all;
    QTest::newRow("folder has no sync (EOPNOTSUPP)") << true << "" << EOPNOTSUPP << all;
    // No descriptor is left to learn of the file system's write errors
    // through: each file is synced by itself.
    QTest::newRow("no descriptor for the file system's sync") << true << "no sample" << 0 << all;
}

void TestDocumentSaver::syncFailures()
{
    QFETCH(bool, syncsOnce);
    QFETCH(QString, failing);
    QFETCH(int, folderError);
    QFETCH(int, saved);
    bool syncedOnce = syncsOnce;
    HooksRestored restored;
    injected = InjectedSyncs();
    injected.failingFile = failing == QLatin1String("file") ? 3 : -1;
    injected.failFileSystems = failing == QLatin1String("file system");
    injected.folderError = folderError;
    PosixFile::calls().fsync = injectedFileSync;
    if (failing == QLatin1String("no sample")) {
        PosixFile::calls().duplicate = [](int) {
            errno = EMFILE;
            return -1;
        };
        syncedOnce = false;
        failing.clear();
    }
    SaveHooks::syncFileSystem = injectedFileSystemSync;
    SaveHooks::fileSystemSyncReportsErrors = syncsOnce ? [](int) { return true; } : [](int) { return false; };
    SaveHooks::unwrittenBytes = []() { return qint64(0); };
    // Enough files for one sync of the file system to be worth it.
    const int count = DocumentSaver::SyncOnceFromFiles;
    if (saved < 0)
        saved = count;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    if (syncsOnce && !makesUnnamedFiles(dir.path()))
        QSKIP("This file system makes no file without a name: each new file is synced and replaces its file by itself");
    QStringList names;
    QList<DocumentSaver::Document> documents = numberedFiles(dir.path(), count, &names);

    const DocumentSaver::Result result = DocumentSaver::save(documents);

    QCOMPARE(result.saved, qsizetype(saved));
    for (int i = 0; i < count; ++i)
        QCOMPARE(readBytes(dir.filePath(names.at(i))), i < saved ? "+" + numbered(i) : numbered(i));
    QCOMPARE(entriesOf(dir.path()), names);
    QCOMPARE(injected.files, syncedOnce ? 0 : (failing.isEmpty() ? count : 3));
    QCOMPARE(injected.fileSystems, syncedOnce ? 1 : 0);
    if (failing.isEmpty()) {
        QVERIFY2(result.problem == DocumentSaver::NoProblem, describe(result).constData());
        return;
    }
    QCOMPARE(result.problem, DocumentSaver::Failed);
    QCOMPARE(result.reason, QStringLiteral("Input/output error"));
    if (failing == QLatin1String("file")) {
        QCOMPARE(result.path, dir.filePath(names.at(2)));
        QCOMPARE(result.later, qsizetype(count - 3));
    } else if (failing == QLatin1String("folder")) {
        QCOMPARE(result.path, dir.path());
        QCOMPARE(result.later, qsizetype(0));
    } else {
        // Where their file system is mounted: a folder they are under, on
        // their device, whose parent is not.
        QVERIFY2(dir.path().startsWith(result.path) && QFileInfo(result.path).isDir(), qPrintable(result.path));
        QCOMPARE(statusOf(result.path).st_dev, statusOf(dir.path()).st_dev);
        QVERIFY(result.path == QLatin1String("/")
                || statusOf(result.path + QLatin1String("/..")).st_dev != statusOf(result.path).st_dev);
        QCOMPARE(result.later, qsizetype(count));
    }
}

// A batch is synced with one sync of its file system only when it holds
// many files and little else waits to be written there: that sync writes
// out every program's data, and a save of a few files should wait only for
// its own.
void TestDocumentSaver::batchSyncChoice_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<qint64>("unwritten");
    QTest::addColumn<QString>("files");
    QTest::addColumn<bool>("once");
    const qint64 quiet = 1 << 20;
    const qint64 busy = qint64(1) << 30;
    const int many = DocumentSaver::SyncOnceFromFiles;
    QTest::newRow("two files") << 2 << quiet << "unnamed" << false;
    QTest::newRow("one file fewer than many") << many - 1 << quiet << "unnamed" << false;
    QTest::newRow("many files") << many << quiet << "unnamed" << true;
    QTest::newRow("many files, just under the bound unwritten")
        << many << DocumentSaver::SyncOnceUpToUnwritten << "unnamed" << true;
    QTest::newRow("two files, a gigabyte unwritten") << 2 << busy << "unnamed" << false;
    QTest::newRow("many files, a gigabyte unwritten") << many << busy << "unnamed" << false;
    // Each overwritten file ends a batch: every batch holds one new file.
    QTest::newRow("many files, every second with two names")
        << 2 * many + 8 << quiet << "every second with two names" << false;
    // Each takes its name right after its own sync.
    QTest::newRow("many files named from the start") << many << quiet << "named" << false;
}

void TestDocumentSaver::batchSyncChoice()
{
    QFETCH(int, count);
    QFETCH(qint64, unwritten);
    QFETCH(QString, files);
    QFETCH(bool, once);
    HooksRestored restored;
    injected = InjectedSyncs();
    static qint64 unwrittenNow;
    unwrittenNow = unwritten;
    PosixFile::calls().fsync = injectedFileSync;
    SaveHooks::syncFileSystem = injectedFileSystemSync;
    SaveHooks::fileSystemSyncReportsErrors = [](int) { return true; };
    SaveHooks::unwrittenBytes = []() { return unwrittenNow; };
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    if (files == QLatin1String("named"))
        SaveHooks::openUnnamed = noUnnamedFiles;
    else if (!makesUnnamedFiles(dir.path()))
        QSKIP("This file system makes no file without a name: each new file is synced and replaces its file by itself");
    QStringList names;
    QList<DocumentSaver::Document> documents = numberedFiles(dir.path(), count, &names);
    int overwritten = 0;
    if (files == QLatin1String("every second with two names")) {
        for (int i = 1; i < count; i += 2, ++overwritten) {
            const QByteArray second = native(dir.filePath(names.at(i) + QLatin1String(".second")));
            QCOMPARE(::link(native(dir.filePath(names.at(i))).constData(), second.constData()), 0);
        }
    }

    const DocumentSaver::Result result = DocumentSaver::save(documents);

    QVERIFY2(result.problem == DocumentSaver::NoProblem, describe(result).constData());
    for (int i = 0; i < count; ++i)
        QCOMPARE(readBytes(dir.filePath(names.at(i))), "+" + numbered(i));
    QCOMPARE(injected.fileSystems, once ? 1 : 0);
    // A file overwritten syncs its backup and itself.
    const int replaced = count - overwritten;
    QCOMPARE(injected.files, (once ? 0 : replaced) + 2 * overwritten);
}

// A batch's new files on two file systems: each file system that holds many
// of them is synced once, whatever the order they come in; the new files on
// one that holds few are synced one by one.
void TestDocumentSaver::syncChoicePerFileSystem_data()
{
    QTest::addColumn<int>("onDisk");
    QTest::addColumn<int>("onTmpfs");
    QTest::addColumn<bool>("interleaved");
    QTest::addColumn<int>("fileSystemSyncs");
    const int many = DocumentSaver::SyncOnceFromFiles;
    QTest::newRow("few on each, many in all") << many - 6 << many - 6 << false << 0;
    QTest::newRow("many on each") << many << many << false << 2;
    QTest::newRow("many on each, interleaved") << many << many << true << 2;
    QTest::newRow("many on one, few on the other, interleaved") << many << 4 << true << 1;
}

void TestDocumentSaver::syncChoicePerFileSystem()
{
    QFETCH(int, onDisk);
    QFETCH(int, onTmpfs);
    QFETCH(bool, interleaved);
    QFETCH(int, fileSystemSyncs);
    HooksRestored restored;
    TmpfsMount tmpfs(64 << 20);
    if (!tmpfs.mounted)
        QSKIP("No tmpfs can be mounted here");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    if (!makesUnnamedFiles(dir.path()) || !makesUnnamedFiles(tmpfs.path()))
        QSKIP("This file system makes no file without a name");
    injected = InjectedSyncs();
    PosixFile::calls().fsync = injectedFileSync;
    SaveHooks::syncFileSystem = injectedFileSystemSync;
    SaveHooks::fileSystemSyncReportsErrors = [](int) { return true; };
    SaveHooks::unwrittenBytes = []() { return qint64(0); };
    QStringList diskNames;
    QStringList tmpfsNames;
    const QList<DocumentSaver::Document> disk = numberedFiles(dir.path(), onDisk, &diskNames);
    const QList<DocumentSaver::Document> memory = numberedFiles(tmpfs.path(), onTmpfs, &tmpfsNames);
    QList<DocumentSaver::Document> documents;
    for (int i = 0; interleaved && i < qMax(onDisk, onTmpfs); ++i) {
        if (i < onDisk)
            documents << disk.at(i);
        if (i < onTmpfs)
            documents << memory.at(i);
    }
    if (!interleaved)
        documents = disk + memory;

    const DocumentSaver::Result result = DocumentSaver::save(documents);

    QVERIFY2(result.problem == DocumentSaver::NoProblem, describe(result).constData());
    for (int i = 0; i < onDisk; ++i)
        QCOMPARE(readBytes(dir.filePath(diskNames.at(i))), "+" + numbered(i));
    for (int i = 0; i < onTmpfs; ++i)
        QCOMPARE(readBytes(QDir(tmpfs.path()).filePath(tmpfsNames.at(i))), "+" + numbered(i));
    QCOMPARE(injected.fileSystems, fileSystemSyncs);
    const int fewOnTheirOwn = (onDisk < DocumentSaver::SyncOnceFromFiles ? onDisk : 0)
        + (onTmpfs < DocumentSaver::SyncOnceFromFiles ? onTmpfs : 0);
    QCOMPARE(injected.files, fewOnTheirOwn);
}

// The mount table writes a space or a backslash in a name as an escape.
void TestDocumentSaver::mountPointWithOddName()
{
    if (::geteuid() != 0)
        QSKIP("Mounting needs root");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString where = dir.filePath(QStringLiteral("odd name\\here"));
    QVERIFY(QDir().mkdir(where));
    if (::mount("none", native(where).constData(), "tmpfs", 0, "size=1m") != 0)
        QSKIP(qPrintable(QStringLiteral("No mount here: %1").arg(QString::fromLocal8Bit(std::strerror(errno)))));
    writeBytes(where + QLatin1String("/file.txt"), "body\n");
    const QByteArray found = mountPointOf(where + QLatin1String("/file.txt"));
    QCOMPARE(::umount2(native(where).constData(), MNT_DETACH), 0);
    QCOMPARE(QFile::decodeName(found), where);
}

// A file is named by the mount it was opened through, though its device
// number leads elsewhere: a bind mount of a folder has the device of the
// whole file system; a btrfs subvolume has a device the mount table does
// not list.
void TestDocumentSaver::mountPointOfMount_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("bind mount of a folder") << "bind";
    QTest::newRow("btrfs subvolume") << "btrfs";
}

void TestDocumentSaver::mountPointOfMount()
{
    QFETCH(QString, kind);
    if (::geteuid() != 0)
        QSKIP("Mounting needs root");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString where = dir.filePath(QStringLiteral("mounted"));
    QVERIFY(QDir().mkdir(where));
    QString file;
    if (kind == QLatin1String("bind")) {
        const QString inside = dir.filePath(QStringLiteral("inside"));
        QVERIFY(QDir().mkdir(inside));
        if (::mount(native(inside).constData(), native(where).constData(), nullptr, MS_BIND, nullptr) != 0)
            QSKIP(qPrintable(QStringLiteral("No mount here: %1").arg(QString::fromLocal8Bit(std::strerror(errno)))));
        file = where + QLatin1String("/file.txt");
        writeBytes(file, "body\n");
        QCOMPARE(statusOf(file).st_dev, statusOf(dir.path()).st_dev);
    } else {
        const QString image = dir.filePath(QStringLiteral("btrfs.img"));
        QFile imageFile(image);
        QVERIFY(imageFile.open(QIODevice::WriteOnly) && imageFile.resize(128 << 20));
        imageFile.close();
        if (!ranQuietly(QStringLiteral("mkfs.btrfs"), { QStringLiteral("-q"), image }))
            QSKIP("No mkfs.btrfs here (Debian's btrfs-progs)");
        if (!ranQuietly(QStringLiteral("mount"), { QStringLiteral("-o"), QStringLiteral("loop"), image, where }))
            QSKIP("No btrfs loop mount here");
        const QString subvolume = where + QLatin1String("/sub");
        const bool made = ranQuietly(QStringLiteral("btrfs"), { QStringLiteral("subvolume"), QStringLiteral("create"), subvolume });
        file = subvolume + QLatin1String("/file.txt");
        writeBytes(file, "body\n");
        if (!made) {
            QCOMPARE(::umount2(native(where).constData(), MNT_DETACH), 0);
            QFAIL("btrfs subvolume create failed");
        }
    }
    const QByteArray found = mountPointOf(file);
    QCOMPARE(::umount2(native(where).constData(), MNT_DETACH), 0);
    QCOMPARE(QFile::decodeName(found), where);
}

// Without a mount id, or with one not listed, the device names the mount:
// a mount of the whole file system before a bind mount of a folder in it.
void TestDocumentSaver::mountPointFromTable_data()
{
    QTest::addColumn<qint64>("mountId");
    QTest::addColumn<int>("deviceMajor");
    QTest::addColumn<int>("deviceMinor");
    QTest::addColumn<QByteArray>("found");
    QTest::newRow("by id, device not listed") << qint64(47) << 0 << 43 << QByteArray("/mnt/data");
    QTest::newRow("by id, a bind mount") << qint64(52) << 254 << 0 << QByteArray("/srv/shared");
    QTest::newRow("no id: the whole file system") << qint64(-1) << 254 << 0 << QByteArray("/");
    QTest::newRow("no id: only a bind mount") << qint64(-1) << 8 << 1 << QByteArray("/srv/other");
    QTest::newRow("id not listed: by device") << qint64(99) << 254 << 0 << QByteArray("/");
    QTest::newRow("neither listed") << qint64(99) << 8 << 2 << QByteArray();
}

void TestDocumentSaver::mountPointFromTable()
{
    QFETCH(qint64, mountId);
    QFETCH(int, deviceMajor);
    QFETCH(int, deviceMinor);
    QFETCH(QByteArray, found);
    const QByteArray table = "52 28 254:0 /home/shared /srv/shared rw,relatime - ext4 /dev/vda rw\n"
                             "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
                             "47 28 0:41 / /mnt/data rw,relatime - btrfs /dev/loop0 rw,subvolid=5,subvol=/\n"
                             "60 28 8:1 /exports /srv/other rw,relatime - xfs /dev/sda1 rw\n";
    QCOMPARE(FileSystem::mountPoint(table, mountId, makedev(deviceMajor, deviceMinor)), found);
}

// Killed once its batch is written and synced, before any rename: every
// original is whole and no new file is left, since none has a name yet.
void TestDocumentSaver::killBeforeRenamesLeavesNoNewFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    if (!makesUnnamedFiles(dir.path()))
        QSKIP("This file system makes no file without a name: each new file is synced and replaces its file by itself");
    QStringList names;
    QList<DocumentSaver::Document> documents = numberedFiles(dir.path(), 5, &names);

    ForkedChild child([&documents]() {
        SaveHooks::beforeReplacing = [](qsizetype) { ::raise(SIGKILL); };
        return describe(DocumentSaver::save(documents));
    });
    QVERIFY(child.started());
    child.wait();

    QVERIFY2(child.killedBy() == SIGKILL, child.ending().constData());
    QCOMPARE(entriesOf(dir.path()), names);
    for (int i = 0; i < 5; ++i)
        QCOMPARE(readBytes(dir.filePath(names.at(i))), numbered(i));
}

// A batch keeps its new files open: with few descriptors left, or a low
// limit that may be raised, every file is still saved, and the limit is as
// it was afterwards.
void TestDocumentSaver::fewDescriptors_data()
{
    QTest::addColumn<int>("held");
    QTest::addColumn<int>("spare");
    QTest::addColumn<bool>("raisable");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("failingOpen");
    QTest::newRow("20 spare, limit fixed") << 0 << 20 << false << 300 << 0;
    QTest::newRow("200 spare, limit fixed") << 0 << 200 << false << 600 << 0;
    QTest::newRow("20 spare, limit may be raised") << 0 << 20 << true << DocumentSaver::BatchFiles + 100 << 0;
    // The batch is sized by the descriptors left, not by the limit alone.
    QTest::newRow("300 held open, 200 spare, limit fixed") << 300 << 200 << false << 600 << 0;
    // Should a new file find none all the same, the batch so far is put in
    // place to free its descriptors, and the save goes on.
    QTest::newRow("third new file finds no descriptor") << 0 << 1000 << false << 5 << 3;
}

void TestDocumentSaver::fewDescriptors()
{
    QFETCH(int, held);
    QFETCH(int, spare);
    QFETCH(bool, raisable);
    QFETCH(int, count);
    QFETCH(int, failingOpen);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    if (failingOpen > 0 && !makesUnnamedFiles(dir.path()))
        QSKIP("This file system makes no file without a name");
    QStringList names;
    QList<DocumentSaver::Document> documents = numberedFiles(dir.path(), count, &names);

    ForkedChild child([&]() {
        for (int i = 0; i < held; ++i)
            ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        injectOpens();
        opens.failingCall = failingOpen;
        struct rlimit limit;
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = rlim_t(descriptorsOpen() + spare);
        if (!raisable)
            limit.rlim_max = limit.rlim_cur;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            return QByteArray("no limit set");
        QByteArray out = describe(DocumentSaver::save(documents));
        struct rlimit after;
        ::getrlimit(RLIMIT_NOFILE, &after);
        if (after.rlim_cur != limit.rlim_cur)
            out += " | limit left at " + QByteArray::number(quint64(after.rlim_cur));
        return out + " | out of descriptors " + QByteArray::number(opens.outOfDescriptors);
    });
    QVERIFY(child.started());
    child.wait();

    QVERIFY2(child.exitedNormally(), child.ending().constData());
    QCOMPARE(child.output(), QByteArray("saved ") + QByteArray::number(count) + ", problem 0, :  | out of descriptors "
                                 + QByteArray::number(failingOpen > 0 ? 1 : 0));
    for (int i = 0; i < count; ++i)
        QCOMPARE(readBytes(dir.filePath(names.at(i))), "+" + numbered(i));
    QCOMPARE(entriesOf(dir.path()), names);
}

// Under a low hard limit on descriptors the files kept free for other uses
// are a fraction of it, so batches still hold many files: few syncs.
void TestDocumentSaver::lowDescriptorLimitKeepsBatchesUseful()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    if (!makesUnnamedFiles(dir.path()))
        QSKIP("This file system makes no file without a name: each new file is synced and replaces its file by itself");
    QStringList names;
    const int count = 300;
    QList<DocumentSaver::Document> documents = numberedFiles(dir.path(), count, &names);

    ForkedChild child([&]() {
        if (descriptorsOpen() + 8 > 64)
            return QByteArray("too many descriptors open already");
        struct rlimit limit{ 64, 64 };
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            return QByteArray("no limit set");
        static int fileSystemSyncs;
        fileSystemSyncs = 0;
        SaveHooks::fileSystemSyncReportsErrors = [](int) { return true; };
        SaveHooks::unwrittenBytes = []() { return qint64(0); };
        SaveHooks::syncFileSystem = [](int descriptor) {
            ++fileSystemSyncs;
            return ::syncfs(descriptor);
        };
        const QByteArray out = describe(DocumentSaver::save(documents));
        return out + " | " + QByteArray::number(fileSystemSyncs) + " syncs";
    });
    QVERIFY(child.started());
    child.wait();

    QVERIFY2(child.exitedNormally(), child.ending().constData());
    const QList<QByteArray> parts = child.output().split('|');
    QCOMPARE(parts.first().trimmed(), QByteArray("saved 300, problem 0, :"));
    // Batches of at least twenty files.
    const int syncs = parts.last().trimmed().split(' ').first().toInt();
    QVERIFY2(syncs >= 1 && syncs <= count / 20, child.output().constData());
    for (int i = 0; i < count; ++i)
        QCOMPARE(readBytes(dir.filePath(names.at(i))), "+" + numbered(i));
    QCOMPARE(entriesOf(dir.path()), names);
}

// New files wait for their batch's sync beside the files they replace, so
// a batch is bounded in bytes as well: a file system with room for the old
// files and one batch of new ones, though not for every new one at once,
// takes a save of more than a batch.
void TestDocumentSaver::batchBytesBoundedOnSmallFileSystem()
{
    const int piece = 4 << 20;
    const int count = 24;
    const qint64 total = qint64(piece) * count;
    TmpfsMount tmpfs(total + DocumentSaver::BatchBytes + (16 << 20));
    if (!tmpfs.mounted)
        QSKIP("No tmpfs can be mounted here");
    QStringList names;
    QList<DocumentSaver::Document> documents;
    for (int i = 0; i < count; ++i) {
        names << QStringLiteral("piece%1.txt").arg(i, 2, 10, QLatin1Char('0'));
        const QString path = QDir(tmpfs.path()).filePath(names.last());
        writeBytes(path, lines(char('a' + i), piece));
        documents << loaded(path, QStringLiteral("+"));
    }
    struct statvfs room {};
    QCOMPARE(::statvfs(native(tmpfs.path()).constData(), &room), 0);
    const qint64 free = qint64(room.f_bavail) * qint64(room.f_frsize);
    QVERIFY2(free < total + count, "every new file would fit at once");
    QVERIFY2(free > DocumentSaver::BatchBytes + piece, "no batch would fit");

    const DocumentSaver::Result result = DocumentSaver::save(documents);

    QVERIFY2(result.problem == DocumentSaver::NoProblem, describe(result).constData());
    for (int i = 0; i < count; ++i)
        QVERIFY2(readBytes(QDir(tmpfs.path()).filePath(names.at(i))) == "+" + lines(char('a' + i), piece),
                 qPrintable(names.at(i)));
    QCOMPARE(entriesOf(tmpfs.path()), names);
}

// A name near the file system's limit of 255 bytes saves like any other,
// whether its new file is named only just before it replaces the old one
// or from the start.
void TestDocumentSaver::longNames_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("unnamed");
    for (int length : { 240, 241, 255 }) {
        for (bool unnamed : { true, false }) {
            const QByteArray row = QByteArray::number(length) + " bytes, "
                + (unnamed ? "named just before replacing" : "named from the start");
            QTest::newRow(row.constData()) << length << unnamed;
        }
    }
}

void TestDocumentSaver::longNames()
{
    QFETCH(int, length);
    QFETCH(bool, unnamed);
    HooksRestored restored;
    if (!unnamed)
        SaveHooks::openUnnamed = noUnnamedFiles;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Two-byte characters too, which a shortened name must not split.
    const QString name = QString(50, QChar(0xE9)) + QString(length - 104, u'n') + QStringLiteral(".txt");
    QCOMPARE(QFile::encodeName(name).size(), length);
    const QString path = dir.filePath(name);
    writeBytes(path, "old\n");
    QList<DocumentSaver::Document> documents{ loaded(path, QStringLiteral("new\n")) };
    const ino_t inode = statusOf(path).st_ino;

    const DocumentSaver::Result result = DocumentSaver::save(documents);

    QVERIFY2(result.problem == DocumentSaver::NoProblem, describe(result).constData());
    QCOMPARE(readBytes(path), QByteArray("new\nold\n"));
    QVERIFY(statusOf(path).st_ino != inode);
    QCOMPARE(entriesOf(dir.path()), QStringList{ name });
}

// A name shortened to fit beside its file keeps as much of the name as
// fits and never splits a character, however many bytes it has.
void TestDocumentSaver::shortenedNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("suffix");
    QTest::newRow("127 two-byte characters, new file")
        << QString(127, QChar(0xE9)) << QByteArray(".ulvenor-new-XXXXXX");
    QTest::newRow("85 three-byte characters, backup")
        << QString(85, QChar(0x20AC)) << Overwrite::backupSuffix();
    QString fourBytes;
    for (int i = 0; i < 63; ++i)
        fourBytes += QString::fromUcs4(U"\U0001F600", 1);
    QTest::newRow("63 four-byte characters, backup") << fourBytes << Overwrite::backupSuffix();
}

void TestDocumentSaver::shortenedNames()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, suffix);
    const QByteArray bytes = name.toUtf8();
    QVERIFY(bytes.size() + suffix.size() > SiblingName::MaxName);

    const QByteArray shortened = SiblingName::of(bytes, suffix);

    QVERIFY2(shortened.size() <= SiblingName::MaxName, shortened.constData());
    // Less than one character short of the limit.
    QVERIFY2(shortened.size() > SiblingName::MaxName - 4, shortened.constData());
    QVERIFY(shortened.startsWith(bytes.left(100)));
    QVERIFY(shortened.endsWith(suffix));
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString decoded = decoder.decode(shortened);
    QVERIFY2(!decoder.hasError(), shortened.constData());
    QVERIFY(!decoded.contains(QChar::ReplacementCharacter));
}

// A file mounted over its name cannot be replaced by a rename: it is
// overwritten, and the file underneath stays as it was. A file mounted over
// the name after the load is another file, which is not written.
void TestDocumentSaver::fileMountedOverItsNameOverwritten_data()
{
    QTest::addColumn<bool>("mountedAfterLoad");
    QTest::newRow("mounted over before the load") << false;
    // Another file with the very bytes loaded: only which file it is tells.
    QTest::newRow("mounted over after the load") << true;
}

void TestDocumentSaver::fileMountedOverItsNameOverwritten()
{
    QFETCH(bool, mountedAfterLoad);
    if (::geteuid() != 0)
        QSKIP("Mounting needs root");
    QTemporaryDir dir;
    QTemporaryDir elsewhere;
    QVERIFY(dir.isValid() && elsewhere.isValid());
    const QString path = dir.filePath(QStringLiteral("mounted.txt"));
    const QString source = elsewhere.filePath(QStringLiteral("source.txt"));
    const QByteArray shown = mountedAfterLoad ? "underneath\n" : "shown\n";
    writeBytes(path, "underneath\n");
    writeBytes(source, shown);
    QList<DocumentSaver::Document> documents;
    if (mountedAfterLoad)
        documents << loaded(path, QStringLiteral("new\n"));
    if (::mount(native(source).constData(), native(path).constData(), nullptr, MS_BIND, nullptr) != 0)
        QSKIP(qPrintable(QStringLiteral("No bind mount here: %1").arg(QString::fromLocal8Bit(std::strerror(errno)))));
    struct Unmount
    {
        QByteArray path;
        ~Unmount() { ::umount2(path.constData(), MNT_DETACH); }
    } unmount{ native(path) };
    if (!mountedAfterLoad)
        documents << loaded(path, QStringLiteral("new\n"));

    const DocumentSaver::Result result = DocumentSaver::save(documents);

    const QByteArray written = mountedAfterLoad ? shown : "new\n" + shown;
    if (mountedAfterLoad)
        QCOMPARE(result.problem, DocumentSaver::Changed);
    else
        QVERIFY2(result.problem == DocumentSaver::NoProblem, describe(result).constData());
    QCOMPARE(readBytes(path), written);
    QCOMPARE(readBytes(source), written);
    QCOMPARE(entriesOf(dir.path()), QStringList{ "mounted.txt" });
    QCOMPARE(entriesOf(elsewhere.path()), QStringList{ "source.txt" });
    QCOMPARE(::umount2(native(path).constData(), 0), 0);
    QCOMPARE(readBytes(path), QByteArray("underneath\n"));
}

QTEST_GUILESS_MAIN(TestDocumentSaver)
#include "tst_documentsaver.moc"
