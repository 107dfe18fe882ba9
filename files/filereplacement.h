#ifndef FILEREPLACEMENT_H
#define FILEREPLACEMENT_H

#include "posixfile.h"

#include <QByteArray>
#include <QString>

#include <sys/stat.h>

struct SaveTarget;

// The new content of one file, written to a new file in its folder that
// takes the old one's owner, mode and extended attributes, and that replaces
// it only once its content is known to be on disk. Where the file system
// allows, the new file has no name until it is put in place, so that a
// program killed meanwhile leaves nothing behind. The caller syncs many new
// files at once between preparing them and putting them in place, or has
// each synced as it is prepared.
class FileReplacement
{
public:
    enum Outcome {
        Prepared,
        Failed,
        // The new file cannot be made or cannot be given all the old one
        // has: the file must be rewritten in place.
        NotPossible,
        // No descriptor is left for the new file.
        OutOfDescriptors
    };
    enum class Placing {
        Placed,
        // The old file is no longer as it was found.
        Changed,
        // The old file's name cannot be replaced, as a file mounted over
        // it: the file must be rewritten in place.
        Busy,
        Failed
    };

    FileReplacement() = default;
    FileReplacement(FileReplacement &&) = default;
    // Assigning would drop the new file of the object assigned to without
    // removing it.
    FileReplacement &operator=(FileReplacement &&) = delete;
    ~FileReplacement();

    // Writes the new file; syncs it too when syncNow is set.
    Outcome prepare(const SaveTarget &target, const QByteArray &bytes, bool syncNow, QString *reason);
    // Puts the new file in the old one's place, if the old one is still as
    // it was found.
    Placing putInPlace(QString *reason);
    // Removes the new file; the old one stays as it is.
    void discard();

    QByteArray folder() const;
    dev_t device() const { return original.st_dev; }

private:
    bool create(PosixFile *named, QString *reason, Outcome *failure);
    bool giveName(QString *reason);
    static bool adoptIdentity(int from, int to, const struct stat &original,
                              const struct stat &made);

    // The new file, open while it has no name.
    PosixFile unnamed;
    // Its name, once it has one.
    QByteArray newPath;
    QByteArray targetPath;
    struct stat original {};
};

#endif // FILEREPLACEMENT_H
