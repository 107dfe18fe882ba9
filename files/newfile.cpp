#include "newfile.h"
#include "savehooks.h"
#include "siblingname.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace {

// A file without a name is named through its entry under /proc, which
// needs no privilege; without /proc it could never be named.
bool canNameUnnamed()
{
    static const bool procMounted = ::access("/proc/self/fd", X_OK) == 0;
    return procMounted;
}

// Errors in opening a file without a name that say the file system makes
// no such files.
bool makesNoUnnamed(int error)
{
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

} // namespace

NewFile::NewFile(NewFile &&other) noexcept
    : opened(std::move(other.opened)), name(std::exchange(other.name, QByteArray()))
{
}

NewFile::~NewFile()
{
    remove();
}

NewFile::Creation NewFile::create(const QByteArray &beside, const QByteArray &pattern, bool mayBeNamed)
{
    remove();
    if (canNameUnnamed()) {
        if (openUnnamed(PosixFile::folderOf(beside)))
            return Made;
        if (!makesNoUnnamed(errno))
            return Failed;
    }
    if (!mayBeNamed)
        return NeedsName;
    return openNamed(beside, pattern) ? Made : Failed;
}

bool NewFile::openUnnamed(const QByteArray &folder)
{
    const int descriptor = SaveHooks::openUnnamed(folder.constData());
    if (descriptor < 0)
        return false;
    opened = PosixFile(descriptor);
    return true;
}

bool NewFile::openNamed(const QByteArray &beside, const QByteArray &pattern)
{
    QByteArray path = SiblingName::beside(beside, pattern);
    const int descriptor = ::mkostemp(path.data(), O_CLOEXEC);
    if (descriptor < 0)
        return false;
    opened = PosixFile(descriptor);
    name = path;
    return true;
}

bool NewFile::giveName(const QByteArray &path)
{
    if (!(hasName() ? moveTo(path) : link(path)))
        return false;
    name = path;
    return true;
}

bool NewFile::link(const QByteArray &path) const
{
    const QByteArray entry = "/proc/self/fd/" + QByteArray::number(opened.handle());
    return ::linkat(AT_FDCWD, entry.constData(), AT_FDCWD, path.constData(), AT_SYMLINK_FOLLOW) == 0;
}

// Moves the named file to path unless something is there: one rename where
// the file system can refuse to replace, else a new link and the old name
// removed.
bool NewFile::moveTo(const QByteArray &path) const
{
    if (::renameat2(AT_FDCWD, name.constData(), AT_FDCWD, path.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    if (::link(name.constData(), path.constData()) != 0)
        return false;
    ::unlink(name.constData());
    return true;
}

bool NewFile::close()
{
    return opened.close();
}

void NewFile::keep()
{
    name.clear();
    opened.close();
}

void NewFile::remove()
{
    const int error = errno;
    if (hasName())
        ::unlink(name.constData());
    name.clear();
    opened.close();
    errno = error;
}
