#include "documentsaver.h"
#include "filereplacement.h"
#include "inplacewrite.h"
#include "savetarget.h"

#include <QFile>
#include <QHash>
#include <QSet>

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <unistd.h>

namespace {

// A file by its device and inode: two documents that name one file, by the
// same path or through links, are written once.
using FileKey = QPair<quint64, quint64>;

FileKey keyOf(const struct stat &status)
{
    return { quint64(status.st_dev), quint64(status.st_ino) };
}

FileKey keyOf(dev_t device, ino_t inode)
{
    return { quint64(device), quint64(inode) };
}

// Errors that mean the file went away or was swapped for something else.
bool meansChanged(int error)
{
    return error == ENOENT || error == ENOTDIR || error == ELOOP;
}

class SaveRun
{
public:
    explicit SaveRun(QList<DocumentSaver::Document> &documents) : documents(documents) {}
    DocumentSaver::Result run();

private:
    struct Pending
    {
        qsizetype document;
        FileReplacement replacement;
    };

    enum class Found { Ready, SameAsEarlier, Changed, Failed };

    Found find(qsizetype index, SaveTarget *target, QString *reason);
    Found open(const QByteArray &path, const struct stat &status, SaveTarget *target,
               QString *reason);
    static Found failure(int error, QString *reason);
    bool write(qsizetype index, SaveTarget &target);
    bool writeInPlace(qsizetype index, const SaveTarget &target, const QByteArray &bytes);
    void watch(const SaveTarget &target);
    bool flush();
    bool syncFileSystems(QString *reason);
    bool syncFolders(qsizetype committed, QByteArray *unsynced, QString *reason);
    bool stop(qsizetype index, DocumentSaver::Problem problem, const QString &reason = QString(),
              const QString &path = QString());

    QList<DocumentSaver::Document> &documents;
    std::vector<Pending> batch;
    qint64 batchBytes = 0;
    // One file open on each file system the batch writes to, opened before
    // the batch wrote there: its sync reports any error in writing out
    // what the batch wrote since.
    std::map<dev_t, PosixFile> watchers;
    // The document whose content each file written so far got.
    QHash<FileKey, qsizetype> writers;
    QList<qsizetype> writerOf;
    DocumentSaver::Result result;
    bool stopped = false;
};

DocumentSaver::Result SaveRun::run()
{
    writerOf.fill(-1, documents.size());
    for (qsizetype index = 0; index < documents.size(); ++index) {
        SaveTarget target;
        QString reason;
        const Found found = find(index, &target, &reason);
        if (found == Found::SameAsEarlier)
            continue;
        if (found != Found::Ready) {
            // Files before it are put in place; it and every later one not.
            flush();
            stop(index, found == Found::Changed ? DocumentSaver::Changed : DocumentSaver::Failed,
                 reason);
            return result;
        }
        if (!write(index, target))
            return result;
    }
    if (flush())
        stop(documents.size(), DocumentSaver::NoProblem);
    return result;
}

// Finds the document's file as it was last read or written: the same link,
// a regular file, the same bytes.
SaveRun::Found SaveRun::find(qsizetype index, SaveTarget *target, QString *reason)
{
    const DocumentSaver::Document &document = documents.at(index);
    const QByteArray path = QFile::encodeName(document.path);
    struct stat status;
    if (::lstat(path.constData(), &status) != 0)
        return failure(errno, reason);
    QByteArray real = path;
    if (S_ISLNK(status.st_mode)) {
        // A link to a pipe, device or folder is no document, wherever it
        // led before: say so rather than that it changed.
        struct stat followed;
        const bool reaches = ::stat(path.constData(), &followed) == 0;
        if (reaches && !S_ISREG(followed.st_mode)) {
            *reason = DocumentFile::notRegularFile();
            return Found::Failed;
        }
        // A link that now leads elsewhere would have another file written.
        const QString now = DocumentFile::linkTarget(document.path);
        if (!reaches || now.isEmpty() || now != document.linkTarget)
            return Found::Changed;
        real = QFile::encodeName(now);
        status = followed;
    } else if (!document.linkTarget.isEmpty()) {
        return Found::Changed;
    }
    const Found found = open(real, status, target, reason);
    if (found != Found::Ready)
        return found;

    const auto earlier = writers.constFind(keyOf(target->status));
    if (earlier != writers.constEnd()) {
        writerOf[index] = *earlier;
        return Found::SameAsEarlier;
    }
    if (!target->file.readAll(&target->bytes, target->status.st_size))
        return failure(errno, reason);
    if (!DocumentFile::encodesTo(document.onDisk, document.encoding, target->bytes))
        return Found::Changed;
    return Found::Ready;
}

// Opens the regular file itself, found by its status; a pipe is not opened,
// which could wait for a writer.
SaveRun::Found SaveRun::open(const QByteArray &path, const struct stat &status, SaveTarget *target,
                             QString *reason)
{
    if (!S_ISREG(status.st_mode)) {
        *reason = DocumentFile::notRegularFile();
        return Found::Failed;
    }
    if (!target->file.open(path, O_RDONLY | O_NOFOLLOW) || !target->file.status(&target->status))
        return failure(errno, reason);
    if (keyOf(target->status) != keyOf(status))
        return Found::Changed;
    target->path = path;
    return Found::Ready;
}

SaveRun::Found SaveRun::failure(int error, QString *reason)
{
    if (meansChanged(error))
        return Found::Changed;
    *reason = PosixFile::errorText(error);
    return Found::Failed;
}

bool SaveRun::write(qsizetype index, SaveTarget &target)
{
    const DocumentSaver::Document &document = documents.at(index);
    const QByteArray bytes = DocumentFile::encode(document.text, document.encoding);
    // Replacing a file with other names would split it away from them.
    if (target.status.st_nlink > 1)
        return writeInPlace(index, target, bytes);

    watch(target);
    Pending pending{ index, FileReplacement() };
    QString reason;
    switch (pending.replacement.prepare(target, bytes, &reason)) {
    case FileReplacement::Failed:
        flush();
        return stop(index, DocumentSaver::Failed, reason);
    case FileReplacement::NotPossible:
        return writeInPlace(index, target, bytes);
    case FileReplacement::Prepared:
        break;
    }
    writerOf[index] = index;
    writers.insert(keyOf(target.status), index);
    writers.insert(keyOf(target.status.st_dev, pending.replacement.newInode()), index);
    batch.push_back(std::move(pending));
    batchBytes += bytes.size();
    const bool full = int(batch.size()) >= DocumentSaver::BatchFiles
        || batchBytes >= DocumentSaver::BatchBytes;
    return !full || flush();
}

// The file found is open from before the new file is written, so a sync
// through it sees every error in writing the new file out.
void SaveRun::watch(const SaveTarget &target)
{
    if (watchers.count(target.status.st_dev) == 0)
        watchers.emplace(target.status.st_dev, PosixFile(::dup(target.file.handle())));
}

bool SaveRun::writeInPlace(qsizetype index, const SaveTarget &target, const QByteArray &bytes)
{
    // Files before it are put in place first, so a failure here leaves
    // them saved and it and every later file untouched.
    if (!flush())
        return false;
    QString reason;
    bool changed = false;
    if (!InPlaceWrite::write(target, bytes, &reason, &changed))
        return stop(index, changed ? DocumentSaver::Changed : DocumentSaver::Failed, reason);
    writerOf[index] = index;
    writers.insert(keyOf(target.status), index);
    return true;
}

// Syncs the batch's new files and puts them in place, in order, up to the
// first whose file changed meanwhile; the others are removed.
bool SaveRun::flush()
{
    if (batch.empty())
        return true;
    QString reason;
    bool changed = false;
    qsizetype committed = 0;
    qsizetype failed = -1;
    if (!syncFileSystems(&reason)) {
        // Which file could not be written out is not known: none of the
        // batch replaces its original.
        failed = 0;
    } else {
        while (committed < qsizetype(batch.size())
               && batch[committed].replacement.commit(&reason, &changed))
            ++committed;
        if (committed < qsizetype(batch.size()))
            failed = committed;
    }
    QByteArray unsynced;
    QString unsyncedReason;
    const bool synced = syncFolders(committed, &unsynced, &unsyncedReason);
    const qsizetype failedDocument = failed >= 0 ? batch[failed].document : -1;
    const qsizetype after = batch[committed > 0 ? committed - 1 : 0].document + (committed > 0);
    batch.clear(); // removes the new files that were not put in place
    batchBytes = 0;
    if (!synced) {
        // The files are in place, but their names may not last a crash.
        stop(failedDocument >= 0 ? failedDocument : after, DocumentSaver::Failed, unsyncedReason,
             QFile::decodeName(unsynced));
        return false;
    }
    if (failedDocument >= 0)
        return stop(failedDocument, changed ? DocumentSaver::Changed : DocumentSaver::Failed, reason);
    return true;
}

// One sync of each file system writes the whole batch out, and reports
// any error in doing so.
bool SaveRun::syncFileSystems(QString *reason)
{
    bool synced = true;
    for (auto &watcher : watchers) {
#ifdef Q_OS_LINUX
        if (synced && ::syncfs(watcher.second.handle()) != 0) {
            *reason = PosixFile::errorText(errno);
            synced = false;
        }
#endif
        watcher.second.close();
    }
    watchers.clear();
    return synced;
}

// The renames last only once their folders are synced.
bool SaveRun::syncFolders(qsizetype committed, QByteArray *unsynced, QString *reason)
{
    QSet<QByteArray> folders;
    for (qsizetype i = 0; i < committed; ++i) {
        const QByteArray folder = batch[i].replacement.folder();
        if (folders.contains(folder))
            continue;
        folders.insert(folder);
        if (!PosixFile::syncFolder(folder)) {
            // Taken now: removing the batch's other new files resets errno.
            *reason = PosixFile::errorText(errno);
            *unsynced = folder;
            return false;
        }
    }
    return true;
}

// Ends the save at a document, or after the last: every document before
// it is saved and remembers what its file now holds. The first stop counts.
bool SaveRun::stop(qsizetype index, DocumentSaver::Problem problem, const QString &reason,
                   const QString &path)
{
    if (stopped)
        return false;
    stopped = true;
    result.problem = problem;
    result.saved = index;
    result.reason = reason;
    if (problem != DocumentSaver::NoProblem)
        result.path = path.isEmpty() ? documents.at(index).path : path;
    for (qsizetype i = 0; i < index; ++i)
        documents[i].onDisk = documents.at(writerOf.at(i)).text;
    return false;
}

} // namespace

DocumentSaver::Result DocumentSaver::save(QList<Document> &documents)
{
    SaveRun run(documents);
    return run.run();
}
