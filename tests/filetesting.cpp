/*
 * Helpers shared by the file tests, built on the platform's own file calls where Qt has none. They
 * cover encoding paths, listing a folder with hidden entries, and making text in which any cut
 * shows. They also build a document as the window reads it, probe whether a folder allows unnamed
 * files, and drop to an ordinary user. FileSizeLimit lowers the write size limit and installs a
 * SIGXFSZ handler for its lifetime, then puts both back.
 */
#include "filetesting.h"

#include <QDir>
#include <QFile>

#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

namespace FileTesting {

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

QStringList entriesOf(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

QByteArray lines(char letter, int size)
{
    QByteArray bytes(size, letter);
    // A newline every 64th byte: size 130 gives '\n' at indexes 63 and 127; a size under 64 has
    // none.
    for (int i = 63; i < size; i += 64)
        bytes[i] = '\n';
    return bytes;
}

DocumentSaver::Document loaded(const QString &path, const QString &added)
{
    DocumentSaver::Document document;
    document.path = path;
    // On failure only a warning is logged and the document is still returned, with text built from
    // whatever onDisk holds.
    if (!DocumentFile::read(path, &document.onDisk, &document.encoding, nullptr, &document.linkTarget,
                            &document.file))
        qWarning("cannot read %ls", qUtf16Printable(path));
    document.text = added + document.onDisk;
    return document;
}

bool makesUnnamedFiles(const QString &folder)
{
    // O_TMPFILE asks for a file with no name in the folder; where the filesystem cannot make one,
    // open fails and the answer is false.
    const int descriptor = ::open(native(folder).constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (descriptor < 0)
        return false;
    ::close(descriptor);
    return true;
}

bool becomeUser()
{
    // Groups and group id are dropped while still root, before setuid; after it, setgid would no
    // longer be allowed.
    return ::setgroups(0, nullptr) == 0 && ::setgid(Group) == 0 && ::setuid(User) == 0;
}

FileSizeLimit::FileSizeLimit(rlim_t bytes, void (*onSignal)(int))
{
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // The handler goes in before the limit is lowered, so a write past the limit raises SIGXFSZ to
    // onSignal rather than the default action, which ends the process.
    previousHandler = std::signal(SIGXFSZ, onSignal);
    struct rlimit limit = saved;
    limit.rlim_cur = bytes;
    // set only tells whether the limit took; the handler stays installed either way, and the
    // destructor restores both.
    set = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

FileSizeLimit::~FileSizeLimit()
{
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);
}

} // namespace FileTesting
