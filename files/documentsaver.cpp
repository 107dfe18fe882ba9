#include "documentsaver.h"
#include "descriptorlimit.h"
#include "filereplacement.h"
#include "filesystem.h"
#include "overwrite.h"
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
using Obstacle = FileReplacement::Obstacle;

// Errors that mean the file went away or was swapped for something else.
bool meansChanged(int error)
{
    return error == ENOENT || error == ENOTDIR || error == ELOOP;
}

QByteArray nativePath(const Document &document)
{
    return QFile::encodeName(document.path);
}

// Where a save ends: how many documents were saved, from the first on, and
// what stopped it. That is a document's file, or else a folder or a file
// system that a batch of files was written to, which no document names.
struct Stop
{
    enum class About { Document, Folder, FileSystem };

    static Stop atDocument(qsizetype index, Problem problem, const QString &reason = QString())
    {
        return Stop{ index, problem, reason, About::Document, index, QString() };
    }
    // The document's content went in, yet its file reported a failure.
    static Stop afterDocument(qsizetype index, const QString &reason)
    {
        return Stop{ index + 1, DocumentSaver::Failed, reason, About::Document, index, QString() };
    }
    static Stop atPlace(About about, qsizetype saved, const QByteArray &place, const QString &reason)
    {
        return Stop{ saved, DocumentSaver::Failed, reason, about, -1, QFile::decodeName(place) };
    }

    qsizetype saved;
    Problem problem;
    QString reason;
    About about;
    // The document, for About::Document; the folder or the file system's
    // mount point otherwise.
    qsizetype document;
    QString place;
};
using MaybeStop = std::optional<Stop>;

// The two ways of writing a file.
enum class Way {
    // A new file, written beside the old one, takes its name.
    Replace,
    // The file itself is rewritten, keeping its inode, behind a backup.
    Overwrite
};

// A file is replaced unless one of these holds; some show only once a new
// file is tried, which then reports the obstacle.
Way wayToWrite(const SaveTarget &target, Obstacle obstacle)
{
    if (target.status.st_nlink > 1)
        return Way::Overwrite; // a new file would split it from its other names
    switch (obstacle) {
    case Obstacle::FolderTakesNoNewFile: // no new file can be made beside it
    case Obstacle::IdentityNotGiven:     // a new file cannot have all it has
    case Obstacle::NameMountedOver:      // no rename can take its name
        return Way::Overwrite;
    case Obstacle::None:
        break;
    }
    return Way::Replace;
}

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

    // What findSameFiles tells of a document whose path has come to lead to
    // another document's file.
    static constexpr qsizetype Strayed = -1;

    void findSameFiles();
    void shareFile(const FileIdentity &now, const QList<qsizetype> &sharing);
    MaybeStop saveDocument(qsizetype index);
    MaybeStop checkStillSameFile(qsizetype index);
    MaybeStop findUnchanged(qsizetype index, SaveTarget *target);
    MaybeStop write(qsizetype index, const SaveTarget &target);
    MaybeStop replace(qsizetype index, const SaveTarget &target, const QByteArray &bytes,
                      Obstacle *obstacle);
    MaybeStop overwrite(qsizetype index, const SaveTarget &target, const QByteArray &bytes);
    MaybeStop overwriteNow(qsizetype index, const SaveTarget &target, const QByteArray &bytes);
    MaybeStop overwriteFoundAnew(qsizetype index);
    bool batchSyncsOnce(qsizetype index) const;
    bool syncsOncePerBatch(const SaveTarget &target);
    void sampleWriteErrors(const SaveTarget &target);
    MaybeStop flush();
    MaybeStop flushThen(const Stop &stop);
    MaybeStop syncFileSystems();
    MaybeStop replaceBatch(QList<QByteArray> *folders, qsizetype *saved);
    MaybeStop syncFolders(const QList<QByteArray> &folders, qsizetype saved);
    Stop failureAt(qsizetype index, int error) const;
    Stop changedAt(qsizetype index) const;
    DocumentSaver::Result finish(const MaybeStop &stop);

    QList<Document> &documents;
    DescriptorLimit descriptors{ DocumentSaver::BatchFiles };
    // For each document, the first whose path led to the same file when
    // last read or written and still does when the save begins: the one
    // whose content that file gets. Strayed for a document whose path has
    // come to lead to another document's file.
    QList<qsizetype> firstOfFile;
    // For each document written, the file its path leads to now.
    QList<FileIdentity> written;
    std::vector<Pending> batch;
    qint64 batchBytes = 0;
    // Whether the batch being filled is synced with one sync of each file
    // system it writes to, where that sync reports write-out errors.
    bool syncingOnce = false;
    // Whether each file system met reports write-out errors in one sync.
    std::map<dev_t, bool> syncsOnce;
    // One file open on each such file system the batch writes to, opened
    // before the batch wrote there: a sync through it reports any error in
    // writing out what the batch wrote since.
    std::map<dev_t, PosixFile> errorSamples;
};

DocumentSaver::Result SaveRun::run()
{
    written.resize(documents.size());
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
    QHash<FileIdentity, QList<qsizetype>> byFile;
    firstOfFile.resize(documents.size());
    for (qsizetype index = 0; index < documents.size(); ++index) {
        firstOfFile[index] = index;
        const FileIdentity now = FileIdentity::at(nativePath(documents.at(index)));
        if (now.isKnown()) // gone: its own check stops the save at it
            byFile[now].append(index);
    }
    for (auto file = byFile.cbegin(); file != byFile.cend(); ++file) {
        if (file.value().size() > 1)
            shareFile(file.key(), file.value());
    }
}

// Documents whose paths lead to one file now: those whose paths led to it
// when last read or written share it; should it have been replaced since,
// as an editor does, those that led to the first one's file. Any other
// path has come to lead there since.
void SaveRun::shareFile(const FileIdentity &now, const QList<qsizetype> &sharing)
{
    FileIdentity owner = documents.at(sharing.first()).file;
    for (qsizetype index : sharing) {
        if (documents.at(index).file == now)
            owner = now;
    }
    qsizetype first = Strayed;
    for (qsizetype index : sharing) {
        if (!owner.isKnown() || documents.at(index).file != owner)
            firstOfFile[index] = Strayed;
        else if (first == Strayed)
            first = index;
        else
            firstOfFile[index] = first;
    }
}

MaybeStop SaveRun::saveDocument(qsizetype index)
{
    if (SaveHooks::beforeDocument)
        SaveHooks::beforeDocument(index);
    const qsizetype first = firstOfFile.at(index);
    if (first == Strayed)
        return flushThen(changedAt(index));
    if (first != index)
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
    const FileIdentity now = FileIdentity::at(nativePath(documents.at(index)));
    if (now.isKnown() && now == FileIdentity::at(nativePath(documents.at(firstOfFile.at(index)))))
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
            return Stop::atDocument(index, DocumentSaver::Failed, DocumentFile::notRegularFile());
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
        return Stop::atDocument(index, DocumentSaver::Failed, DocumentFile::notRegularFile());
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

// Replaces the file where nothing known yet stands in the way; an obstacle
// the new file meets makes it be overwritten after all.
MaybeStop SaveRun::write(qsizetype index, const SaveTarget &target)
{
    const Document &document = documents.at(index);
    const QByteArray bytes = DocumentFile::encode(document.text, document.encoding);
    Obstacle obstacle = Obstacle::None;
    if (wayToWrite(target, obstacle) == Way::Replace) {
        MaybeStop stop = replace(index, target, bytes, &obstacle);
        if (stop || wayToWrite(target, obstacle) == Way::Replace)
            return stop;
    }
    return overwrite(index, target, bytes);
}

// Prepares the new file into the batch. One with a name from the start ends
// the batch, so that it takes its name right after its own sync. Tells what
// stood in the way of a new file, if anything did.
MaybeStop SaveRun::replace(qsizetype index, const SaveTarget &target, const QByteArray &bytes,
                           Obstacle *obstacle)
{
    if (batch.empty())
        syncingOnce = batchSyncsOnce(index);
    const bool syncNow = !syncingOnce || !syncsOncePerBatch(target);
    Pending pending{ index, FileReplacement() };
    QString reason;
    FileReplacement::Outcome outcome = pending.replacement.prepare(target, bytes, syncNow, &reason);
    if (outcome == FileReplacement::OutOfDescriptors && !batch.empty()) {
        // The batch's open new files are the descriptors to free.
        if (MaybeStop stop = flush())
            return stop;
        return replace(index, target, bytes, obstacle);
    }
    switch (outcome) {
    case FileReplacement::Obstructed:
        *obstacle = pending.replacement.obstacle();
        return {};
    case FileReplacement::Failed:
    case FileReplacement::OutOfDescriptors:
        return flushThen(Stop::atDocument(index, DocumentSaver::Failed, reason));
    case FileReplacement::Prepared:
        break;
    }
    // A named new file is synced by itself. The sample is the file found,
    // opened before its new file was written, which a sync through it
    // needs to report what went wrong since.
    const bool named = pending.replacement.isNamed();
    if (!syncNow && !named)
        sampleWriteErrors(target);
    batch.push_back(std::move(pending));
    batchBytes += bytes.size();
    if (named || int(batch.size()) >= descriptors.files() || batchBytes >= DocumentSaver::BatchBytes)
        return flush();
    return {};
}

// The batch before it replaces its files first, so a failure here leaves
// them saved and it and every later file untouched.
MaybeStop SaveRun::overwrite(qsizetype index, const SaveTarget &target, const QByteArray &bytes)
{
    if (MaybeStop stop = flush())
        return stop;
    return overwriteNow(index, target, bytes);
}

MaybeStop SaveRun::overwriteNow(qsizetype index, const SaveTarget &target, const QByteArray &bytes)
{
    QString reason;
    switch (Overwrite::write(target, bytes, &reason)) {
    case Overwrite::Written:
        written[index] = FileIdentity::of(target.status);
        return {};
    case Overwrite::WrittenWithError:
        written[index] = FileIdentity::of(target.status);
        return Stop::afterDocument(index, reason);
    case Overwrite::Changed:
        return changedAt(index);
    case Overwrite::Failed:
        break;
    }
    return Stop::atDocument(index, DocumentSaver::Failed, reason);
}

// A file whose name turned out to be mounted over is found anew, since only
// its new file, now gone, kept what the file held.
MaybeStop SaveRun::overwriteFoundAnew(qsizetype index)
{
    SaveTarget target;
    if (MaybeStop stop = findUnchanged(index, &target))
        return stop;
    const Document &document = documents.at(index);
    return overwriteNow(index, target, DocumentFile::encode(document.text, document.encoding));
}

// One sync of a whole file system writes out whatever waits there, also
// other programs' data: worth it for many files, and only while little
// else waits, so that a save of a few files costs about its own syncs.
bool SaveRun::batchSyncsOnce(qsizetype index) const
{
    const qsizetype files = qMin<qsizetype>(documents.size() - index, descriptors.files());
    return files >= DocumentSaver::SyncOnceFromFiles
        && SaveHooks::unwrittenBytes() <= DocumentSaver::SyncOnceUpToUnwritten;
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

// Syncs the batch's new files and has them replace their files, in order,
// up to the first that cannot; the others are removed. Tells where the save
// stops, if it does.
MaybeStop SaveRun::flush()
{
    if (batch.empty())
        return {};
    MaybeStop stop = syncFileSystems();
    QList<QByteArray> folders;
    qsizetype saved = batch.front().document;
    if (!stop)
        stop = replaceBatch(&folders, &saved);
    // The replacements done last only once their folders are synced.
    MaybeStop unsynced = syncFolders(folders, saved);
    batch.clear(); // removes the new files that replaced nothing
    batchBytes = 0;
    return unsynced ? unsynced : stop;
}

// The batch before a document replaces its files first; where it stops,
// the save stops there rather than at the document.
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
            stop = Stop::atPlace(Stop::About::FileSystem, batch.front().document, where, reason);
        }
        sample.second.close();
    }
    errorSamples.clear();
    return stop;
}

// Has the batch's new files replace their files, in order; saved tells how
// many documents are saved so far.
MaybeStop SaveRun::replaceBatch(QList<QByteArray> *folders, qsizetype *saved)
{
    for (Pending &pending : batch) {
        if (SaveHooks::beforeReplacing)
            SaveHooks::beforeReplacing(pending.document);
        QString reason;
        switch (pending.replacement.replace(&reason)) {
        case FileReplacement::Replacing::Replaced:
            written[pending.document] = pending.replacement.identity();
            if (!folders->contains(pending.replacement.folder()))
                folders->append(pending.replacement.folder());
            break;
        case FileReplacement::Replacing::Changed:
            return changedAt(pending.document);
        case FileReplacement::Replacing::Failed:
            return Stop::atDocument(pending.document, DocumentSaver::Failed, reason);
        case FileReplacement::Replacing::Obstructed:
            if (MaybeStop stop = overwriteFoundAnew(pending.document)) {
                if (stop->saved > pending.document)
                    *saved = stop->saved;
                return stop;
            }
            break;
        }
        *saved = pending.document + 1;
    }
    return {};
}

// The files are replaced, but should a folder's sync fail their new names
// may not last a crash: the save stops after them, naming the folder.
MaybeStop SaveRun::syncFolders(const QList<QByteArray> &folders, qsizetype saved)
{
    for (const QByteArray &folder : folders) {
        if (!PosixFile::syncFolder(folder))
            return Stop::atPlace(Stop::About::Folder, saved, folder, PosixFile::errorText(errno));
    }
    return {};
}

Stop SaveRun::failureAt(qsizetype index, int error) const
{
    if (meansChanged(error))
        return changedAt(index);
    return Stop::atDocument(index, DocumentSaver::Failed, PosixFile::errorText(error));
}

// A file not as it was found: gone, or something else in its place.
Stop SaveRun::changedAt(qsizetype index) const
{
    struct stat status;
    const bool gone = ::stat(nativePath(documents.at(index)).constData(), &status) != 0 && errno == ENOENT;
    return Stop::atDocument(index, gone ? DocumentSaver::Missing : DocumentSaver::Changed);
}

// Every document saved remembers what its file now holds: the content of
// the first document naming that file.
DocumentSaver::Result SaveRun::finish(const MaybeStop &stop)
{
    DocumentSaver::Result result;
    result.saved = stop ? stop->saved : documents.size();
    for (qsizetype i = 0; i < result.saved; ++i) {
        const qsizetype first = firstOfFile.at(i);
        documents[i].onDisk = documents.at(first).text;
        documents[i].file = written.at(first);
    }
    if (!stop)
        return result;
    result.problem = stop->problem;
    result.reason = stop->reason;
    if (stop->about == Stop::About::Document) {
        result.path = documents.at(stop->document).path;
        result.later = documents.size() - stop->document - 1;
    } else {
        result.path = stop->place;
        result.later = documents.size() - stop->saved;
    }
    return result;
}

} // namespace

DocumentSaver::Result DocumentSaver::save(QList<Document> &documents)
{
    SaveRun run(documents);
    return run.run();
}
