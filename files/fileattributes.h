#ifndef FILEATTRIBUTES_H
#define FILEATTRIBUTES_H

#include <QByteArray>
#include <QList>

#include <sys/types.h>

// The extended attributes of an open file, access control lists among them,
// and the inode flags its owner may set (no dump, no access time, sync...).
class FileAttributes
{
public:
    // Gives the second file exactly the first one's attributes. False when
    // one cannot be read, set or removed.
    static bool copy(int from, int to);
    // Gives the second file exactly the first one's owner-settable flags.
    static bool copyFlags(int from, int to);
    // The names of a file's attributes; false when they cannot be listed.
    static bool names(int descriptor, QList<QByteArray> *out);

    // The system calls whose failures decide between replacing a file and
    // overwriting it. Replaceable so that what this machine's file systems
    // and privileges never give (no attributes at all, an alias already
    // gone, a flag refused) can be seen to be handled.
    struct Calls
    {
        // As ioctl with FS_IOC_SETFLAGS.
        int (*setFlags)(int descriptor, const int *flags);
        ssize_t (*flistxattr)(int, char *, size_t);
        int (*fremovexattr)(int, const char *);
    };
    static Calls &calls();
    static Calls systemCalls();
};

#endif // FILEATTRIBUTES_H
