#ifndef FILEREPLACEMENT_H
#define FILEREPLACEMENT_H

#include "posixfile.h"

#include <QByteArray>
#include <QString>

#include <sys/stat.h>

struct SaveTarget;

// The new content of one file, written to a new file beside it that takes
// the old one's owner, mode and extended attributes, and that replaces it
// only once its content is known to be on disk. The caller syncs many new
// files at once between preparing and committing them.
class FileReplacement
{
public:
    enum Outcome {
        Prepared,
        Failed,
        // The new file cannot be made or cannot be given all the old one
        // has: the file must be rewritten in place.
        NotPossible
    };

    FileReplacement() = default;
    FileReplacement(FileReplacement &&) = default;
    FileReplacement &operator=(FileReplacement &&) = default;
    ~FileReplacement();

    // Writes the new file and closes it.
    Outcome prepare(const SaveTarget &target, const QByteArray &bytes, QString *reason);
    // Puts the new file in the old one's place, if the old one is still as
    // it was found; changed tells when that is why it was not.
    bool commit(QString *reason, bool *changed);
    // Removes the new file; the old one stays as it is.
    void discard();

    ino_t newInode() const { return created; }
    QByteArray folder() const;

private:
    static bool adoptIdentity(int from, int to, const struct stat &original,
                              const struct stat &made);

    QByteArray newPath;
    QByteArray targetPath;
    struct stat original {};
    ino_t created = 0;
};

#endif // FILEREPLACEMENT_H
