#ifndef FILEATTRIBUTES_H
#define FILEATTRIBUTES_H

#include <QByteArray>
#include <QList>

// The extended attributes of an open file, access control lists among them.
class FileAttributes
{
public:
    // Gives the second file exactly the first one's attributes. False when
    // one cannot be read, set or removed.
    static bool copy(int from, int to);
    // The names of a file's attributes; false when they cannot be listed.
    static bool names(int descriptor, QList<QByteArray> *out);
};

#endif // FILEATTRIBUTES_H
