#ifndef SAVETARGET_H
#define SAVETARGET_H

#include "posixfile.h"

#include <QByteArray>

#include <sys/stat.h>

// A document's file as found just before it is written: the regular file
// itself (its symbolic link followed), open for reading, and what it holds.
struct SaveTarget
{
    QByteArray path;
    PosixFile file;
    struct stat status {};
    QByteArray bytes;

    // Whether the file at the path is still the one found, untouched since:
    // the same inode, size, mode, modification and change times.
    static bool stillAsFound(const QByteArray &path, const struct stat &found);
};

#endif // SAVETARGET_H
