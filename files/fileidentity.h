#ifndef FILEIDENTITY_H
#define FILEIDENTITY_H

#include <QByteArray>
#include <QtGlobal>

#include <sys/stat.h>

// Which file a path leads to, its links followed: its device and inode.
// Two paths lead to one file exactly when they give one identity.
struct FileIdentity
{
    quint64 device = 0;
    quint64 inode = 0;

    // No file has inode 0: an identity not known.
    bool isKnown() const { return inode != 0; }

    static FileIdentity of(const struct stat &status);
    // The file the path leads to now; not known when it leads nowhere.
    static FileIdentity at(const QByteArray &path);

    friend bool operator==(const FileIdentity &a, const FileIdentity &b)
    {
        return a.device == b.device && a.inode == b.inode;
    }
    friend bool operator!=(const FileIdentity &a, const FileIdentity &b) { return !(a == b); }
};

size_t qHash(const FileIdentity &identity, size_t seed = 0);

#endif // FILEIDENTITY_H
