#include "documentfile.h"
#include "documentsaver.h"
#include "fileattributes.h"
#include "forkedchild.h"
#include "overwrite.h"
#include "posixfile.h"
#include "savehooks.h"
#include "savetarget.h"
#include "siblingname.h"
#include "filetesting.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using TestSupport::readBytes;
using TestSupport::writeBytes;
using namespace FileTesting;

namespace {

// A file found as a save finds it: open for reading, with what it holds.
SaveTarget targetOf(const QString &path)
{
    SaveTarget target;
    target.path = native(path);
    if (!target.file.open(target.path, O_RDONLY) || !target.file.status(&target.status)
        || !target.file.readAll(&target.bytes, target.status.st_size))
        qWarning("cannot read %ls", qUtf16Printable(path));
    return target;
}

// Overwrites a file as a save does; "written" or the reason it was not.
QByteArray overwriteFile(const QString &path, const QByteArray &bytes)
{
    const SaveTarget target = targetOf(path);
    QString reason;
    switch (Overwrite::write(target, bytes, &reason)) {
    case Overwrite::Written:
        return "written";
    case Overwrite::Changed:
        return "changed: " + reason.toUtf8();
    case Overwrite::WrittenWithError:
        return "written, then: " + reason.toUtf8();
    case Overwrite::Failed:
        break;
    }
    return reason.toUtf8();
}

const QByteArray OldTool = "#!/bin/sh\necho old\n";

// A script holding OldTool, with the owner, group and mode given.
bool writeTool(const QString &path, uid_t owner, gid_t group, int mode)
{
    writeBytes(path, OldTool);
    return ::chown(native(path).constData(), owner, group) == 0
        && ::chmod(native(path).constData(), mode_t(mode)) == 0;
}

// Saves documents as the window does; "saved" or why not.
QByteArray saveOutcome(QList<DocumentSaver::Document> &documents)
{
    const DocumentSaver::Result result = DocumentSaver::save(documents);
    return result.problem == DocumentSaver::NoProblem ? QByteArray("saved")
                                                      : "not saved: " + result.reason.toUtf8();
}

// The failures injected into the system calls behind PosixFile, each about
// the one file whose inode is given.
ino_t injectedInode = 0;
int syncFailuresLeft = 0;
int emptyWrites = 0;
bool syncFailed = false;
int lostWritesLeft = 0;

bool isInjected(int descriptor)
{
    struct stat status;
    return ::fstat(descriptor, &status) == 0 && status.st_ino == injectedInode;
}

int failingSync(int descriptor)
{
    if (isInjected(descriptor) && syncFailuresLeft > 0) {
        --syncFailuresLeft;
        syncFailed = true;
        errno = EIO;
        return -1;
    }
    return ::fsync(descriptor);
}

// Once a sync of the file failed, a write to it that says it took every
// byte and took none, as a failing disk may.
ssize_t losingPwrite(int descriptor, const void *data, size_t size, off_t offset)
{
    if (syncFailed && lostWritesLeft > 0 && isInjected(descriptor)) {
        --lostWritesLeft;
        return ssize_t(size);
    }
    return ::pwrite(descriptor, data, size, offset);
}

// What a sync is about: "folder", the injected "file", or another file,
// which in an overwrite is its "backup".
QByteArray syncedKind(int descriptor)
{
    struct stat status;
    if (::fstat(descriptor, &status) != 0)
        return QByteArray();
    if (S_ISDIR(status.st_mode))
        return "folder";
    return status.st_ino == injectedInode ? "file" : "backup";
}

// The sync of that kind fails with an I/O error.
QByteArray failingKind;

int failingKindSync(int descriptor)
{
    if (syncedKind(descriptor) == failingKind) {
        errno = EIO;
        return -1;
    }
    return ::fsync(descriptor);
}

// Another program changes the injected file while the backup is synced:
// renames renamedFrom over it or, with no such file, appends to it in place.
QByteArray changedPath;
QByteArray renamedFrom;
const QByteArray Appended("appended elsewhere\n");

int syncChangingFile(int descriptor)
{
    if (!changedPath.isEmpty() && syncedKind(descriptor) == "backup") {
        if (!renamedFrom.isEmpty()) {
            ::rename(renamedFrom.constData(), changedPath.constData());
        } else {
            const int file = ::open(changedPath.constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (file >= 0 && ::write(file, Appended.constData(), size_t(Appended.size())) != Appended.size())
                qWarning("cannot append to %s", changedPath.constData());
            ::close(file);
        }
        changedPath.clear();
    }
    return ::fsync(descriptor);
}

// A group the test's ordinary user may be put in besides its own.
const gid_t OtherGroup = 12346;

int noUnnamedFiles(const char *)
{
    errno = EOPNOTSUPP;
    return -1;
}

// A flag change the kernel refuses, as it refuses one to a user without
// the privilege that flag needs.
int refusedFlags(int, const int *)
{
    errno = EPERM;
    return -1;
}

int failingClose(int descriptor)
{
    const bool injected = isInjected(descriptor);
    if (::close(descriptor) != 0)
        return -1;
    if (!injected)
        return 0;
    errno = EIO;
    return -1;
}

// Mode changes of the injected file that go through before the ones that
// leave out its set-group-ID bit, as the kernel does for a caller outside
// the file's group.
int fullModeChanges = 0;

int modeChangeLeavingOutGroupBit(int descriptor, mode_t mode)
{
    if (isInjected(descriptor) && fullModeChanges-- <= 0)
        mode &= ~mode_t(S_ISGID);
    return ::fchmod(descriptor, mode);
}

// A write that takes nothing; should it be asked again and again, it ends
// with another error at last, so that the test sees the difference.
ssize_t takeNothing()
{
    if (++emptyWrites > 100) {
        errno = ENOTRECOVERABLE;
        return -1;
    }
    return 0;
}

ssize_t writeNothing(int, const void *, size_t)
{
    return takeNothing();
}

ssize_t pwriteNothing(int, const void *, size_t, off_t)
{
    return takeNothing();
}

ino_t inodeOf(const QString &path)
{
    struct stat status {};
    ::stat(native(path).constData(), &status);
    return status.st_ino;
}

mode_t modeOf(const QString &path)
{
    struct stat status {};
    ::stat(native(path).constData(), &status);
    return status.st_mode & 07777;
}

// A file capability as the kernel stores it: revision 2, then permitted
// and inheritable sets, low and high words; here the right to bind low
// ports.
QByteArray capability()
{
    const quint32 words[5] = { 0x02000000, 1u << 10, 0, 0, 0 };
    return QByteArray(reinterpret_cast<const char *>(words), sizeof words);
}

QByteArray capabilityOf(const QString &path)
{
    char value[64];
    const ssize_t size = ::getxattr(native(path).constData(), "security.capability", value, sizeof value);
    return size < 0 ? QByteArray() : QByteArray(value, int(size));
}

// The chattr flags of a file; -1 where the file system has none.
int flagsOf(const QString &path)
{
    const int descriptor = ::open(native(path).constData(), O_RDONLY | O_CLOEXEC);
    int flags = -1;
    if (descriptor < 0 || ::ioctl(descriptor, FS_IOC_GETFLAGS, &flags) != 0)
        flags = -1;
    ::close(descriptor);
    return flags;
}

bool setFlags(const QString &path, int flags)
{
    const int descriptor = ::open(native(path).constData(), O_RDONLY | O_CLOEXEC);
    const bool set = descriptor >= 0 && ::ioctl(descriptor, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(descriptor);
    return set;
}

// The flags of the first file written through PosixFile, as they were when
// its first bytes went in; -1 where it had none to read.
bool firstWriteSeen = false;
int flagsAtFirstWrite = -1;

ssize_t flagRecordingWrite(int descriptor, const void *bytes, size_t count)
{
    if (!firstWriteSeen) {
        firstWriteSeen = true;
        if (::ioctl(descriptor, FS_IOC_GETFLAGS, &flagsAtFirstWrite) != 0)
            flagsAtFirstWrite = -1;
    }
    return ::write(descriptor, bytes, count);
}

// A small btrfs file system on a loop device, for as long as the object
// lives; mounted stays false where this machine cannot make one.
class BtrfsMount
{
public:
    BtrfsMount()
    {
        if (::geteuid() != 0 || !image.isValid())
            return;
        const QString file = image.filePath(QStringLiteral("disk.img"));
        const QString where = image.filePath(QStringLiteral("mount"));
        if (!QFile(file).open(QIODevice::WriteOnly) || ::truncate(native(file).constData(), 128 << 20) != 0
            || !QDir().mkdir(where) || !run("mkfs.btrfs", { QStringLiteral("-q"), file })
            || !run("mount", { QStringLiteral("-o"), QStringLiteral("loop"), file, where }))
            return;
        mounted = true;
        path = where;
    }
    ~BtrfsMount()
    {
        if (mounted)
            ::umount2(native(path).constData(), MNT_DETACH);
    }
    BtrfsMount(const BtrfsMount &) = delete;
    BtrfsMount &operator=(const BtrfsMount &) = delete;

    bool mounted = false;
    QString path;

private:
    static bool run(const char *program, const QStringList &arguments)
    {
        QProcess process;
        process.start(QString::fromLatin1(program), arguments);
        return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit
            && process.exitCode() == 0;
    }

    QTemporaryDir image;
};

} // namespace

class TestOverwrite : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void written_data();
    void written();
    void failedSyncLeavesFileWhole_data();
    void failedSyncLeavesFileWhole();
    void backupSyncFailureTouchesNothing_data();
    void backupSyncFailureTouchesNothing();
    void fileChangedDuringBackupNotWritten_data();
    void fileChangedDuringBackupNotWritten();
    void earlierBackupNotOverwritten_data();
    void earlierBackupNotOverwritten();
    void backupInDataFolderNamesItsFile_data();
    void backupInDataFolderNamesItsFile();
    void existingBackupsFolderMadePrivate_data();
    void existingBackupsFolderMadePrivate();
    void killWhileBackingUpLeavesNoBackup();
    void failedCloseSaysFileIsNew();
    void writeTakingNothingFails_data();
    void writeTakingNothingFails();
    void privilegesKept_data();
    void privilegesKept();
    void inodeFlagsKeptOnReplacement_data();
    void inodeFlagsKeptOnReplacement();
    void inodeFlagsGivenBeforeContent_data();
    void inodeFlagsGivenBeforeContent();
    void modeKeptOnReplacement_data();
    void modeKeptOnReplacement();
    void ownerKeptOnReplacement_data();
    void ownerKeptOnReplacement();
    void restoreWithoutPrivilegesKeepsBackup_data();
    void restoreWithoutPrivilegesKeepsBackup();

private:
    decltype(SaveHooks::openUnnamed) systemOpenUnnamed = nullptr;
};

void TestOverwrite::initTestCase()
{
    systemOpenUnnamed = SaveHooks::openUnnamed;
}

void TestOverwrite::cleanup()
{
    PosixFile::calls() = PosixFile::systemCalls();
    FileAttributes::calls() = FileAttributes::systemCalls();
    SaveHooks::openUnnamed = systemOpenUnnamed;
    injectedInode = 0;
    syncFailuresLeft = 0;
    emptyWrites = 0;
    fullModeChanges = 0;
    firstWriteSeen = false;
    flagsAtFirstWrite = -1;
    syncFailed = false;
    lostWritesLeft = 0;
    failingKind.clear();
    changedPath.clear();
    renamedFrom.clear();
}

// Names up to the file system's limit save like any other: the backup's
// name is made to fit.
void TestOverwrite::written_data()
{
    QTest::addColumn<int>("nameLength");
    QTest::newRow("short name") << 10;
    QTest::newRow("241-byte name") << 241;
    QTest::newRow("255-byte name") << 255;
}

void TestOverwrite::written()
{
    QFETCH(int, nameLength);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString name = QString(nameLength - 4, QLatin1Char('n')) + QLatin1String(".txt");
    const QString path = dir.filePath(name);
    writeBytes(path, "old\n");

    QCOMPARE(overwriteFile(path, "new\nold\n"), QByteArray("written"));
    QCOMPARE(readBytes(path), QByteArray("new\nold\n"));
    QCOMPARE(entriesOf(dir.path()), QStringList{ name });
}

// A sync that reports an I/O error after the new bytes went in: the whole
// old content is put back and the backup goes only once the file reads back
// equal to it; where even that cannot be synced, the backup stays, named.
void TestOverwrite::failedSyncLeavesFileWhole_data()
{
    QTest::addColumn<int>("oldSize");
    QTest::addColumn<int>("newSize");
    QTest::addColumn<int>("failures");
    QTest::addColumn<int>("nameLength");
    QTest::addColumn<bool>("restoreLost");
    QTest::addColumn<bool>("backupKept");
    QTest::newRow("shorter new content") << 50000 << 3000 << 1 << 10 << false << false;
    QTest::newRow("longer new content") << 3000 << 50000 << 1 << 10 << false << false;
    QTest::newRow("restore not synced either") << 50000 << 3000 << 1000 << 10 << false << true;
    QTest::newRow("restore not synced, 250-byte name") << 50000 << 3000 << 1000 << 250 << false << true;
    // The restore is synced, yet the file does not read back as the backup.
    QTest::newRow("restore's write lost") << 50000 << 3000 << 1 << 10 << true << true;
}

void TestOverwrite::failedSyncLeavesFileWhole()
{
    QFETCH(int, oldSize);
    QFETCH(int, newSize);
    QFETCH(int, failures);
    QFETCH(int, nameLength);
    QFETCH(bool, restoreLost);
    QFETCH(bool, backupKept);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString name = QString(nameLength - 4, QLatin1Char('n')) + QLatin1String(".txt");
    const QString path = dir.filePath(name);
    const QByteArray old = lines('o', oldSize);
    writeBytes(path, old);
    injectedInode = inodeOf(path);
    syncFailuresLeft = failures;
    lostWritesLeft = restoreLost ? 1 : 0;
    PosixFile::calls().fsync = failingSync;
    PosixFile::calls().pwrite = losingPwrite;

    const QByteArray outcome = overwriteFile(path, lines('N', newSize));

    QCOMPARE(readBytes(path) == old, !restoreLost);
    const QString backup =
        QFile::decodeName(SiblingName::beside(native(path), Overwrite::backupSuffix()));
    if (backupKept) {
        QCOMPARE(outcome, "Input/output error; the previous content is kept in " + native(backup));
        QCOMPARE(readBytes(backup), old);
        QCOMPARE(entriesOf(dir.path()), QStringList({ name, QFileInfo(backup).fileName() }));
    } else {
        QCOMPARE(outcome, QByteArray("Input/output error"));
        QCOMPARE(entriesOf(dir.path()), QStringList{ name });
    }
}

// A backup takes its name only once it is synced, and counts as made only
// once its folder is: should either sync fail, the file is not touched and
// no backup, whole or not, is left.
void TestOverwrite::backupSyncFailureTouchesNothing_data()
{
    QTest::addColumn<QByteArray>("failing");
    QTest::addColumn<bool>("unnamed");
    QTest::newRow("backup's sync, made unnamed") << QByteArray("backup") << true;
    QTest::newRow("backup's sync, named from the start") << QByteArray("backup") << false;
    QTest::newRow("folder's sync, made unnamed") << QByteArray("folder") << true;
    QTest::newRow("folder's sync, named from the start") << QByteArray("folder") << false;
}

void TestOverwrite::backupSyncFailureTouchesNothing()
{
    QFETCH(QByteArray, failing);
    QFETCH(bool, unnamed);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("notes.txt"));
    writeBytes(path, "old\n");
    injectedInode = inodeOf(path);
    failingKind = failing;
    PosixFile::calls().fsync = failingKindSync;
    if (!unnamed)
        SaveHooks::openUnnamed = noUnnamedFiles;

    const QByteArray outcome = overwriteFile(path, "new\nold\n");

    QCOMPARE(outcome, QByteArray("no backup copy could be made (Input/output error)"));
    QCOMPARE(readBytes(path), QByteArray("old\n"));
    QCOMPARE(inodeOf(path), injectedInode);
    QCOMPARE(entriesOf(dir.path()), QStringList{ "notes.txt" });
}

// Another program changes the target while its backup is made: puts
// another file in its place, or appends to it where it is. Either way the
// file is no longer the one checked, and is not written; the backup goes.
void TestOverwrite::fileChangedDuringBackupNotWritten_data()
{
    QTest::addColumn<bool>("renamedOver");
    QTest::newRow("another file renamed over it") << true;
    QTest::newRow("appended to in place") << false;
}

void TestOverwrite::fileChangedDuringBackupNotWritten()
{
    QFETCH(bool, renamedOver);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("notes.txt"));
    const QString other = dir.filePath(QStringLiteral("other.txt"));
    writeBytes(path, "old\n");
    if (renamedOver) {
        writeBytes(other, "other\n");
        renamedFrom = native(other);
    }
    injectedInode = inodeOf(path);
    changedPath = native(path);
    PosixFile::calls().fsync = syncChangingFile;

    const QByteArray outcome = overwriteFile(path, "new\nold\n");

    QVERIFY2(outcome.startsWith("changed: "), outcome.constData());
    QVERIFY(changedPath.isEmpty());
    QCOMPARE(readBytes(path), renamedOver ? QByteArray("other\n") : "old\n" + Appended);
    QCOMPARE(inodeOf(path) != injectedInode, renamedOver);
    QCOMPARE(entriesOf(dir.path()), QStringList{ "notes.txt" });
}

// A backup left by an earlier failure may be the only copy of something:
// the next one takes the next free name, whether it was made unnamed or
// under a temporary name.
void TestOverwrite::earlierBackupNotOverwritten_data()
{
    QTest::addColumn<bool>("unnamed");
    QTest::newRow("backup made unnamed") << true;
    QTest::newRow("backup named from the start") << false;
}

namespace {
// What the descriptors synced besides the injected file's were called, as
// /proc names them: a file without a name shows as "... (deleted)".
QByteArrayList otherSyncedAs;

int recordingFailingSync(int descriptor)
{
    if (!isInjected(descriptor)) {
        char name[4096];
        const QByteArray entry = "/proc/self/fd/" + QByteArray::number(descriptor);
        const ssize_t size = ::readlink(entry.constData(), name, sizeof name);
        otherSyncedAs << QByteArray(name, int(qMax<ssize_t>(size, 0)));
    }
    return failingSync(descriptor);
}
} // namespace

void TestOverwrite::earlierBackupNotOverwritten()
{
    QFETCH(bool, unnamed);
    if (!unnamed)
        SaveHooks::openUnnamed = noUnnamedFiles;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    if (unnamed && !makesUnnamedFiles(dir.path()))
        QSKIP("This file system makes no file without a name");
    const QString path = dir.filePath(QStringLiteral("notes.txt"));
    const QString earlier = path + QFile::decodeName(Overwrite::backupSuffix());
    writeBytes(path, "old\n");
    writeBytes(earlier, "earlier\n");
    injectedInode = inodeOf(path);
    syncFailuresLeft = 1000;
    otherSyncedAs.clear();
    PosixFile::calls().fsync = recordingFailingSync;

    const QByteArray outcome = overwriteFile(path, "new\n");

    // The backup is synced first, under the name it was written under.
    QVERIFY(!otherSyncedAs.isEmpty());
    const QByteArray backupWrittenAs = otherSyncedAs.first();
    QVERIFY2(unnamed ? backupWrittenAs.endsWith(" (deleted)")
                     : backupWrittenAs.contains("/notes.txt.ulvenor-unfinished-"),
             backupWrittenAs.constData());
    QCOMPARE(outcome, "Input/output error; the previous content is kept in " + native(earlier) + "-2");
    QCOMPARE(readBytes(path), QByteArray("old\n"));
    QCOMPARE(readBytes(earlier), QByteArray("earlier\n"));
    QCOMPARE(readBytes(earlier + QLatin1String("-2")), QByteArray("old\n"));
    QCOMPARE(entriesOf(dir.path()),
             QStringList({ "notes.txt", "notes.txt.ulvenor-backup", "notes.txt.ulvenor-backup-2" }));
}

// A backup made in the data folder, for a file whose folder takes no new
// file, carries the file's whole path in its name.
void TestOverwrite::backupInDataFolderNamesItsFile_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("encodedName");
    QTest::newRow("percent sign") << QStringLiteral("100%.txt") << QStringLiteral("100%25.txt");
    const QString longName = QString(240, QLatin1Char('n')) + QLatin1String(".txt");
    QTest::newRow("long path") << longName << longName;
}

void TestOverwrite::backupInDataFolderNamesItsFile()
{
    QFETCH(QString, name);
    QFETCH(QString, encodedName);
    if (::geteuid() != 0)
        QSKIP("Becoming an ordinary user needs root");
    QTemporaryDir dir;
    QTemporaryDir data;
    QVERIFY(dir.isValid() && data.isValid());
    QCOMPARE(::chown(native(data.path()).constData(), User, Group), 0);
    const QString path = dir.filePath(name);
    writeBytes(path, "old\n");
    QCOMPARE(::chmod(native(path).constData(), 0666), 0);
    QCOMPARE(::chmod(native(dir.path()).constData(), 0555), 0);
    injectedInode = inodeOf(path);
    syncFailuresLeft = 1000;
    PosixFile::calls().fsync = failingSync;

    ForkedChild child([&]() {
        qputenv("XDG_DATA_HOME", native(data.path()));
        if (!becomeUser())
            return QByteArray("cannot become an ordinary user");
        return overwriteFile(path, "new\n");
    });
    QVERIFY(child.started());
    child.wait();
    QVERIFY2(child.exitedNormally(), child.ending().constData());
    QCOMPARE(::chmod(native(dir.path()).constData(), 0755), 0);

    const QByteArray encoded = native(dir.path()).replace("/", "%2F") + "%2F" + native(encodedName);
    const QString backups = QDir(data.path()).filePath(QStringLiteral("Tessarune/Ulvenor/backups"));
    const QByteArray backup =
        native(backups) + '/' + SiblingName::of(encoded, Overwrite::backupSuffix());
    QCOMPARE(child.output(), "Input/output error; the previous content is kept in " + backup);
    QCOMPARE(readBytes(QFile::decodeName(backup)), QByteArray("old\n"));
    QCOMPARE(readBytes(path), QByteArray("old\n"));
    QCOMPARE(entriesOf(backups).size(), 1);
}

namespace {
// Unnamed opens as the system does them, but for one folder that refuses
// new files.
QByteArray refusingFolder;
int (*systemOpen)(const char *) = nullptr;

int openRefusingOneFolder(const char *folder)
{
    if (folder == refusingFolder) {
        errno = EACCES;
        return -1;
    }
    return systemOpen(folder);
}
} // namespace

// A backups folder left open to others by an earlier version is made its
// owner's alone once a backup goes there; the folders above it, and a
// folder of another user's, stay as they are.
void TestOverwrite::existingBackupsFolderMadePrivate_data()
{
    QTest::addColumn<bool>("asOwner");
    QTest::addColumn<int>("backupsMode");
    QTest::newRow("the user's own folder") << true << 0700;
    QTest::newRow("another user's folder") << false << 0755;
}

void TestOverwrite::existingBackupsFolderMadePrivate()
{
    QFETCH(bool, asOwner);
    QFETCH(int, backupsMode);
    if (::geteuid() != 0)
        QSKIP("Becoming an ordinary user needs root");
    QTemporaryDir dir;
    QTemporaryDir data;
    QVERIFY(dir.isValid() && data.isValid());
    QCOMPARE(::chmod(native(dir.path()).constData(), 0755), 0);
    const QString path = dir.filePath(QStringLiteral("notes.txt"));
    writeBytes(path, "old\n");
    QCOMPARE(::chown(native(path).constData(), User, Group), 0);
    QCOMPARE(::chmod(native(path).constData(), 0644), 0);
    const QStringList folders{ data.path(), data.filePath(QStringLiteral("Tessarune")),
                               data.filePath(QStringLiteral("Tessarune/Ulvenor")),
                               data.filePath(QStringLiteral("Tessarune/Ulvenor/backups")) };
    for (const QString &folder : folders) {
        QVERIFY(QDir().mkpath(folder));
        QCOMPARE(::chown(native(folder).constData(), User, Group), 0);
        QCOMPARE(::chmod(native(folder).constData(), 0755), 0);
    }

    ForkedChild child([&]() {
        qputenv("XDG_DATA_HOME", native(data.path()));
        if (asOwner && !becomeUser())
            return QByteArray("cannot become an ordinary user");
        refusingFolder = native(dir.path());
        systemOpen = SaveHooks::openUnnamed;
        SaveHooks::openUnnamed = openRefusingOneFolder;
        return overwriteFile(path, "new\n");
    });
    QVERIFY(child.started());
    child.wait();
    QVERIFY2(child.exitedNormally(), child.ending().constData());

    QCOMPARE(child.output(), QByteArray("written"));
    QCOMPARE(readBytes(path), QByteArray("new\n"));
    QCOMPARE(entriesOf(folders.last()), QStringList());
    QCOMPARE(modeOf(folders.last()), mode_t(backupsMode));
    for (const QString &above : folders.mid(0, 3))
        QCOMPARE(modeOf(above), mode_t(0755));
}

// Killed while the backup is written: nothing is left under a backup's
// name, so a file named as a backup is always whole.
void TestOverwrite::killWhileBackingUpLeavesNoBackup()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("notes.txt"));
    const QByteArray old = lines('o', 300000);
    writeBytes(path, old);

    ForkedChild child([&]() {
        FileSizeLimit sizeLimit(150000, SIG_DFL);
        if (!sizeLimit.set)
            return QByteArray("no limit set");
        return overwriteFile(path, "new\n" + old);
    });
    QVERIFY(child.started());
    child.wait();

    QVERIFY2(child.killedBy() == SIGXFSZ, child.ending().constData());
    QCOMPARE(readBytes(path), old);
    for (const QString &entry : entriesOf(dir.path()))
        QVERIFY2(!entry.contains(QFile::decodeName(Overwrite::backupSuffix())), qPrintable(entry));
}

// The new content went in and was synced, then closing reported an error:
// the message says what the file holds.
void TestOverwrite::failedCloseSaysFileIsNew()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("notes.txt"));
    writeBytes(path, "old\n");
    injectedInode = inodeOf(path);
    PosixFile::calls().close = failingClose;

    const QByteArray outcome = overwriteFile(path, "new\nold\n");

    QCOMPARE(outcome, QByteArray("written, then: Input/output error on closing the file, after its "
                                 "new content was written"));
    QCOMPARE(readBytes(path), QByteArray("new\nold\n"));
    QCOMPARE(entriesOf(dir.path()), QStringList{ "notes.txt" });
}

// A write that takes nothing and gives no error is a failure, not a reason
// to ask again for ever.
void TestOverwrite::writeTakingNothingFails_data()
{
    QTest::addColumn<bool>("atOffset");
    QTest::newRow("write") << false;
    QTest::newRow("write at an offset") << true;
}

void TestOverwrite::writeTakingNothingFails()
{
    QFETCH(bool, atOffset);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    PosixFile file;
    QVERIFY(file.open(native(dir.filePath(QStringLiteral("notes.txt"))), O_WRONLY | O_CREAT));
    PosixFile::calls().write = writeNothing;
    PosixFile::calls().pwrite = pwriteNothing;

    qint64 written = -1;
    const bool wrote = atOffset ? file.writeAllAt("new\n", 4, 0, &written) : file.writeAll("new\n", 4);
    const int error = errno;

    QVERIFY(!wrote);
    QCOMPARE(error, EIO);
    QCOMPARE(emptyWrites, 1);
    if (atOffset)
        QCOMPARE(written, qint64(0));
}

// Writing makes the kernel drop set-ID bits and capabilities; they are put
// back. A file whose bits the user may not put back is not touched.
void TestOverwrite::privilegesKept_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("withCapability");
    QTest::addColumn<bool>("asUser");
    QTest::addColumn<bool>("userOwnsFile");
    QTest::addColumn<QByteArray>("outcome");
    const QByteArray written("written");
    const QByteArray refused("Operation not permitted");
    QTest::newRow("set-user-ID, ordinary user") << 04755 << false << true << true << written;
    QTest::newRow("set-group-ID, ordinary user") << 02755 << false << true << true << written;
    QTest::newRow("both, ordinary user") << 06750 << false << true << true << written;
    QTest::newRow("capability, root") << 0755 << true << false << false << written;
    QTest::newRow("capability and set-user-ID, root") << 04755 << true << false << false << written;
    QTest::newRow("capability the user may not set") << 0755 << true << true << true << refused;
    QTest::newRow("set-user-ID, group may write, not owner")
        << 04775 << false << true << false << refused;
}

void TestOverwrite::privilegesKept()
{
    QFETCH(int, mode);
    QFETCH(bool, withCapability);
    QFETCH(bool, asUser);
    QFETCH(bool, userOwnsFile);
    QFETCH(QByteArray, outcome);
    if (::geteuid() != 0)
        QSKIP("Setting capabilities and becoming an ordinary user need root");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("tool.sh"));
    const QString otherName = dir.filePath(QStringLiteral("other name.sh"));
    const QByteArray old = "#!/bin/sh\necho old\n";
    writeBytes(path, old);
    QCOMPARE(::link(native(path).constData(), native(otherName).constData()), 0);
    if (asUser) {
        QCOMPARE(::chown(native(dir.path()).constData(), User, Group), 0);
        QCOMPARE(::chown(native(path).constData(), userOwnsFile ? User : 0, Group), 0);
    }
    QCOMPARE(::chmod(native(path).constData(), mode_t(mode)), 0);
    if (withCapability
        && ::setxattr(native(path).constData(), "security.capability", capability().constData(),
                      size_t(capability().size()), 0)
            != 0)
        QSKIP(qPrintable(QStringLiteral("The file system keeps no capability here: %1")
                             .arg(PosixFile::errorText(errno))));
    const QByteArray wanted = "#!/bin/sh\necho new\n";

    ForkedChild child([&]() {
        if (asUser && !becomeUser())
            return QByteArray("cannot become an ordinary user");
        return overwriteFile(path, wanted);
    });
    QVERIFY(child.started());
    child.wait();
    QVERIFY2(child.exitedNormally(), child.ending().constData());

    QCOMPARE(child.output(), outcome);
    QCOMPARE(readBytes(path), outcome == "written" ? wanted : old);
    QCOMPARE(readBytes(otherName), readBytes(path));
    QCOMPARE(entriesOf(dir.path()), QStringList({ "other name.sh", "tool.sh" }));
    QCOMPARE(modeOf(path), mode_t(mode));
    QCOMPARE(capabilityOf(path), withCapability ? capability() : QByteArray());
}

// The inode flags an owner sets with chattr stay with a file whose new
// content replaces it, and one it never had is not inherited from its
// folder. A flag the user may not give the new file keeps the file where it
// is: it is overwritten.
void TestOverwrite::inodeFlagsKeptOnReplacement_data()
{
    QTest::addColumn<int>("fileFlags");
    QTest::addColumn<int>("folderFlags");
    QTest::addColumn<bool>("asUser");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<bool>("replaced");
    QTest::newRow("no dump") << int(FS_NODUMP_FL) << 0 << false << false << true;
    QTest::newRow("no access time") << int(FS_NOATIME_FL) << 0 << false << false << true;
    QTest::newRow("no dump and no access time")
        << int(FS_NODUMP_FL | FS_NOATIME_FL) << 0 << false << false << true;
    QTest::newRow("folder's no dump, file has none") << 0 << int(FS_NODUMP_FL) << false << false << true;
    QTest::newRow("no dump, ordinary user") << int(FS_NODUMP_FL) << 0 << true << false << true;
    QTest::newRow("data journalling, which only root may set")
        << int(FS_JOURNAL_DATA_FL) << 0 << true << false << false;
    // As data journalling is to a user, where the test cannot set that flag.
    QTest::newRow("no dump, refused to this process") << int(FS_NODUMP_FL) << 0 << false << true << false;
}

void TestOverwrite::inodeFlagsKeptOnReplacement()
{
    QFETCH(int, fileFlags);
    QFETCH(int, folderFlags);
    QFETCH(bool, asUser);
    QFETCH(bool, refused);
    QFETCH(bool, replaced);
    if (asUser && ::geteuid() != 0)
        QSKIP("Becoming an ordinary user needs root");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("notes.txt"));
    writeBytes(path, "old\n");
    if (asUser) {
        QCOMPARE(::chown(native(dir.path()).constData(), User, Group), 0);
        QCOMPARE(::chown(native(path).constData(), User, Group), 0);
    }
    const int before = flagsOf(path);
    if (before < 0 || !setFlags(path, before | fileFlags))
        QSKIP("The file system takes no such inode flag here");
    const int folderBefore = flagsOf(dir.path());
    if (folderFlags && (folderBefore < 0 || !setFlags(dir.path(), folderBefore | folderFlags)))
        QSKIP("The file system takes no folder flags here");
    const int wanted = flagsOf(path);
    QCOMPARE(wanted & (fileFlags | folderFlags), fileFlags);
    const ino_t inode = inodeOf(path);
    QList<DocumentSaver::Document> documents{ loaded(path, QStringLiteral("new\n")) };

    if (refused)
        FileAttributes::calls().setFlags = refusedFlags;

    ForkedChild child([&]() {
        if (asUser && !becomeUser())
            return QByteArray("cannot become an ordinary user");
        return saveOutcome(documents);
    });
    QVERIFY(child.started());
    child.wait();
    QVERIFY2(child.exitedNormally(), child.ending().constData());

    QCOMPARE(child.output(), QByteArray("saved"));
    QCOMPARE(readBytes(path), QByteArray("new\nold\n"));
    QCOMPARE(flagsOf(path), wanted);
    QCOMPARE(inodeOf(path) != inode, replaced);
    QCOMPARE(entriesOf(dir.path()), QStringList{ "notes.txt" });
}

// A new file has the old one's inode flags before its content goes in:
// btrfs turns copy-on-write off or on only for an empty file, so a file
// given the flag afterwards would not keep it and would be written in
// place with a backup on every save.
void TestOverwrite::inodeFlagsGivenBeforeContent_data()
{
    QTest::addColumn<int>("fileFlags");
    QTest::addColumn<int>("folderFlags");
    QTest::addColumn<bool>("onBtrfs");
    QTest::newRow("no dump") << int(FS_NODUMP_FL) << 0 << false;
    QTest::newRow("copy-on-write off, btrfs") << int(FS_NOCOW_FL) << 0 << true;
    QTest::newRow("folder's copy-on-write off, file has it on, btrfs")
        << 0 << int(FS_NOCOW_FL) << true;
}

void TestOverwrite::inodeFlagsGivenBeforeContent()
{
    QFETCH(int, fileFlags);
    QFETCH(int, folderFlags);
    QFETCH(bool, onBtrfs);
    BtrfsMount btrfs;
    if (onBtrfs && !btrfs.mounted)
        QSKIP("No btrfs file system can be mounted here");
    QTemporaryDir dir(onBtrfs ? btrfs.path + QLatin1String("/XXXXXX") : QString());
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("notes.txt"));
    // Flagged while still empty, as btrfs wants it.
    writeBytes(path, QByteArray());
    const int before = flagsOf(path);
    if (before < 0 || !setFlags(path, before | fileFlags))
        QSKIP("The file system takes no such inode flag here");
    writeBytes(path, "old\n");
    const int folderBefore = flagsOf(dir.path());
    if (folderFlags && (folderBefore < 0 || !setFlags(dir.path(), folderBefore | folderFlags)))
        QSKIP("The file system takes no folder flags here");
    const int wanted = flagsOf(path);
    QCOMPARE(wanted & (fileFlags | folderFlags), fileFlags);
    const ino_t inode = inodeOf(path);
    QList<DocumentSaver::Document> documents{ loaded(path, QStringLiteral("new\n")) };
    PosixFile::calls().write = flagRecordingWrite;

    const DocumentSaver::Result result = DocumentSaver::save(documents);

    QCOMPARE(result.reason, QString());
    QVERIFY(firstWriteSeen);
    QCOMPARE(flagsAtFirstWrite & (fileFlags | folderFlags), fileFlags);
    QCOMPARE(readBytes(path), QByteArray("new\nold\n"));
    QCOMPARE(flagsOf(path), wanted);
    QVERIFY(inodeOf(path) != inode);
    QCOMPARE(entriesOf(dir.path()), QStringList{ "notes.txt" });
}

// A new file that cannot be given the old one's mode does not replace it:
// in a set-group-ID folder, a user's new file takes the folder's group, and
// the kernel quietly leaves out its set-group-ID bit when the user is not
// in that group. Overwritten, the file would lose it too (even as a
// locking mark, without group execution), so it stays untouched.
void TestOverwrite::modeKeptOnReplacement_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("usersGroup");
    QTest::addColumn<QByteArray>("outcome");
    QTest::addColumn<bool>("replaced");
    const QByteArray saved("saved");
    QTest::newRow("set-group-ID, group the user is not in")
        << 02755 << false << QByteArray("not saved: Operation not permitted") << false;
    QTest::newRow("locking mark, group the user is not in")
        << 02745 << false << QByteArray("not saved: Operation not permitted") << false;
    QTest::newRow("locking mark, the user's group") << 02745 << true << saved << true;
    QTest::newRow("set-group-ID, the user's group") << 02755 << true << saved << true;
    QTest::newRow("no set-ID bit, group the user is not in") << 0755 << false << saved << true;
}

void TestOverwrite::modeKeptOnReplacement()
{
    QFETCH(int, mode);
    QFETCH(bool, usersGroup);
    QFETCH(QByteArray, outcome);
    QFETCH(bool, replaced);
    if (::geteuid() != 0)
        QSKIP("Becoming an ordinary user needs root");
    const gid_t group = usersGroup ? Group : 0;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QCOMPARE(::chown(native(dir.path()).constData(), User, group), 0);
    QCOMPARE(::chmod(native(dir.path()).constData(), 02775), 0);
    const QString path = dir.filePath(QStringLiteral("tool.sh"));
    QVERIFY(writeTool(path, User, group, mode));
    const QByteArray old = OldTool;
    const ino_t inode = inodeOf(path);
    QList<DocumentSaver::Document> documents{ loaded(path, QStringLiteral("echo new\n")) };

    ForkedChild child([&]() {
        if (!becomeUser())
            return QByteArray("cannot become an ordinary user");
        return saveOutcome(documents);
    });
    QVERIFY(child.started());
    child.wait();
    QVERIFY2(child.exitedNormally(), child.ending().constData());

    QCOMPARE(child.output(), outcome);
    const bool saved = outcome == "saved";
    QCOMPARE(readBytes(path), saved ? "echo new\n" + old : old);
    QCOMPARE(inodeOf(path) != inode, replaced);
    QCOMPARE(modeOf(path), mode_t(mode));
    struct stat status {};
    QCOMPARE(::stat(native(path).constData(), &status), 0);
    QCOMPARE(status.st_uid, User);
    QCOMPARE(status.st_gid, group);
    QCOMPARE(entriesOf(dir.path()), QStringList{ "tool.sh" });
}

// A new file takes the old one's owner and group, also where only the group
// differs from what the new file was made with, and keeps its mode through
// that change, which clears set-ID bits.
void TestOverwrite::ownerKeptOnReplacement_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<uint>("owner");
    QTest::addColumn<uint>("group");
    QTest::addColumn<bool>("asUser");
    QTest::newRow("root's file of another group, saved by root") << 0640 << 0u << uint(OtherGroup) << false;
    QTest::newRow("file of the user's other group, saved by the user")
        << 0640 << uint(User) << uint(OtherGroup) << true;
    QTest::newRow("set-user-ID file of another user, saved by root") << 04755 << uint(User) << uint(Group) << false;
    QTest::newRow("set-group-ID file of another user, saved by root") << 02755 << uint(User) << uint(Group) << false;
}

void TestOverwrite::ownerKeptOnReplacement()
{
    QFETCH(int, mode);
    QFETCH(uint, owner);
    QFETCH(uint, group);
    QFETCH(bool, asUser);
    if (::geteuid() != 0)
        QSKIP("Giving files to others and becoming an ordinary user need root");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    if (asUser)
        QCOMPARE(::chown(native(dir.path()).constData(), User, Group), 0);
    const QString path = dir.filePath(QStringLiteral("tool.sh"));
    QVERIFY(writeTool(path, owner, group, mode));
    const QByteArray old = OldTool;
    const ino_t inode = inodeOf(path);
    QList<DocumentSaver::Document> documents{ loaded(path, QStringLiteral("echo new\n")) };

    ForkedChild child([&]() {
        // The user's own group first, so that a new file is made with it.
        const gid_t others[] = { OtherGroup };
        if (asUser && (::setgroups(1, others) != 0 || ::setgid(Group) != 0 || ::setuid(User) != 0))
            return QByteArray("cannot become an ordinary user");
        return saveOutcome(documents);
    });
    QVERIFY(child.started());
    child.wait();
    QVERIFY2(child.exitedNormally(), child.ending().constData());

    QCOMPARE(child.output(), QByteArray("saved"));
    QCOMPARE(readBytes(path), "echo new\n" + old);
    QVERIFY(inodeOf(path) != inode);
    struct stat status {};
    QCOMPARE(::stat(native(path).constData(), &status), 0);
    QCOMPARE(status.st_uid, uid_t(owner));
    QCOMPARE(status.st_gid, gid_t(group));
    QCOMPARE(status.st_mode & 07777, mode_t(mode));
    QCOMPARE(entriesOf(dir.path()), QStringList{ "tool.sh" });
}

// A failed write whose old content is put back but whose set-group-ID bit
// cannot be: the file is not as it was, so its backup stays and the
// message says where.
void TestOverwrite::restoreWithoutPrivilegesKeepsBackup_data()
{
    QTest::addColumn<int>("syncFailures");
    QTest::addColumn<int>("fullChanges");
    QTest::addColumn<QByteArray>("error");
    QTest::addColumn<bool>("bitBack");
    QTest::newRow("sync fails, bit put back") << 1 << 1000 << QByteArray("Input/output error") << true;
    QTest::newRow("sync fails, bit then left out") << 1 << 1 << QByteArray("Input/output error") << false;
    QTest::newRow("bit left out from the start")
        << 0 << 0 << QByteArray("Operation not permitted") << false;
}

void TestOverwrite::restoreWithoutPrivilegesKeepsBackup()
{
    QFETCH(int, syncFailures);
    QFETCH(int, fullChanges);
    QFETCH(QByteArray, error);
    QFETCH(bool, bitBack);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("tool.sh"));
    const QByteArray old = "#!/bin/sh\necho old\n";
    writeBytes(path, old);
    QCOMPARE(::chmod(native(path).constData(), 02755), 0);
    injectedInode = inodeOf(path);
    syncFailuresLeft = syncFailures;
    fullModeChanges = fullChanges;
    PosixFile::calls().fsync = failingSync;
    PosixFile::calls().fchmod = modeChangeLeavingOutGroupBit;

    const QByteArray outcome = overwriteFile(path, "#!/bin/sh\necho new\n");

    QCOMPARE(readBytes(path), old);
    const QString backup =
        QFile::decodeName(SiblingName::beside(native(path), Overwrite::backupSuffix()));
    if (bitBack) {
        QCOMPARE(outcome, error);
        QCOMPARE(modeOf(path), mode_t(02755));
        QCOMPARE(entriesOf(dir.path()), QStringList{ "tool.sh" });
    } else {
        QCOMPARE(outcome, error + "; the previous content is kept in " + native(backup));
        QCOMPARE(modeOf(path), mode_t(0755));
        QCOMPARE(readBytes(backup), old);
        QCOMPARE(entriesOf(dir.path()), QStringList({ "tool.sh", QFileInfo(backup).fileName() }));
    }
}

QTEST_GUILESS_MAIN(TestOverwrite)
#include "tst_overwrite.moc"
