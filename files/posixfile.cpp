#include "posixfile.h"
#include "savehooks.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

PosixFile::~PosixFile()
{
    if (fd >= 0)
        ::close(fd);
}

PosixFile::PosixFile(PosixFile &&other) noexcept : fd(other.fd)
{
    other.fd = -1;
}

PosixFile &PosixFile::operator=(PosixFile &&other) noexcept
{
    if (this != &other) {
        if (fd >= 0)
            ::close(fd);
        fd = other.fd;
        other.fd = -1;
    }
    return *this;
}

bool PosixFile::open(const QByteArray &path, int flags)
{
    if (fd >= 0)
        ::close(fd);
    do {
        fd = ::open(path.constData(), flags | O_NONBLOCK | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd >= 0;
}

bool PosixFile::status(struct stat *out) const
{
    return ::fstat(fd, out) == 0;
}

bool PosixFile::readAll(QByteArray *out, qint64 size)
{
    QByteArray bytes(qsizetype(size > 0 ? size + 1 : 4096), Qt::Uninitialized);
    qsizetype filled = 0;
    for (;;) {
        if (filled == bytes.size())
            bytes.resize(bytes.size() * 2);
        const ssize_t got = ::read(fd, bytes.data() + filled, size_t(bytes.size() - filled));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (got == 0)
            break;
        filled += got;
    }
    bytes.truncate(filled);
    *out = bytes;
    return true;
}

namespace {

// Hands the bytes to put, which writes some of them at an offset from the
// start, until all went in; a write may take fewer than asked.
template <typename Put>
bool putAll(const char *data, qint64 size, qint64 *written, Put put)
{
    qint64 done = 0;
    while (done < size) {
        const ssize_t took = put(data + done, size_t(size - done), done);
        if (took < 0 && errno == EINTR)
            continue;
        if (took < 0)
            break;
        if (took == 0) {
            // Nothing went in and nothing says why: asking again may never
            // end.
            errno = EIO;
            break;
        }
        done += took;
    }
    if (written)
        *written = done;
    return done == size;
}

} // namespace

bool PosixFile::writeAll(const char *data, qint64 size)
{
    return putAll(data, size, nullptr, [this](const char *bytes, size_t count, qint64) {
        return PosixFile::calls().write(fd, bytes, count);
    });
}

bool PosixFile::writeAllAt(const char *data, qint64 size, qint64 offset, qint64 *written)
{
    return putAll(data, size, written, [this, offset](const char *bytes, size_t count, qint64 done) {
        return PosixFile::calls().pwrite(fd, bytes, count, off_t(offset + done));
    });
}

bool PosixFile::sync()
{
    return calls().fsync(fd) == 0;
}

bool PosixFile::close()
{
    if (fd < 0)
        return true;
    const int closing = fd;
    fd = -1;
    // Linux frees the descriptor even when close reports an error: no retry.
    return calls().close(closing) == 0;
}

namespace {

int duplicateClosedOnExec(int descriptor)
{
    return ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
}

} // namespace

PosixFile::Calls PosixFile::systemCalls()
{
    return Calls{ ::write, ::pwrite, ::fsync, ::close, ::fchmod, duplicateClosedOnExec };
}

PosixFile::Calls &PosixFile::calls()
{
    static Calls current = systemCalls();
    return current;
}

QString PosixFile::errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QByteArray PosixFile::folderOf(const QByteArray &path)
{
    const qsizetype slash = path.lastIndexOf('/');
    if (slash < 0)
        return QByteArrayLiteral(".");
    return slash == 0 ? QByteArrayLiteral("/") : path.left(slash);
}

bool PosixFile::setMode(int descriptor, mode_t mode)
{
    struct stat given;
    if (calls().fchmod(descriptor, mode) != 0 || ::fstat(descriptor, &given) != 0)
        return false;
    if ((given.st_mode & 07777) == mode)
        return true;
    errno = EPERM;
    return false;
}

namespace {

// Syncs the file system a file is on, for a folder that could not be opened
// to be synced itself. A file that cannot be opened either leaves nothing
// more to be done: the names last as long as the file system keeps them.
bool syncFileSystemThrough(const QByteArray &fileInFolder)
{
    PosixFile file;
    if (fileInFolder.isEmpty() || !file.open(fileInFolder, O_RDONLY | O_NOFOLLOW | O_NOCTTY))
        return true;
    return SaveHooks::syncFileSystem(file.handle()) == 0 || PosixFile::takesNoSync(errno);
}

} // namespace

bool PosixFile::syncFolder(const QByteArray &folder, const QByteArray &fileInIt)
{
    PosixFile file;
    if (!file.open(folder, O_RDONLY | O_DIRECTORY))
        return (errno == EACCES || errno == EPERM) && syncFileSystemThrough(fileInIt);
    // Some file systems have no sync for folders (shared folders of virtual
    // machines, some FUSE and network file systems): their names last as
    // long as such a file system keeps them, and nothing more can be done.
    if (!file.sync() && !takesNoSync(errno))
        return false;
    return file.close();
}

bool PosixFile::takesNoSync(int error)
{
    return error == EINVAL || error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS;
}

bool PosixFile::folderRefuses(int error)
{
    return error == EACCES || error == EPERM || error == EROFS || error == ENAMETOOLONG;
}
