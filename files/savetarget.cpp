/*
 * Compares a fresh lstat of the path with the status found, field by field, with times to the
 * nanosecond.
 */
#include "savetarget.h"

namespace {

bool sameTime(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

bool SaveTarget::stillAsFound(const QByteArray &path, const struct stat &status)
{
    struct stat now;
    // With lstat, a symbolic link now at the path has its own inode and fails the check; a path
    // that is gone gives false.
    if (::lstat(path.constData(), &now) != 0)
        return false;
    return now.st_dev == status.st_dev && now.st_ino == status.st_ino
        && now.st_size == status.st_size && now.st_mode == status.st_mode
        && sameTime(now.st_mtim, status.st_mtim) && sameTime(now.st_ctim, status.st_ctim);
}
