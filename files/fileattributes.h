#ifndef FILEATTRIBUTES_H
#define FILEATTRIBUTES_H

#include <QByteArray>
#include <QList>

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
};

#endif // FILEATTRIBUTES_H
