#include "filereplacement.h"
#include "fileattributes.h"
#include "savetarget.h"

#include <QtGlobal>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr qsizetype LargeFile = 1024 * 1024;

} // namespace

FileReplacement::~FileReplacement()
{
    discard();
}

FileReplacement::Outcome FileReplacement::prepare(const SaveTarget &target, const QByteArray &bytes,
                                                  QString *reason)
{
    targetPath = target.path;
    original = target.status;
    // Named after the file, so that one left by a crash says whose it is.
    QByteArray name = targetPath + ".ulvenor-new-XXXXXX";
    const int descriptor = ::mkostemp(name.data(), O_CLOEXEC);
    if (descriptor < 0) {
        const int error = errno;
        *reason = PosixFile::errorText(error);
        return PosixFile::folderRefuses(error) ? NotPossible : Failed;
    }
    PosixFile file(descriptor);
    newPath = name;
    struct stat made;
    // The content first: writing would drop a capability set on the file.
    if (!file.writeAll(bytes.constData(), bytes.size()) || !file.status(&made)) {
        *reason = PosixFile::errorText(errno);
        discard();
        return Failed;
    }
    created = made.st_ino;
    if (!adoptIdentity(target.file.handle(), file.handle(), original, made)) {
        discard();
        return NotPossible;
    }
#ifdef Q_OS_LINUX
    // A large file starts going to disk now, while the next ones are
    // prepared; the batch's sync then waits for less.
    if (bytes.size() >= LargeFile)
        ::sync_file_range(file.handle(), 0, 0, SYNC_FILE_RANGE_WRITE);
#else
    // Without a sync of the whole file system, each file syncs itself.
    if (!file.sync()) {
        *reason = PosixFile::errorText(errno);
        discard();
        return Failed;
    }
#endif
    if (!file.close()) {
        *reason = PosixFile::errorText(errno);
        discard();
        return Failed;
    }
    return Prepared;
}

bool FileReplacement::adoptIdentity(int from, int to, const struct stat &original,
                                    const struct stat &made)
{
    if ((made.st_uid != original.st_uid || made.st_gid != original.st_gid)
        && ::fchown(to, original.st_uid, original.st_gid) != 0)
        return false;
    if (!FileAttributes::copy(from, to))
        return false;
    // Last, since the owner change clears set-ID bits; root would keep them
    // anyway, a user may not add them.
    return ::fchmod(to, original.st_mode & 07777) == 0;
}

bool FileReplacement::commit(QString *reason, bool *changed)
{
    *changed = !SaveTarget::stillAsFound(targetPath, original);
    if (*changed)
        return false;
    if (::rename(newPath.constData(), targetPath.constData()) != 0) {
        *reason = PosixFile::errorText(errno);
        return false;
    }
    newPath.clear();
    return true;
}

void FileReplacement::discard()
{
    if (!newPath.isEmpty())
        ::unlink(newPath.constData());
    newPath.clear();
}

QByteArray FileReplacement::folder() const
{
    return PosixFile::folderOf(targetPath);
}
