#ifndef FILETESTING_H
#define FILETESTING_H

#include "documentsaver.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <sys/resource.h>
#include <sys/types.h>

// Shared by the tests of reading and writing files.
namespace FileTesting {

// An ordinary user and group for the permission cases.
const uid_t User = 65534;
const gid_t Group = 65534;

QByteArray native(const QString &path);
// Every entry of a folder, hidden ones included.
QStringList entriesOf(const QString &folder);
// Lines of text, so that a file cut anywhere differs from the whole.
QByteArray lines(char letter, int size);
// A document read from its file as the window reads it, given the file's
// text with the added text in front.
DocumentSaver::Document loaded(const QString &path, const QString &added);
// Whether files can be made without a name in the folder (not on FUSE
// mounts, for one): a save batches only such new files.
bool makesUnnamedFiles(const QString &folder);
// Becomes an ordinary user for good; only for a forked child.
bool becomeUser();

// The file size limit for writes, with the signal that comes with it, for
// as long as the object lives.
class FileSizeLimit
{
public:
    FileSizeLimit(rlim_t bytes, void (*onSignal)(int));
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

    bool set = false;

private:
    struct rlimit saved {};
    void (*previousHandler)(int) = nullptr;
};

} // namespace FileTesting

#endif // FILETESTING_H
