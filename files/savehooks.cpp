/*
 * Sets each hook to what the program itself runs: the file system's sync, the FileSystem queries
 * and a file opened without a name, with both per-document callbacks left unset.
 */
#include "savehooks.h"
#include "filesystem.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

int syncWholeFileSystem(int descriptor)
{
#ifdef Q_OS_LINUX
    return ::syncfs(descriptor);
#else
    return ::fsync(descriptor);
#endif
}

int openWithoutName(const char *folder)
{
#ifdef O_TMPFILE
    // Where O_TMPFILE is missing, EOPNOTSUPP makes NewFile treat the folder as making no file
    // without a name, and fall back to a named one.
    return ::open(folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
#else
    Q_UNUSED(folder)
    errno = EOPNOTSUPP;
    return -1;
#endif
}

} // namespace

int (*SaveHooks::syncFileSystem)(int) = syncWholeFileSystem;
bool (*SaveHooks::fileSystemSyncReportsErrors)(int) = FileSystem::syncReportsErrors;
qint64 (*SaveHooks::unwrittenBytes)() = FileSystem::unwrittenBytes;
int (*SaveHooks::openUnnamed)(const char *) = openWithoutName;
void (*SaveHooks::beforeDocument)(qsizetype) = nullptr;
void (*SaveHooks::beforeReplacing)(qsizetype) = nullptr;
