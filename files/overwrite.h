#ifndef OVERWRITE_H
#define OVERWRITE_H

#include <QByteArray>
#include <QString>

struct SaveTarget;

// Overwrites a file: rewrites it where it is, keeping its inode and with
// it its other names, owner, mode, set-ID bits, capabilities and attributes. Its previous
// bytes go to a backup copy first, beside it or, where its folder takes no
// new file, in the per-user data folder, named only once whole and synced;
// the backup goes once the new content is synced, or once a failed write's
// old content is back and reads back equal. A file that cannot be backed
// up is not touched. So at every moment the file is whole, old or new, or
// its old bytes are in the backup.
class Overwrite
{
public:
    enum Outcome {
        Written,
        // Not written, with a reason.
        Failed,
        // Not written: it is no longer the file that was found.
        Changed,
        // The new content is written and synced, but closing the file
        // reported an error: the reason says so.
        WrittenWithError
    };
    static Outcome write(const SaveTarget &target, const QByteArray &bytes, QString *reason);
    // Where backups go when a file's own folder takes no new file.
    static QString backupFolder();
    // What a backup's name ends with.
    static QByteArray backupSuffix();
};

#endif // OVERWRITE_H
