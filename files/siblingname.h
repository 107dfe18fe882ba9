#ifndef SIBLINGNAME_H
#define SIBLINGNAME_H

#include <QByteArray>

// Names for the files a save makes beside a document's file (new contents,
// backups): the file's own name followed by a suffix, so that a file left
// behind says whose it is. File systems take names of at most 255 bytes; a
// name that would be longer keeps as much of the file's name as fits and a
// hash of the whole name, so that two long names never share one.
class SiblingName
{
public:
    static constexpr int MaxName = 255;

    // The path of a file beside path, named after it with the suffix.
    static QByteArray beside(const QByteArray &path, const QByteArray &suffix);
    // A name of at most MaxName bytes for name followed by suffix.
    static QByteArray of(const QByteArray &name, const QByteArray &suffix);
};

#endif // SIBLINGNAME_H
