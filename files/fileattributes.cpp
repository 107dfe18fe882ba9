#include "fileattributes.h"

#include <cerrno>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>

namespace {

// A file system without attributes has none to keep.
bool unsupported(int error)
{
    return error == ENOTSUP;
}

// Asks for a value's size, then reads it, again if it grew in between.
template <typename Read>
bool readGrowing(QByteArray *out, Read read)
{
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t size = read(nullptr, 0);
        if (size < 0)
            return false;
        if (size == 0) {
            out->clear();
            return true;
        }
        out->resize(qsizetype(size));
        const ssize_t got = read(out->data(), size_t(size));
        if (got >= 0) {
            out->resize(qsizetype(got));
            return true;
        }
        if (errno != ERANGE)
            return false;
    }
    return false;
}

// The flags a file's owner may set with chattr. Immutable and append-only
// are left out: such a file cannot be replaced or rewritten at all.
constexpr int OwnerFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL
    | FS_NOATIME_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_DIRSYNC_FL | FS_TOPDIR_FL
    | FS_NOCOW_FL | FS_NOCOMP_FL | FS_PROJINHERIT_FL;

// A file system without flags reports none.
bool flagsOf(int descriptor, int *out)
{
    if (::ioctl(descriptor, FS_IOC_GETFLAGS, out) == 0)
        return true;
    *out = 0;
    return errno == ENOTTY || errno == ENOTSUP || errno == EINVAL || errno == ENOSYS;
}

int setFlagsOf(int descriptor, const int *flags)
{
    return ::ioctl(descriptor, FS_IOC_SETFLAGS, flags);
}

bool value(int descriptor, const QByteArray &name, QByteArray *out)
{
    return readGrowing(out, [&](char *buffer, size_t size) {
        return ::fgetxattr(descriptor, name.constData(), buffer, size);
    });
}

} // namespace

bool FileAttributes::names(int descriptor, QList<QByteArray> *out)
{
    out->clear();
    QByteArray list;
    if (!readGrowing(&list, [&](char *buffer, size_t size) {
            return FileAttributes::calls().flistxattr(descriptor, buffer, size);
        }))
        return unsupported(errno);
    for (const QByteArray &name : list.split('\0')) {
        if (!name.isEmpty())
            out->append(name);
    }
    return true;
}

bool FileAttributes::copy(int from, int to)
{
    QList<QByteArray> kept;
    QList<QByteArray> present;
    if (!names(from, &kept) || !names(to, &present))
        return false;
    for (const QByteArray &name : std::as_const(kept)) {
        QByteArray bytes;
        if (!value(from, name, &bytes)
            || ::fsetxattr(to, name.constData(), bytes.constData(), size_t(bytes.size()), 0) != 0)
            return false;
    }
    // A new file can inherit a folder's default access list the old one
    // did not have.
    // xfs lists an access list twice, under a second name that goes with
    // the first: an attribute already gone is no failure.
    for (const QByteArray &name : std::as_const(present)) {
        if (!kept.contains(name) && calls().fremovexattr(to, name.constData()) != 0 && errno != ENODATA)
            return false;
    }
    return true;
}

bool FileAttributes::copyFlags(int from, int to)
{
    int kept = 0;
    int present = 0;
    if (!flagsOf(from, &kept) || !flagsOf(to, &present))
        return false;
    // A new file may also inherit flags from its folder.
    if ((kept & OwnerFlags) == (present & OwnerFlags))
        return true;
    int wanted = (present & ~OwnerFlags) | (kept & OwnerFlags);
    if (calls().setFlags(to, &wanted) != 0 || !flagsOf(to, &present))
        return false;
    // Some file systems take a flag they do not keep.
    return (present & OwnerFlags) == (kept & OwnerFlags);
}

FileAttributes::Calls FileAttributes::systemCalls()
{
    return Calls{ setFlagsOf, ::flistxattr, ::fremovexattr };
}

FileAttributes::Calls &FileAttributes::calls()
{
    static Calls current = systemCalls();
    return current;
}
