#ifndef FILEREPLACEMENT_H
#define FILEREPLACEMENT_H

#include "fileidentity.h"
#include "newfile.h"

#include <QByteArray>
#include <QString>

#include <sys/stat.h>

struct SaveTarget;

// The new content of one file, written to a new file in its folder that
// takes the old one's owner, mode and extended attributes, and that replaces
// it only once its content is known to be on disk. Where the file system
// allows, the new file has no name until just before it replaces the old
// one, so that a program killed meanwhile leaves nothing behind. The caller
// syncs many new files at once between preparing them and replacing, or has
// each synced as it is prepared.
class FileReplacement
{
public:
    // Why a file cannot be replaced, so that it must be overwritten where
    // it is instead.
    enum class Obstacle {
        None,
        // Its folder takes no new file (no permission, read-only, a name
        // too long for it).
        FolderTakesNoNewFile,
        // The new file cannot be given all the old one has: its owner,
        // mode bits, attributes or inode flags.
        IdentityNotGiven,
        // A file is mounted over its name, which no rename can replace.
        NameMountedOver
    };
    enum Outcome {
        Prepared,
        Failed,
        // The file cannot be replaced: obstacle() tells why.
        Obstructed,
        // No descriptor is left for the new file.
        OutOfDescriptors,
        // Nothing was made: the folder makes no file without a name, and a
        // named one was not allowed yet.
        NeedsName
    };
    enum class Replacing {
        Replaced,
        // The old file is no longer as it was found.
        Changed,
        // The old file's name cannot be replaced: obstacle() tells why.
        Obstructed,
        Failed
    };

    FileReplacement() = default;
    FileReplacement(FileReplacement &&) = default;
    // Assigning would drop the new file of the object assigned to without
    // removing it.
    FileReplacement &operator=(FileReplacement &&) = delete;
    ~FileReplacement();

    // Writes the new file; syncs it too when syncNow is set, and always
    // when it has a name from the start, since such a file replaces the old
    // one right away: a program killed meanwhile then leaves at most one.
    // Where the folder makes no file without a name and mayBeNamed is false,
    // makes nothing and returns NeedsName: the caller can first have the
    // unnamed new files it holds take their names, so that a kill leaves
    // at most this named one, and then prepare again with mayBeNamed true.
    Outcome prepare(const SaveTarget &target, const QByteArray &bytes, bool syncNow, QString *reason,
                    bool mayBeNamed);
    // Syncs a new file prepared without its sync.
    bool sync(QString *reason);
    // Whether the new file has had a name from the start.
    bool isNamed() const { return newFile.hasName(); }
    // Gives the new file the old one's name, if the old one is still as it
    // was found.
    Replacing replace(QString *reason);
    // Removes the new file; the old one stays as it is.
    void discard();

    Obstacle obstacle() const { return blocked; }
    QByteArray folder() const;
    // The old file's path, which the new one takes: once replaced, a file in
    // folder() to sync it through where it cannot be opened itself.
    QByteArray path() const { return targetPath; }
    dev_t device() const { return original.st_dev; }
    // The new file, which once it replaced the old one is the one the path
    // leads to.
    FileIdentity identity() const { return newIdentity; }

private:
    bool giveName(QString *reason);
    static bool adoptIdentity(int from, int to, const struct stat &original,
                              const struct stat &made);
    Outcome failedToCreate(int error, QString *reason);

    // The new file; removed when this goes, unless it took the old one's
    // name.
    NewFile newFile;
    QByteArray targetPath;
    struct stat original {};
    FileIdentity newIdentity;
    Obstacle blocked = Obstacle::None;
};

#endif // FILEREPLACEMENT_H
