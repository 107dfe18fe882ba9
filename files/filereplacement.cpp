#include "filereplacement.h"
#include "fileattributes.h"
#include "savetarget.h"
#include "siblingname.h"

#include <QRandomGenerator>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr qsizetype LargeFile = 1024 * 1024;

// Named after the file, so that one left by a crash says whose it is.
const QByteArray NewSuffix = QByteArrayLiteral(".ulvenor-new-");

bool outOfDescriptors(int error)
{
    return error == EMFILE || error == ENFILE;
}

QByteArray randomLetters(int count)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QByteArray text(count, Qt::Uninitialized);
    for (char &c : text)
        c = letters[QRandomGenerator::global()->bounded(int(sizeof letters - 1))];
    return text;
}

} // namespace

FileReplacement::~FileReplacement()
{
    discard();
}

FileReplacement::Outcome FileReplacement::prepare(const SaveTarget &target, const QByteArray &bytes,
                                                  bool syncNow, QString *reason,
                                                  bool mayBeNamed)
{
    targetPath = target.path;
    original = target.status;
    switch (newFile.create(targetPath, NewSuffix + "XXXXXX", mayBeNamed)) {
    case NewFile::Made:
        break;
    case NewFile::NeedsName:
        return NeedsName;
    case NewFile::Failed:
        return failedToCreate(errno, reason);
    }
    PosixFile &file = newFile.file();
    // A named new file is closed once written and synced: it replaces its
    // file right away, by name.
    const bool named = newFile.hasName();
    // The inode flags before the content: btrfs turns copy-on-write off
    // only for an empty file.
    if (!FileAttributes::copyFlags(target.file.handle(), file.handle())) {
        discard();
        blocked = Obstacle::IdentityNotGiven;
        return Obstructed;
    }
    struct stat status;
    // The rest of the identity after the content: writing would drop a
    // capability set on the file.
    if (!file.writeAll(bytes.constData(), bytes.size()) || !file.status(&status)) {
        *reason = PosixFile::errorText(errno);
        discard();
        return Failed;
    }
    if (!adoptIdentity(target.file.handle(), file.handle(), original, status)) {
        discard();
        blocked = Obstacle::IdentityNotGiven;
        return Obstructed;
    }
    newIdentity = FileIdentity::of(status);
#ifdef Q_OS_LINUX
    // A large file starts going to disk now, while the next ones are
    // prepared; the batch's sync then waits for less.
    if (!syncNow && bytes.size() >= LargeFile)
        ::sync_file_range(file.handle(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    if (((syncNow || named) && !file.sync()) || (named && !newFile.close())) {
        *reason = PosixFile::errorText(errno);
        discard();
        return Failed;
    }
    return Prepared;
}

bool FileReplacement::sync(QString *reason)
{
    if (newFile.file().sync())
        return true;
    *reason = PosixFile::errorText(errno);
    return false;
}

FileReplacement::Outcome FileReplacement::failedToCreate(int error, QString *reason)
{
    *reason = PosixFile::errorText(error);
    if (PosixFile::folderRefuses(error)) {
        blocked = Obstacle::FolderTakesNoNewFile;
        return Obstructed;
    }
    return outOfDescriptors(error) ? OutOfDescriptors : Failed;
}

bool FileReplacement::adoptIdentity(int from, int to, const struct stat &original,
                                    const struct stat &made)
{
    if ((made.st_uid != original.st_uid || made.st_gid != original.st_gid)
        && ::fchown(to, original.st_uid, original.st_gid) != 0)
        return false;
    if (!FileAttributes::copy(from, to))
        return false;
    // Last, since the owner change clears set-ID bits; root would keep them
    // anyway, a user may not add them.
    return PosixFile::setMode(to, original.st_mode & 07777);
}

FileReplacement::Replacing FileReplacement::replace(QString *reason)
{
    if (!SaveTarget::stillAsFound(targetPath, original))
        return Replacing::Changed;
    if (!newFile.hasName() && !giveName(reason))
        return Replacing::Failed;
    if (::rename(newFile.path().constData(), targetPath.constData()) != 0) {
        const int error = errno;
        *reason = PosixFile::errorText(error);
        discard();
        if (error != EBUSY)
            return Replacing::Failed;
        blocked = Obstacle::NameMountedOver;
        return Replacing::Obstructed;
    }
    newFile.keep();
    return Replacing::Replaced;
}

// Names the file without a name beside the old one, just before the rename
// that puts it in the old one's place.
bool FileReplacement::giveName(QString *reason)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (newFile.giveName(SiblingName::beside(targetPath, NewSuffix + randomLetters(6)))) {
            if (newFile.close())
                return true;
            break;
        }
        if (errno != EEXIST)
            break;
    }
    *reason = PosixFile::errorText(errno);
    discard();
    return false;
}

void FileReplacement::discard()
{
    newFile.remove();
}

QByteArray FileReplacement::folder() const
{
    return PosixFile::folderOf(targetPath);
}
