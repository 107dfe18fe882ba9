#ifndef INPLACEWRITE_H
#define INPLACEWRITE_H

#include <QByteArray>
#include <QString>

struct SaveTarget;

// Rewrites a file where it is, keeping its inode and with it its other
// names, owner, mode, set-ID bits, capabilities and attributes. Its previous
// bytes go to a backup copy first, beside it or, where its folder takes no
// new file, in the per-user data folder, named only once whole and synced;
// the backup goes once the new content is synced, or once a failed write's
// old content is back and reads back equal. A file that cannot be backed
// up is not touched. So at every moment the file is whole, old or new, or
// its old bytes are in the backup.
class InPlaceWrite
{
public:
    // False with a reason when the file could not be written; changed tells
    // when that is because it is no longer the file that was found.
    static bool write(const SaveTarget &target, const QByteArray &bytes, QString *reason,
                      bool *changed);
    // Where backups go when a file's own folder takes no new file.
    static QString backupFolder();
    // What a backup's name ends with.
    static QByteArray backupSuffix();
};

#endif // INPLACEWRITE_H
