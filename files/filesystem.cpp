#include "filesystem.h"
#include "posixfile.h"

#include <QList>

#include <fcntl.h>

#ifdef Q_OS_LINUX
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#endif

namespace {

// The leading number of text from a position on; moves the position past it.
int numberAt(const QByteArray &text, qsizetype *position)
{
    int number = 0;
    while (*position < text.size() && text.at(*position) >= '0' && text.at(*position) <= '9')
        number = number * 10 + (text.at((*position)++) - '0');
    return number;
}

// Names in the mount table have space, tab, newline and backslash written
// as a backslash and three octal digits.
QByteArray unescaped(const QByteArray &field)
{
    QByteArray name;
    for (qsizetype i = 0; i < field.size(); ++i) {
        if (field.at(i) == '\\' && i + 3 < field.size()) {
            const QByteArray digits = field.mid(i + 1, 3);
            bool ok = false;
            const int code = digits.toInt(&ok, 8);
            if (ok && digits.size() == 3) {
                name += char(code);
                i += 3;
                continue;
            }
        }
        name += field.at(i);
    }
    return name;
}

} // namespace

bool FileSystem::syncReportsErrors(int descriptor)
{
#ifdef Q_OS_LINUX
    struct statfs status;
    struct utsname system;
    if (::fstatfs(descriptor, &status) != 0 || ::uname(&system) != 0)
        return false;
    return syncReportsErrors(qint64(status.f_type), QByteArray(system.release));
#else
    Q_UNUSED(descriptor)
    return false;
#endif
}

bool FileSystem::syncReportsErrors(qint64 type, const QByteArray &kernelRelease)
{
#ifdef Q_OS_LINUX
    // ext2, ext3 and ext4 share one type.
    const bool listed = type == EXT4_SUPER_MAGIC || type == XFS_SUPER_MAGIC || type == BTRFS_SUPER_MAGIC;
    qsizetype position = 0;
    const int major = numberAt(kernelRelease, &position);
    if (position == 0 || position >= kernelRelease.size() || kernelRelease.at(position) != '.')
        return false;
    ++position;
    const qsizetype minorStart = position;
    const int minor = numberAt(kernelRelease, &position);
    if (position == minorStart)
        return false;
    return listed && (major > 5 || (major == 5 && minor >= 8));
#else
    Q_UNUSED(type)
    Q_UNUSED(kernelRelease)
    return false;
#endif
}

qint64 FileSystem::unwrittenBytes()
{
#ifdef Q_OS_LINUX
    PosixFile table;
    QByteArray text;
    if (!table.open("/proc/meminfo", O_RDONLY) || !table.readAll(&text, 0))
        return 0;
    // Lines such as "Dirty:    1234 kB": data not yet written out, and
    // data being written out now.
    qint64 kilobytes = 0;
    for (const QByteArray &line : text.split('\n')) {
        if (line.startsWith("Dirty:") || line.startsWith("Writeback:"))
            kilobytes += line.mid(line.indexOf(':') + 1).trimmed().split(' ').value(0).toLongLong();
    }
    return kilobytes * 1024;
#else
    return 0;
#endif
}

QByteArray FileSystem::mountPoint(int descriptor)
{
#ifdef Q_OS_LINUX
    PosixFile table;
    QByteArray text;
    struct stat status;
    if (::fstat(descriptor, &status) != 0 || !table.open("/proc/self/mountinfo", O_RDONLY)
        || !table.readAll(&text, 0))
        return QByteArray();
    // btrfs gives each subvolume a device number of its own that the mount
    // table does not list; the mount id names the mount whatever the device.
    qint64 mountId = -1;
    struct statx extended;
    if (::statx(descriptor, "", AT_EMPTY_PATH, STATX_MNT_ID, &extended) == 0
        && (extended.stx_mask & STATX_MNT_ID))
        mountId = qint64(extended.stx_mnt_id);
    return mountPoint(text, mountId, status.st_dev);
#else
    Q_UNUSED(descriptor)
    return QByteArray();
#endif
}

QByteArray FileSystem::mountPoint(const QByteArray &mountTable, qint64 mountId, dev_t device)
{
#ifdef Q_OS_LINUX
    const QByteArray wantedId = QByteArray::number(mountId);
    const QByteArray wanted = QByteArray::number(major(device)) + ':' + QByteArray::number(minor(device));
    QByteArray whole;
    QByteArray folder;
    for (const QByteArray &line : mountTable.split('\n')) {
        // ID, parent ID, major:minor, root within the file system, mount point, ...
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 5)
            continue;
        if (mountId >= 0 && fields.at(0) == wantedId)
            return unescaped(fields.at(4));
        // By device, a mount of the whole file system names it best; a bind
        // mount of a folder in it only when there is no other.
        if (fields.at(2) == wanted && fields.at(3) == "/" && whole.isEmpty())
            whole = unescaped(fields.at(4));
        else if (fields.at(2) == wanted && folder.isEmpty())
            folder = unescaped(fields.at(4));
    }
    return whole.isEmpty() ? folder : whole;
#else
    Q_UNUSED(mountTable)
    Q_UNUSED(mountId)
    Q_UNUSED(device)
    return QByteArray();
#endif
}
