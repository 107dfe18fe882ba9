#include "inplacewrite.h"
#include "posixfile.h"
#include "savetarget.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Writes a backup under a free name that starts with base. False with
// errno set when it cannot be made whole and synced.
bool writeBackup(const QByteArray &base, const QByteArray &bytes, QByteArray *made)
{
    for (int attempt = 1; attempt <= 100; ++attempt) {
        // A backup left by an earlier crash may be the only copy: never
        // write over one.
        const QByteArray name = base + InPlaceWrite::backupSuffix()
            + (attempt > 1 ? "-" + QByteArray::number(attempt) : QByteArray());
        PosixFile file;
        if (!file.open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW)) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        if (file.writeAll(bytes.constData(), bytes.size()) && file.sync() && file.close()
            && PosixFile::syncFolder(PosixFile::folderOf(name))) {
            *made = name;
            return true;
        }
        const int error = errno;
        ::unlink(name.constData());
        errno = error;
        return false;
    }
    errno = EEXIST;
    return false;
}

bool makeBackup(const SaveTarget &target, QByteArray *made, QString *reason)
{
    if (writeBackup(target.path, target.bytes, made))
        return true;
    if (PosixFile::folderRefuses(errno)) {
        const QString folder = InPlaceWrite::backupFolder();
        const QByteArray name = target.path.mid(target.path.lastIndexOf('/') + 1);
        if (QDir().mkpath(folder)
            && writeBackup(QFile::encodeName(folder) + '/' + name, target.bytes, made))
            return true;
    }
    *reason = QStringLiteral("no backup copy could be made (%1)").arg(PosixFile::errorText(errno));
    return false;
}

// Puts bytes over the file's start and cuts it to their length.
bool writeOver(PosixFile &file, const QByteArray &bytes, qint64 oldSize, qint64 *written)
{
    return file.writeAllAt(bytes.constData(), bytes.size(), 0, written)
        && (bytes.size() >= oldSize || ::ftruncate(file.handle(), off_t(bytes.size())) == 0)
        && file.sync();
}

// Puts back what a failed write may have changed: the old bytes it reached
// and the old length. Only that, since a size limit may forbid the rest.
bool restore(PosixFile &file, const QByteArray &old, qint64 written)
{
    const qint64 reached = qMin<qint64>(written, old.size());
    return file.writeAllAt(old.constData(), reached, 0)
        && ::ftruncate(file.handle(), off_t(old.size())) == 0 && file.sync();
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

bool InPlaceWrite::write(const SaveTarget &target, const QByteArray &bytes, QString *reason,
                         bool *changed)
{
    *changed = false;
    if (!SaveTarget::stillAsFound(target.path, target.status)) {
        *changed = true;
        return false;
    }
    QByteArray backup;
    if (!makeBackup(target, &backup, reason))
        return false;
    // Opened without truncation: the old bytes stay until new ones
    // replace them.
    PosixFile file;
    if (!file.open(target.path, O_WRONLY | O_NOFOLLOW) || !isFound(file, target)) {
        *changed = file.isOpen() || errno == ELOOP || errno == ENOENT;
        *reason = PosixFile::errorText(errno);
        ::unlink(backup.constData());
        return false;
    }
    qint64 written = 0;
    if (writeOver(file, bytes, target.bytes.size(), &written) && file.close()) {
        ::unlink(backup.constData());
        return true;
    }
    *reason = PosixFile::errorText(errno);
    if (file.isOpen() && restore(file, target.bytes, written)) {
        ::unlink(backup.constData());
    } else {
        *reason += QStringLiteral("; the previous content is kept in %1")
                       .arg(QFile::decodeName(backup));
    }
    return false;
}

QString InPlaceWrite::backupFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        + QLatin1String("/Tessarune/Ulvenor/backups");
}

QByteArray InPlaceWrite::backupSuffix()
{
    return QByteArrayLiteral(".ulvenor-backup");
}
