#ifndef FILESYSTEM_H
#define FILESYSTEM_H

#include <QByteArray>

#include <sys/types.h>

// What a save needs to know about the file system a file is on.
class FileSystem
{
public:
    // Whether one sync of the whole file system an open file is on writes
    // out every file written there and reports any error in doing so; where
    // it does not, each new file must be synced by itself.
    static bool syncReportsErrors(int descriptor);
    // The same for a file system of the given type (as statfs gives it)
    // under a kernel of the given release (as uname gives it): only file
    // systems known to report through it, and only since Linux 5.8.
    static bool syncReportsErrors(qint64 type, const QByteArray &kernelRelease);

    // How many bytes of every file system wait to be written out, as the
    // kernel counts them; 0 where that is not known.
    static qint64 unwrittenBytes();

    // Where the file system an open file is on is mounted, for messages;
    // empty when that cannot be found.
    static QByteArray mountPoint(int descriptor);
    // The same from a mount table (as /proc/self/mountinfo gives it): the
    // mount of the given id, or where the id is not known (below zero) or
    // not listed, a mount of the given device.
    static QByteArray mountPoint(const QByteArray &mountTable, qint64 mountId, dev_t device);
};

#endif // FILESYSTEM_H
