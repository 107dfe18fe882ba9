#include "overwrite.h"
#include "newfile.h"
#include "posixfile.h"
#include "savetarget.h"
#include "siblingname.h"

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace {

const char CapabilityAttribute[] = "security.capability";

// What a write makes the kernel drop from a file: its set-user-ID and
// set-group-ID bits and its capabilities.
struct Privileges
{
    mode_t mode = 0; // the whole mode when it has set-ID bits
    QByteArray capability;
};

bool privilegesOf(const SaveTarget &target, Privileges *out)
{
    // Set-group-ID without group execution marks a file for locking and
    // stays.
    const mode_t mode = target.status.st_mode;
    if ((mode & S_ISUID) || (mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP))
        out->mode = mode & 07777;
    char value[512];
    const ssize_t size =
        ::fgetxattr(target.file.handle(), CapabilityAttribute, value, sizeof value);
    if (size >= 0) {
        out->capability = QByteArray(value, qsizetype(size));
        return true;
    }
    return errno == ENODATA || errno == ENOTSUP;
}

bool hasCapability(int capability)
{
    __user_cap_header_struct header{ _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct sets[2]{};
    return ::syscall(SYS_capget, &header, sets) == 0
        && (sets[capability / 32].effective & (1u << (capability % 32))) != 0;
}

bool inGroup(gid_t group)
{
    if (::getegid() == group)
        return true;
    std::vector<gid_t> groups(size_t(qMax(0, ::getgroups(0, nullptr))));
    const int count = ::getgroups(int(groups.size()), groups.data());
    return std::find(groups.begin(), groups.begin() + qMax(0, count), group)
        != groups.begin() + qMax(0, count);
}

// Whether this process may give the file back what writing drops, as the
// kernel decides it for chmod and for setting a capability. A file whose
// privileges would be lost is not touched.
bool mayPutBack(const struct stat &status, const Privileges &kept)
{
    if (kept.mode != 0 && ::geteuid() != status.st_uid && !hasCapability(CAP_FOWNER))
        return false;
    // Newer kernels drop even a locking mark when a user outside the
    // file's group writes it, and none may put it back.
    if ((status.st_mode & S_ISGID) && !inGroup(status.st_gid) && !hasCapability(CAP_FSETID))
        return false;
    return kept.capability.isEmpty() || hasCapability(CAP_SETFCAP);
}

// Gives the file back what writing dropped: the mode first, since setting
// it leaves the capability alone.
bool putBack(const PosixFile &file, const Privileges &kept)
{
    if (kept.mode != 0 && !PosixFile::setMode(file.handle(), kept.mode))
        return false;
    return kept.capability.isEmpty()
        || ::fsetxattr(file.handle(), CapabilityAttribute, kept.capability.constData(),
                       size_t(kept.capability.size()), 0)
        == 0;
}

// Names a synced backup after base with the first free number. False with
// errno set when none could be given.
bool nameBackup(NewFile &backup, const QByteArray &base)
{
    for (int attempt = 1; attempt <= 100; ++attempt) {
        // A backup left by an earlier crash may be the only copy: never
        // write over one.
        const QByteArray name = SiblingName::beside(
            base, Overwrite::backupSuffix()
                + (attempt > 1 ? "-" + QByteArray::number(attempt) : QByteArray()));
        if (backup.giveName(name))
            return true;
        if (errno != EEXIST)
            return false;
    }
    errno = EEXIST;
    return false;
}

// Writes a backup named after base, synced before it takes its name. It is
// made without a name where the file system allows, or else under a name
// no backup has, so that a backup cut short is never taken for a whole one.
// False with errno set when it cannot be made whole; nothing is left then.
bool writeBackup(const QByteArray &base, const QByteArray &bytes, QByteArray *made)
{
    NewFile backup;
    if (backup.create(base, QByteArrayLiteral(".ulvenor-unfinished-XXXXXX")) != NewFile::Made)
        return false;
    PosixFile &file = backup.file();
    if (!file.writeAll(bytes.constData(), bytes.size()) || !file.sync() || !nameBackup(backup, base)
        || !backup.close()
        || !PosixFile::syncFolder(PosixFile::folderOf(backup.path()), backup.path()))
        return false;
    *made = backup.path();
    backup.keep();
    return true;
}

// A file's whole path as one name that reads back to it: '%' becomes
// "%25" and '/' "%2F".
QByteArray pathAsName(const QByteArray &path)
{
    QByteArray absolute = path.startsWith('/')
        ? path
        : QFile::encodeName(QFileInfo(QFile::decodeName(path)).absoluteFilePath());
    return absolute.replace("%", "%25").replace("/", "%2F");
}

// Takes away others' access to a folder of this user's that was made open
// to them, by hand or by an earlier version. Another's folder is not this
// user's to change.
void closeToOthers(const QByteArray &folder)
{
    struct stat status;
    if (::lstat(folder.constData(), &status) == 0 && S_ISDIR(status.st_mode)
        && status.st_uid == ::geteuid() && (status.st_mode & 077) != 0)
        ::chmod(folder.constData(), status.st_mode & 0700);
}

// Makes a folder and the missing ones above it, open to their owner alone:
// backup names carry whole paths. Folders above it that exist stay as they
// are; the folder itself, when it exists and is this user's, is closed to
// others too.
bool makePrivateFolder(const QByteArray &folder)
{
    for (qsizetype slash = folder.indexOf('/', 1);; slash = folder.indexOf('/', slash + 1)) {
        const QByteArray part = slash < 0 ? folder : folder.left(slash);
        if (::mkdir(part.constData(), 0700) != 0 && errno != EEXIST)
            return false;
        if (slash < 0)
            break;
    }
    closeToOthers(folder);
    return true;
}

bool makeBackup(const SaveTarget &target, QByteArray *made, QString *reason)
{
    if (writeBackup(target.path, target.bytes, made))
        return true;
    if (PosixFile::folderRefuses(errno)) {
        const QString folder = Overwrite::backupFolder();
        if (makePrivateFolder(QFile::encodeName(folder))
            && writeBackup(QFile::encodeName(folder) + '/' + pathAsName(target.path),
                           target.bytes, made))
            return true;
    }
    *reason = QStringLiteral("no backup copy could be made (%1)").arg(PosixFile::errorText(errno));
    return false;
}

// Puts bytes over the file's start, cuts it to their length and gives it
// back what the writing dropped.
bool writeOver(PosixFile &file, const QByteArray &bytes, qint64 oldSize, const Privileges &kept)
{
    return file.writeAllAt(bytes.constData(), bytes.size(), 0)
        && (bytes.size() >= oldSize || ::ftruncate(file.handle(), off_t(bytes.size())) == 0)
        && putBack(file, kept) && file.sync();
}

// Whether the file, read through another descriptor, holds exactly bytes.
bool readsBack(int descriptor, const QByteArray &bytes)
{
    // One byte more than expected shows a file that is too long.
    QByteArray read(bytes.size() + 1, Qt::Uninitialized);
    qsizetype filled = 0;
    while (filled < read.size()) {
        const ssize_t got =
            ::pread(descriptor, read.data() + filled, size_t(read.size() - filled), off_t(filled));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            break;
        filled += got;
    }
    return filled == bytes.size() && std::memcmp(read.constData(), bytes.constData(), size_t(filled)) == 0;
}

// Puts the whole old content back, the same bytes as the backup, and tells
// whether the file reads back equal to them and has again what writing
// dropped. Writing up to the old size stays within a file size limit: the
// backup of that size was written.
bool restore(PosixFile &file, const SaveTarget &target, const Privileges &kept)
{
    if (!file.isOpen())
        return false;
    const QByteArray &old = target.bytes;
    if (!file.writeAllAt(old.constData(), old.size(), 0)
        || ::ftruncate(file.handle(), off_t(old.size())) != 0)
        return false;
    // A file that did not get back what writing dropped is not as it was:
    // its backup stays.
    const bool privilegesBack = putBack(file, kept);
    return file.sync() && readsBack(target.file.handle(), old) && privilegesBack;
}

// Whether the opened file is the one found, untouched since.
bool isFound(const PosixFile &file, const SaveTarget &target)
{
    struct stat status;
    return file.status(&status) && status.st_dev == target.status.st_dev
        && status.st_ino == target.status.st_ino
        && SaveTarget::stillAsFound(target.path, target.status);
}

} // namespace

Overwrite::Outcome Overwrite::write(const SaveTarget &target, const QByteArray &bytes,
                                    QString *reason)
{
    if (!SaveTarget::stillAsFound(target.path, target.status))
        return Changed;
    Privileges kept;
    if (!privilegesOf(target, &kept)) {
        *reason = PosixFile::errorText(errno);
        return Failed;
    }
    if (!mayPutBack(target.status, kept)) {
        *reason = PosixFile::errorText(EPERM);
        return Failed;
    }
    QByteArray backup;
    if (!makeBackup(target, &backup, reason))
        return Failed;
    // Opened without truncation: the old bytes stay until new ones
    // replace them.
    PosixFile file;
    if (!file.open(target.path, O_WRONLY | O_NOFOLLOW) || !isFound(file, target)) {
        const bool changed = file.isOpen() || errno == ELOOP || errno == ENOENT;
        *reason = PosixFile::errorText(errno);
        ::unlink(backup.constData());
        return changed ? Changed : Failed;
    }
    if (writeOver(file, bytes, target.bytes.size(), kept)) {
        ::unlink(backup.constData());
        if (file.close())
            return Written;
        // The new content is on disk: the old one is not what the file holds.
        *reason = QStringLiteral("%1 on closing the file, after its new content was written")
                      .arg(PosixFile::errorText(errno));
        return WrittenWithError;
    }
    *reason = PosixFile::errorText(errno);
    if (restore(file, target, kept)) {
        ::unlink(backup.constData());
    } else {
        *reason += QStringLiteral("; the previous content is kept in %1")
                       .arg(QFile::decodeName(backup));
    }
    return Failed;
}

QString Overwrite::backupFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        + QLatin1String("/Tessarune/Ulvenor/backups");
}

QByteArray Overwrite::backupSuffix()
{
    return QByteArrayLiteral(".ulvenor-backup");
}
