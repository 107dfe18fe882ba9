#include "documentsaver.h"
#include "descriptorlimit.h"
#include "filereplacement.h"
#include "filesystem.h"
#include "overwrite.h"
#include "savehooks.h"
#include "savetarget.h"

#include <QFile>
#include <QHash>
#include <QSet>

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

// Where a save ends: what stopped it. That is a document's file, or else a
// folder or a file system that a batch of files was written to, which no
// document names. Which documents were saved is told by the files written,
// wherever they stand in the list.
struct Stop
{
    enum class About { Document, Folder, FileSystem };

    static Stop atDocument(qsizetype index, Problem problem, const QString &reason = QString())
    {
        return Stop{ problem, reason, About::Document, index, QString() };
    }
    static Stop atPlace(About about, const QByteArray &place, const QString &reason)
    {
        return Stop{ DocumentSaver::Failed, reason, about, -1, QFile::decodeName(place) };
    }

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
        // Whether its sync waits for the batch's flush.
        bool syncDeferred = false;
    };
    // What a batch writes to one file system.
    struct BatchOnFileSystem
    {
        // A file open on it from before the batch wrote there: a sync of
        // the file system through it reports any error in writing out what
        // the batch wrote since. Not open where none could be had.
        PosixFile errorSample;
        qsizetype syncsDeferred = 0;
        // Whether it was synced whole, its new files with it.
        bool synced = false;
    };

    // What findSameFiles tells of a document whose path has come to lead to
    // another document's file.
    static constexpr qsizetype Strayed = -1;

    void findSameFiles();
    FileIdentity ownerOf(const FileIdentity &now, const QList<qsizetype> &sharing) const;
    void shareFile(const FileIdentity &now, const QList<qsizetype> &sharing);
    MaybeStop saveDocument(qsizetype index);
    MaybeStop checkStillSameFile(qsizetype index);
    MaybeStop findUnchanged(qsizetype index, SaveTarget *target);
    MaybeStop write(qsizetype index, const SaveTarget &target);
    MaybeStop addToBatch(qsizetype index, const SaveTarget &target, const QByteArray &bytes,
                         Obstacle *obstacle);
    MaybeStop overwrite(qsizetype index, const SaveTarget &target, const QByteArray &bytes);
    MaybeStop overwriteNow(qsizetype index, const SaveTarget &target, const QByteArray &bytes);
    MaybeStop overwriteFoundAnew(qsizetype index);
    bool mayDeferSyncs(qsizetype index) const;
    bool syncReportsErrors(const SaveTarget &target);
    void deferSync(const SaveTarget &target);
    MaybeStop flush();
    MaybeStop flushThen(const Stop &stop);
    MaybeStop syncFileSystems();
    MaybeStop syncEachFile(std::size_t *ready);
    MaybeStop replaceBatch(std::size_t ready, QList<QByteArray> *replacedInFolders);
    MaybeStop syncFolders(const QList<QByteArray> &replacedInFolders);
    Stop failureAt(qsizetype index, int error) const;
    Stop changedAt(qsizetype index) const;
    bool isSaved(qsizetype index) const;
    DocumentSaver::Result finish(const MaybeStop &stop);

    QList<Document> &documents;
    DescriptorLimit descriptors{ DocumentSaver::BatchFiles };
    // For each document, the first whose path led to the same file when
    // last read or written and still does when the save begins: the one
    // whose content that file gets. Strayed for a document whose path has
    // come to lead to another document's file.
    QList<qsizetype> firstOfFile;
    // For each document whose file was written, the file its path leads to
    // now.
    QList<FileIdentity> written;
    std::vector<Pending> batch;
    qint64 batchBytes = 0;
    // Whether the batch being filled leaves the syncs of its new files to
    // its flush, where many on one file system are synced with one sync of
    // it.
    bool deferringSyncs = false;
    std::map<dev_t, BatchOnFileSystem> batchFileSystems;
    // Whether a file system reports in one sync of it every error in
    // writing out what was written to it, for each met.
    std::map<dev_t, bool> reportsErrors;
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

// The file that documents whose paths lead to one file now led to when
// last read or written: that one, when one of them led there; else the one
// they all led to. Not known when they led to several.
FileIdentity SaveRun::ownerOf(const FileIdentity &now, const QList<qsizetype> &sharing) const
{
    FileIdentity common;
    bool several = false;
    for (qsizetype index : sharing) {
        const FileIdentity before = documents.at(index).file;
        if (before == now)
            return now;
        if (!common.isKnown())
            common = before;
        else if (before.isKnown() && before != common)
            several = true;
    }
    return several ? FileIdentity() : common;
}

// Documents whose paths lead to one file now: those whose paths led to it
// when last read or written share it. Should it have been replaced since,
// as an editor does, they share it when they all led to one file before.
// Any other path has come to lead there since; where that cannot be told,
// none is taken for the file's own, whatever the list's order.
void SaveRun::shareFile(const FileIdentity &now, const QList<qsizetype> &sharing)
{
    const FileIdentity owner = ownerOf(now, sharing);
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
    // An editor that replaces a file leaves it one name. A path that has
    // come to be another name of some other file (a tool that folds equal
    // files into one) would have that file written.
    const FileIdentity found = FileIdentity::of(target->status);
    if (document.file.isKnown() && found != document.file && target->status.st_nlink > 1)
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
        MaybeStop stop = addToBatch(index, target, bytes, &obstacle);
        if (stop || wayToWrite(target, obstacle) == Way::Replace)
            return stop;
    }
    return overwrite(index, target, bytes);
}

// Prepares the document's new file into the batch, which replaces the files
// when it is flushed. Its sync waits for the flush where the batch may sync
// many files at once; a new file named from the start is synced at once and
// ends the batch, so that it takes its name right after its own sync. Tells
// what stood in the way of a new file, if anything did.
MaybeStop SaveRun::addToBatch(qsizetype index, const SaveTarget &target, const QByteArray &bytes,
                              Obstacle *obstacle)
{
    if (batch.empty())
        deferringSyncs = mayDeferSyncs(index);
    const bool deferred = deferringSyncs && syncReportsErrors(target);
    Pending pending{ index, FileReplacement() };
    QString reason;
    // A new file named from the start waits for a batch of its own: a kill
    // while the batch before it takes its names would leave two behind.
    const FileReplacement::Outcome outcome =
        pending.replacement.prepare(target, bytes, !deferred, &reason, batch.empty());
    switch (outcome) {
    case FileReplacement::OutOfDescriptors:
    case FileReplacement::NeedsName:
        if (batch.empty())
            return Stop::atDocument(index, DocumentSaver::Failed, reason);
        // The batch goes first: its open new files are the descriptors to
        // free, and a named new file waits for it.
        if (MaybeStop stop = flush())
            return stop;
        return addToBatch(index, target, bytes, obstacle);
    case FileReplacement::Obstructed:
        *obstacle = pending.replacement.obstacle();
        return {};
    case FileReplacement::Failed:
        return flushThen(Stop::atDocument(index, DocumentSaver::Failed, reason));
    case FileReplacement::Prepared:
        break;
    }
    // A named new file was synced as it was written.
    const bool named = pending.replacement.isNamed();
    pending.syncDeferred = deferred && !named;
    if (pending.syncDeferred)
        deferSync(target);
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
        // The new content is in: the document counts as saved all the same.
        written[index] = FileIdentity::of(target.status);
        return Stop::atDocument(index, DocumentSaver::Failed, reason);
    case Overwrite::Changed:
        return changedAt(index);
    case Overwrite::Failed:
        break;
    }
    return Stop::atDocument(index, DocumentSaver::Failed, reason);
}

// A file whose name turned out to be mounted over is found anew, since only
// its new file, now gone, kept what the file held. One mounted over the
// name since the document was read or written is some other file, whatever
// it holds: it is not written.
MaybeStop SaveRun::overwriteFoundAnew(qsizetype index)
{
    SaveTarget target;
    if (MaybeStop stop = findUnchanged(index, &target))
        return stop;
    const Document &document = documents.at(index);
    if (document.file.isKnown() && FileIdentity::of(target.status) != document.file)
        return changedAt(index);
    return overwriteNow(index, target, DocumentFile::encode(document.text, document.encoding));
}

// One sync of a whole file system writes out whatever waits there, also
// other programs' data: worth it only for a batch that can hold many files,
// and only while little else waits, so that a save of a few files costs
// about its own syncs.
bool SaveRun::mayDeferSyncs(qsizetype index) const
{
    const qsizetype files = qMin<qsizetype>(documents.size() - index, descriptors.files());
    return files >= DocumentSaver::SyncOnceFromFiles
        && SaveHooks::unwrittenBytes() <= DocumentSaver::SyncOnceUpToUnwritten;
}

bool SaveRun::syncReportsErrors(const SaveTarget &target)
{
    auto known = reportsErrors.find(target.status.st_dev);
    if (known == reportsErrors.end()) {
        known = reportsErrors.emplace(target.status.st_dev,
                                      SaveHooks::fileSystemSyncReportsErrors(target.file.handle()))
                    .first;
    }
    return known->second;
}

// Counts a new file whose sync waits for the flush. The first file found on
// its file system is kept open as the error sample: it was opened before
// the batch wrote there, so a sync of the file system through it reports
// every error in writing that out. Where no descriptor is left for it,
// that file system's new files are synced one by one.
void SaveRun::deferSync(const SaveTarget &target)
{
    auto known = batchFileSystems.find(target.status.st_dev);
    if (known == batchFileSystems.end()) {
        BatchOnFileSystem fileSystem{ PosixFile(PosixFile::calls().duplicate(target.file.handle())), 0 };
        known = batchFileSystems.emplace(target.status.st_dev, std::move(fileSystem)).first;
    }
    ++known->second.syncsDeferred;
}

// Syncs the batch's new files and has them replace their files, in order,
// up to the first that cannot; the others are removed. Tells where the save
// stops, if it does.
MaybeStop SaveRun::flush()
{
    if (batch.empty())
        return {};
    std::size_t ready = 0;
    MaybeStop stop = syncFileSystems();
    if (!stop)
        stop = syncEachFile(&ready);
    batchFileSystems.clear();
    QList<QByteArray> replacedInFolders;
    MaybeStop replacing = replaceBatch(ready, &replacedInFolders);
    // The replacements done last only once their folders are synced.
    MaybeStop unsynced = syncFolders(replacedInFolders);
    batch.clear(); // removes the new files that replaced nothing
    batchBytes = 0;
    if (unsynced)
        return unsynced;
    return replacing ? replacing : stop;
}

// The batch before a document replaces its files first; where it stops,
// the save stops there rather than at the document.
MaybeStop SaveRun::flushThen(const Stop &stop)
{
    if (MaybeStop earlier = flush())
        return earlier;
    return stop;
}

// One sync of each file system that holds many of the batch's new files
// writes them out, and reports any error in doing so. Which file could not
// be written out is not known: then none of the batch replaces its
// original.
MaybeStop SaveRun::syncFileSystems()
{
    MaybeStop stop;
    for (auto &[device, fileSystem] : batchFileSystems) {
        PosixFile &sample = fileSystem.errorSample;
        if (stop || !sample.isOpen() || fileSystem.syncsDeferred < DocumentSaver::SyncOnceFromFiles)
            continue;
        if (SaveHooks::syncFileSystem(sample.handle()) == 0) {
            fileSystem.synced = true;
            continue;
        }
        const QString reason = PosixFile::errorText(errno);
        QByteArray where = FileSystem::mountPoint(sample.handle());
        for (const Pending &pending : batch) {
            if (where.isEmpty() && pending.replacement.device() == device)
                where = pending.replacement.folder();
        }
        stop = Stop::atPlace(Stop::About::FileSystem, where, reason);
    }
    return stop;
}

// Syncs, one by one, the new files whose file system was not synced whole;
// ready tells how many of the batch, from the first on, are on disk.
MaybeStop SaveRun::syncEachFile(std::size_t *ready)
{
    for (Pending &pending : batch) {
        if (pending.syncDeferred && !batchFileSystems.at(pending.replacement.device()).synced) {
            QString reason;
            if (!pending.replacement.sync(&reason))
                return Stop::atDocument(pending.document, DocumentSaver::Failed, reason);
        }
        ++*ready;
    }
    return {};
}

// Has the first ready new files of the batch replace their files, in order;
// replacedInFolders gets one file replaced in each folder.
MaybeStop SaveRun::replaceBatch(std::size_t ready, QList<QByteArray> *replacedInFolders)
{
    QSet<QByteArray> folders;
    for (std::size_t i = 0; i < ready; ++i) {
        Pending &pending = batch[i];
        if (SaveHooks::beforeReplacing)
            SaveHooks::beforeReplacing(pending.document);
        QString reason;
        switch (pending.replacement.replace(&reason)) {
        case FileReplacement::Replacing::Replaced:
            written[pending.document] = pending.replacement.identity();
            if (!folders.contains(pending.replacement.folder())) {
                folders.insert(pending.replacement.folder());
                replacedInFolders->append(pending.replacement.path());
            }
            break;
        case FileReplacement::Replacing::Changed:
            return changedAt(pending.document);
        case FileReplacement::Replacing::Failed:
            return Stop::atDocument(pending.document, DocumentSaver::Failed, reason);
        case FileReplacement::Replacing::Obstructed:
            if (MaybeStop stop = overwriteFoundAnew(pending.document))
                return stop;
            break;
        }
    }
    return {};
}

// The files are replaced, but should a folder's sync fail their new names
// may not last a crash: the save stops after them, naming the folder. A
// folder this user may not read (a drop folder) is made to last through a
// file replaced in it.
MaybeStop SaveRun::syncFolders(const QList<QByteArray> &replacedInFolders)
{
    for (const QByteArray &file : replacedInFolders) {
        const QByteArray folder = PosixFile::folderOf(file);
        if (!PosixFile::syncFolder(folder, file))
            return Stop::atPlace(Stop::About::Folder, folder, PosixFile::errorText(errno));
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

// Whether the document's file was written, by it or by the first document
// naming that file, wherever the save stopped.
bool SaveRun::isSaved(qsizetype index) const
{
    const qsizetype first = firstOfFile.at(index);
    if (first == Strayed || !written.at(first).isKnown())
        return false;
    return first == index || FileIdentity::at(nativePath(documents.at(index))) == written.at(first);
}

// Every document saved remembers what its file now holds, the content of
// the first document naming that file, and which file it is; the others
// keep what they had.
DocumentSaver::Result SaveRun::finish(const MaybeStop &stop)
{
    DocumentSaver::Result result;
    QList<bool> saved(documents.size());
    for (qsizetype i = 0; i < documents.size(); ++i) {
        saved[i] = isSaved(i);
        if (!saved.at(i))
            continue;
        const qsizetype first = firstOfFile.at(i);
        documents[i].onDisk = documents.at(first).text;
        documents[i].file = written.at(first);
        ++result.saved;
    }
    if (!stop)
        return result;
    result.problem = stop->problem;
    result.reason = stop->reason;
    // A folder or a file system stops the save after every file saved.
    qsizetype after = -1;
    if (stop->about == Stop::About::Document) {
        result.path = documents.at(stop->document).path;
        after = stop->document;
    } else {
        result.path = stop->place;
    }
    for (qsizetype i = after + 1; i < documents.size(); ++i) {
        if (!saved.at(i))
            ++result.later;
    }
    return result;
}

} // namespace

DocumentSaver::Result DocumentSaver::save(QList<Document> &documents)
{
    SaveRun run(documents);
    return run.run();
}
