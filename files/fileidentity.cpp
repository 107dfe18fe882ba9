/*
 * Builds a file's identity from stat results or a path, and hashes device and inode together for
 * Qt hash containers.
 */
#include "fileidentity.h"

#include <QHashFunctions>

FileIdentity FileIdentity::of(const struct stat &status)
{
    return FileIdentity{ quint64(status.st_dev), quint64(status.st_ino) };
}

FileIdentity FileIdentity::at(const QByteArray &path)
{
    struct stat status;
    // stat follows symbolic links, so a link and its target give one identity.
    if (::stat(path.constData(), &status) != 0)
        return FileIdentity();
    return of(status);
}

size_t qHash(const FileIdentity &identity, size_t seed)
{
    return qHashMulti(seed, identity.device, identity.inode);
}
