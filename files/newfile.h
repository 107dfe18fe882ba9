#ifndef NEWFILE_H
#define NEWFILE_H

#include "posixfile.h"

#include <QByteArray>

// A file a save makes in a folder, for new content or a backup. It has no
// name where the file system allows, so that one cut short by a crash
// leaves nothing behind; elsewhere it is made under a free name beside a
// given path. It takes its lasting name only once it is whole, and never
// over an existing file. It is removed when it goes, unless kept.
class NewFile
{
public:
    enum Creation {
        Made,
        // The folder makes no file without a name, and a named one was not
        // wanted: nothing was made.
        NeedsName,
        // Nothing was made; errno tells why.
        Failed
    };

    NewFile() = default;
    NewFile(NewFile &&other) noexcept;
    NewFile &operator=(NewFile &&) = delete;
    ~NewFile();

    // Makes the file in the folder of beside: without a name where the
    // file system allows; otherwise, when mayBeNamed, named after beside
    // with pattern added, whose last six characters are "XXXXXX".
    Creation create(const QByteArray &beside, const QByteArray &pattern, bool mayBeNamed = true);
    PosixFile &file() { return opened; }
    bool hasName() const { return !name.isEmpty(); }
    // Its name, empty while it has none.
    QByteArray path() const { return name; }
    // Gives it the name path, or moves it there from the one it had, never
    // over an existing file: false with EEXIST tells that the name is taken.
    bool giveName(const QByteArray &path);
    // Closes it; it keeps its name. Tells whether the close reported an
    // error.
    bool close();
    // Leaves the file as it is from now on, closed: it is finished, or has
    // taken another file's name.
    void keep();
    // Removes its name, if it has one, and closes it; errno stays as it
    // was, so that the failure that led here can still be told.
    void remove();

private:
    bool openUnnamed(const QByteArray &folder);
    bool openNamed(const QByteArray &beside, const QByteArray &pattern);
    // Names the file without a name, moves the named one.
    bool link(const QByteArray &path) const;
    bool moveTo(const QByteArray &path) const;

    PosixFile opened;
    QByteArray name;
};

#endif // NEWFILE_H
