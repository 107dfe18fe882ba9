#include "documentsaver.h"
#include "descriptorlimit.h"
#include "filereplacement.h"
#include "filesystem.h"
#include "inplacewrite.h"
#include "savehooks.h"
#include "savetarget.h"

#include <QFile>
#include <QHash>

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <optional>
#include <unistd.h>

namespace {

using Document = DocumentSaver::Document;
using Problem = DocumentSaver::Problem;

// Errors that mean the file went away or was swapped for something else.
bool meansChanged(int error)
{
    return error == ENOENT || error == ENOTDIR || error == ELOOP;
}

// The file a path leads to now, links followed, by device and inode.
using FileKey = QPair<quint64, quint64>;

bool fileAt(const QByteArray &path, FileKey *key)
{
    struct stat status;
    if (::stat(path.constData(), &status) != 0)
        return false;
    *key = { quint64(status.st_dev), quint64(status.st_ino) };
    return true;
}

QByteArray nativePath(const Document &document)
{
    return QFile::encodeName(document.path);
}

// Where a save ends: the first document not saved, why, and what the
// problem is about when that is not the document's own file.
struct Stop
{
    qsizetype document = 0;
    Problem problem = DocumentSaver::Failed;
    QString reason;
    QString elsewhere;
};
using MaybeStop = std::optional<Stop>;

class SaveRun
{
public:
    explicit SaveRun(QList<Document> &documents) : documents(documents) {}
    DocumentSaver::Result run();

private:
    struct Pending
    {
        qsizetype document;
        FileReplacement replacement;
    };

    void findSameFiles();
    MaybeStop saveDocument(qsizetype index);
    MaybeStop checkStillSameFile(qsizetype index);
    MaybeStop findUnchanged(qsizetype index, SaveTarget *target);
    MaybeStop write(qsizetype index, const SaveTarget &target);
    MaybeStop writeInPlace(qsizetype index, const SaveTarget &target, const QByteArray &bytes);
    MaybeStop rewriteWhereItIs(qsizetype index, const SaveTarget &target, const QByteArray &bytes);
    bool syncsOncePerBatch(const SaveTarget &target);
    void sampleWriteErrors(const SaveTarget &target);
    MaybeStop flush();
    MaybeStop flushThen(const Stop &stop);
    MaybeStop syncFileSystems();
    MaybeStop putInPlace(QList<QByteArray> *folders, qsizetype *nextDocument);
    MaybeStop syncFolders(const QList<QByteArray> &folders, qsizetype nextDocument);
    Stop stopAt(qsizetype index, Problem problem, const QString &reason = QString()) const;
    Stop failureAt(qsizetype index, int error) const;
    Stop changedAt(qsizetype index) const;
    DocumentSaver::Result finish(const MaybeStop &stop);

    QList<Document> &documents;
    DescriptorLimit descriptors{ DocumentSaver::BatchFiles };
    // For each document, the first whose path led to the same file when the
    // save began: the one whose content that file gets.
    QList<qsizetype> firstOfFile;
    std::vector<Pending> batch;
    qint64 batchBytes = 0;
    // Whether each file system met reports write-out errors in one sync.
    std::map<dev_t, bool> syncsOnce;
    // One file open on each such file system the batch writes to, opened
    // before the batch wrote there: a sync through it reports any error in
    // writing out what the batch wrote since.
    std::map<dev_t, PosixFile> errorSamples;
};

DocumentSaver::Result SaveRun::run()
{
    findSameFiles();
    for (qsizetype index = 0; index < documents.size(); ++index) {
        if (MaybeStop stop = saveDocument(index))
            return finish(stop);
    }
    return finish(flush());
}

// Before anything is written, while every file is still the one loaded:
// afterwards a number freed by a replaced file may name another file.
void SaveRun::findSameFiles()
{
    QHash<FileKey, qsizetype> firstByFile;
    firstOfFile.resize(documents.size());
    for (qsizetype index = 0; index < documents.size(); ++index) {
        firstOfFile[index] = index;
        FileKey key;
        if (!fileAt(nativePath(documents.at(index)), &key))
            continue; // gone: its own check stops the save at it
        const auto first = firstByFile.constFind(key);
        if (first != firstByFile.constEnd())
            firstOfFile[index] = *first;
        else
            firstByFile.insert(key, index);
    }
}

MaybeStop SaveRun::saveDocument(qsizetype index)
{
    if (SaveHooks::beforeDocument)
        SaveHooks::beforeDocument(index);
    if (firstOfFile.at(index) != index)
        return checkStillSameFile(index);
    SaveTarget target;
    if (MaybeStop stop = findUnchanged(index, &target))
        return flushThen(*stop);
    return write(index, target);
}

// A document whose file an earlier one writes is saved with it, as long as
// both paths still lead to one file.
MaybeStop SaveRun::checkStillSameFile(qsizetype index)
{
    FileKey now;
    FileKey first;
    if (fileAt(nativePath(documents.at(index)), &now)
        && fileAt(nativePath(documents.at(firstOfFile.at(index))), &first) && now == first)
        return {};
    return flushThen(changedAt(index));
}

// Finds the document's file as it was last read or written: the same link,
// a regular file this user may write, the same bytes.
MaybeStop SaveRun::findUnchanged(qsizetype index, SaveTarget *target)
{
    const Document &document = documents.at(index);
    const QByteArray path = nativePath(document);
    struct stat status;
    if (::lstat(path.constData(), &status) != 0)
        return failureAt(index, errno);
    QByteArray real = path;
    if (S_ISLNK(status.st_mode)) {
        // A link to a pipe, device or folder is no document, wherever it
        // led before: say so rather than that it changed.
        struct stat followed;
        const bool reaches = ::stat(path.constData(), &followed) == 0;
        if (reaches && !S_ISREG(followed.st_mode))
            return stopAt(index, DocumentSaver::Failed, DocumentFile::notRegularFile());
        // A link that now leads elsewhere would have another file written.
        const QString now = DocumentFile::linkTarget(document.path);
        if (!reaches || now.isEmpty() || now != document.linkTarget)
            return changedAt(index);
        real = QFile::encodeName(now);
        status = followed;
    } else if (!document.linkTarget.isEmpty()) {
        return changedAt(index);
    }
    // A pipe is not opened, which could wait for a writer.
    if (!S_ISREG(status.st_mode))
        return stopAt(index, DocumentSaver::Failed, DocumentFile::notRegularFile());
    if (!target->file.open(real, O_RDONLY | O_NOFOLLOW) || !target->file.status(&target->status))
        return failureAt(index, errno);
    if (target->status.st_dev != status.st_dev || target->status.st_ino != status.st_ino)
        return changedAt(index);
    target->path = real;
    // Replacing a file needs only its folder to be writable: ask as opening
    // the file for writing would, so that a read-only file stays so.
    if (::faccessat(AT_FDCWD, real.constData(), W_OK, AT_EACCESS) != 0)
        return failureAt(index, errno);
    if (!target->file.readAll(&target->bytes, target->status.st_size))
        return failureAt(index, errno);
    if (!DocumentFile::encodesTo(document.onDisk, document.encoding, target->bytes))
        return changedAt(index);
    return {};
}

MaybeStop SaveRun::write(qsizetype index, const SaveTarget &target)
{
    const Document &document = documents.at(index);
    const QByteArray bytes = DocumentFile::encode(document.text, document.encoding);
    // Replacing a file with other names would split it away from them.
    if (target.status.st_nlink > 1)
        return writeInPlace(index, target, bytes);

    const bool syncNow = !syncsOncePerBatch(target);
    if (!syncNow)
        sampleWriteErrors(target);
    Pending pending{ index, FileReplacement() };
    QString reason;
    FileReplacement::Outcome outcome = pending.replacement.prepare(target, bytes, syncNow, &reason);
    if (outcome == FileReplacement::OutOfDescriptors && !batch.empty()) {
        // The batch's open new files are the descriptors to free.
        if (MaybeStop stop = flush())
            return stop;
        if (!syncNow)
            sampleWriteErrors(target);
        outcome = pending.replacement.prepare(target, bytes, syncNow, &reason);
    }
    switch (outcome) {
    case FileReplacement::NotPossible:
        return writeInPlace(index, target, bytes);
    case FileReplacement::Failed:
    case FileReplacement::OutOfDescriptors:
        return flushThen(stopAt(index, DocumentSaver::Failed, reason));
    case FileReplacement::Prepared:
        break;
    }
    batch.push_back(std::move(pending));
    batchBytes += bytes.size();
    if (int(batch.size()) >= descriptors.files() || batchBytes >= DocumentSaver::BatchBytes)
        return flush();
    return {};
}

// Files before it are put in place first, so a failure here leaves them
// saved and it and every later file untouched.
MaybeStop SaveRun::writeInPlace(qsizetype index, const SaveTarget &target, const QByteArray &bytes)
{
    if (MaybeStop stop = flush())
        return stop;
    return rewriteWhereItIs(index, target, bytes);
}

MaybeStop SaveRun::rewriteWhereItIs(qsizetype index, const SaveTarget &target, const QByteArray &bytes)
{
    QString reason;
    bool changed = false;
    if (InPlaceWrite::write(target, bytes, &reason, &changed))
        return {};
    return changed ? changedAt(index) : stopAt(index, DocumentSaver::Failed, reason);
}

bool SaveRun::syncsOncePerBatch(const SaveTarget &target)
{
    auto known = syncsOnce.find(target.status.st_dev);
    if (known == syncsOnce.end()) {
        known = syncsOnce.emplace(target.status.st_dev,
                                  SaveHooks::fileSystemSyncReportsErrors(target.file.handle()))
                    .first;
    }
    return known->second;
}

// The file found is open from before its new file is written, so a sync
// of the file system through it reports every error in writing that out.
void SaveRun::sampleWriteErrors(const SaveTarget &target)
{
    if (errorSamples.count(target.status.st_dev) == 0)
        errorSamples.emplace(target.status.st_dev, PosixFile(::dup(target.file.handle())));
}

// Syncs the batch's new files and puts them in place, in order, up to the
// first that cannot be; the others are removed. Tells where the save stops,
// if it does.
MaybeStop SaveRun::flush()
{
    if (batch.empty())
        return {};
    MaybeStop stop = syncFileSystems();
    QList<QByteArray> folders;
    qsizetype nextDocument = batch.front().document;
    if (!stop)
        stop = putInPlace(&folders, &nextDocument);
    // The renames done last only once their folders are synced.
    MaybeStop unsynced = syncFolders(folders, nextDocument);
    batch.clear(); // removes the new files that were not put in place
    batchBytes = 0;
    return unsynced ? unsynced : stop;
}

// The batch before a document goes in place first; where it stops, the
// save stops there rather than at the document.
MaybeStop SaveRun::flushThen(const Stop &stop)
{
    if (MaybeStop earlier = flush())
        return earlier;
    return stop;
}

// One sync of each file system writes the whole batch out, and reports
// any error in doing so. Which file could not be written out is not known:
// then none of the batch replaces its original.
MaybeStop SaveRun::syncFileSystems()
{
    MaybeStop stop;
    for (auto &sample : errorSamples) {
        if (!stop && SaveHooks::syncFileSystem(sample.second.handle()) != 0) {
            const QString reason = PosixFile::errorText(errno);
            QByteArray where = FileSystem::mountPoint(sample.second.handle());
            for (const Pending &pending : batch) {
                if (where.isEmpty() && pending.replacement.device() == sample.first)
                    where = pending.replacement.folder();
            }
            stop = Stop{ batch.front().document, DocumentSaver::Failed, reason, QFile::decodeName(where) };
        }
        sample.second.close();
    }
    errorSamples.clear();
    return stop;
}

MaybeStop SaveRun::putInPlace(QList<QByteArray> *folders, qsizetype *nextDocument)
{
    for (Pending &pending : batch) {
        if (SaveHooks::beforePuttingInPlace)
            SaveHooks::beforePuttingInPlace(pending.document);
        QString reason;
        switch (pending.replacement.putInPlace(&reason)) {
        case FileReplacement::Placing::Placed:
            if (!folders->contains(pending.replacement.folder()))
                folders->append(pending.replacement.folder());
            break;
        case FileReplacement::Placing::Changed:
            return changedAt(pending.document);
        case FileReplacement::Placing::Failed:
            return stopAt(pending.document, DocumentSaver::Failed, reason);
        case FileReplacement::Placing::Busy: {
            // A file mounted over its name: written where it is, as found
            // anew, since only the new file kept what it held.
            SaveTarget target;
            if (MaybeStop stop = findUnchanged(pending.document, &target))
                return stop;
            const Document &document = documents.at(pending.document);
            const QByteArray bytes = DocumentFile::encode(document.text, document.encoding);
            if (MaybeStop stop = rewriteWhereItIs(pending.document, target, bytes))
                return stop;
            break;
        }
        }
        *nextDocument = pending.document + 1;
    }
    return {};
}

// The files put in place are, but should a folder's sync fail their names
// may not last a crash: the save stops after them, naming the folder.
MaybeStop SaveRun::syncFolders(const QList<QByteArray> &folders, qsizetype nextDocument)
{
    for (const QByteArray &folder : folders) {
        if (!PosixFile::syncFolder(folder)) {
            return Stop{ nextDocument, DocumentSaver::Failed, PosixFile::errorText(errno),
                         QFile::decodeName(folder) };
        }
    }
    return {};
}

Stop SaveRun::stopAt(qsizetype index, Problem problem, const QString &reason) const
{
    return Stop{ index, problem, reason, QString() };
}

Stop SaveRun::failureAt(qsizetype index, int error) const
{
    if (meansChanged(error))
        return changedAt(index);
    return stopAt(index, DocumentSaver::Failed, PosixFile::errorText(error));
}

// A file not as it was found: gone, or something else in its place.
Stop SaveRun::changedAt(qsizetype index) const
{
    struct stat status;
    const bool gone = ::stat(nativePath(documents.at(index)).constData(), &status) != 0 && errno == ENOENT;
    return stopAt(index, gone ? DocumentSaver::Missing : DocumentSaver::Changed);
}

// Every document before the stop is saved and remembers what its file now
// holds: the content of the first document naming that file.
DocumentSaver::Result SaveRun::finish(const MaybeStop &stop)
{
    DocumentSaver::Result result;
    result.saved = stop ? stop->document : documents.size();
    for (qsizetype i = 0; i < result.saved; ++i)
        documents[i].onDisk = documents.at(firstOfFile.at(i)).text;
    if (!stop)
        return result;
    result.problem = stop->problem;
    result.reason = stop->reason;
    if (stop->elsewhere.isEmpty()) {
        result.path = documents.at(stop->document).path;
        result.later = documents.size() - stop->document - 1;
    } else {
        result.path = stop->elsewhere;
        result.later = documents.size() - stop->document;
    }
    return result;
}

} // namespace

DocumentSaver::Result DocumentSaver::save(QList<Document> &documents)
{
    SaveRun run(documents);
    return run.run();
}
