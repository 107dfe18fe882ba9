#ifndef POSIXFILE_H
#define POSIXFILE_H

#include <QByteArray>
#include <QString>

#include <sys/stat.h>
#include <sys/types.h>

// One open file descriptor, closed when it goes. Reading and saving work on
// descriptors so that what is checked is what is then read or written, and
// so that every step's error is seen.
class PosixFile
{
public:
    PosixFile() = default;
    explicit PosixFile(int descriptor) : fd(descriptor) {}
    ~PosixFile();
    PosixFile(const PosixFile &) = delete;
    PosixFile &operator=(const PosixFile &) = delete;
    PosixFile(PosixFile &&other) noexcept;
    PosixFile &operator=(PosixFile &&other) noexcept;

    // Opens without waiting for a writer, should the path name a pipe.
    bool open(const QByteArray &path, int flags);
    bool isOpen() const { return fd >= 0; }
    int handle() const { return fd; }

    bool status(struct stat *out) const;
    // Reads from the current offset to the end; size is a hint.
    bool readAll(QByteArray *out, qint64 size);
    // Writes every byte, at the current offset or at a given one; written,
    // when given, counts the bytes that went in, also on failure.
    bool writeAll(const char *data, qint64 size);
    bool writeAllAt(const char *data, qint64 size, qint64 offset, qint64 *written = nullptr);
    bool sync();
    // Closes and tells whether the close reported an error.
    bool close();

    // The system calls behind writing, syncing and closing, the mode
    // change that gives an overwritten file back its set-ID bits, and the
    // copy of a descriptor kept to learn of a file system's write errors. Replaceable
    // so that the failures a healthy disk never gives (an I/O error from a
    // sync, a write that takes nothing, a bit left out) can be seen to be
    // handled.
    struct Calls
    {
        ssize_t (*write)(int, const void *, size_t);
        ssize_t (*pwrite)(int, const void *, size_t, off_t);
        int (*fsync)(int);
        int (*close)(int);
        int (*fchmod)(int, mode_t);
        // As dup, the copy closed on exec.
        int (*duplicate)(int);
    };
    static Calls &calls();
    static Calls systemCalls();

    // The system's text for an error number, as in "No space left on device".
    static QString errorText(int error);
    // The folder part of a path.
    static QByteArray folderOf(const QByteArray &path);
    // Gives an open file the mode bits (07777); false with EPERM where the
    // system quietly left one out, as it does with the set-group-ID bit of
    // a group the user is not in.
    static bool setMode(int descriptor, mode_t mode);
    // Syncs a folder, so that names made or changed in it last. A folder
    // that has no sync counts as synced. A folder this user may write but
    // not read (a drop folder) cannot be opened for its sync: then its whole
    // file system is synced through fileInIt, a file in it, and where none
    // is given or it cannot be opened either, the folder counts as synced.
    static bool syncFolder(const QByteArray &folder, const QByteArray &fileInIt);
    // Whether an error in syncing says that there is no sync to be had.
    static bool takesNoSync(int error);
    // Whether an error in making a file says that its folder takes no new
    // file, while files already in it may still be writable.
    static bool folderRefuses(int error);

private:
    int fd = -1;
};

#endif // POSIXFILE_H
