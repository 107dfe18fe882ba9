#ifndef DOCUMENTSAVER_H
#define DOCUMENTSAVER_H

#include "documentfile.h"

#include <QList>
#include <QString>

// Writes documents back to their files, in order, stopping at the first
// that cannot be written. A file is written only while it still holds what
// was last read from or written to it, and only while it is a regular file.
//
// A file this user may not write stops the save at it. Documents whose
// paths led to one file when last read or written, and still do, are found
// before anything is written; the file is written once, with the first
// one's content. A document whose path has come to lead to another
// document's file since, or to be another name of some other file, stops
// the save as changed.
//
// Each file is replaced: a new file that takes the old one's owner, mode
// and extended attributes takes its name once its content is on disk.
// Files with several names, or that cannot be replaced, are overwritten:
// rewritten where they are, behind a synced backup copy. New files are
// written in batches. Many new files of a batch on a file system whose sync
// reports every error in writing out are synced with one sync of the file
// system, so that saving many small files does not wait for the disk once
// per file, unless much else waits to be written there; every other new
// file is synced by itself.
class DocumentSaver
{
public:
    struct Document
    {
        QString path;
        DocumentFile::Encoding encoding = DocumentFile::Utf8;
        // What the file held when last read or written, where its symbolic
        // link led then (empty when the path was no link), and which file
        // the path led to.
        QString onDisk;
        QString linkTarget;
        FileIdentity file;
        // What it is to hold.
        QString text;
    };

    // Changed: the file is not as it was last read or written; Missing: it
    // is gone; Failed: it could not be written.
    enum Problem { NoProblem, Changed, Failed, Missing };

    struct Result
    {
        // How many documents were saved: those whose files were written,
        // wherever they stand in the list. onDisk and file of each of them
        // tell what its file holds now and which file it is; the other
        // documents keep theirs. A document whose content went in before
        // its file failed (a failed close) counts as saved, and the problem
        // is about it.
        qsizetype saved = 0;
        Problem problem = NoProblem;
        // The document's path, or the folder or file system, the problem
        // is about, and for Failed why it could not be written.
        QString path;
        QString reason;
        // How many documents after that path were not saved: after the
        // document, or all not saved for a folder or file system.
        qsizetype later = 0;
    };

    static Result save(QList<Document> &documents);

    // How many new files, and how many of their bytes, are prepared before
    // they are synced and replace their files: few syncs, and a bound on the new
    // files held open at any moment. Fewer files where fewer descriptors
    // are left.
    static constexpr int BatchFiles = 1024;
    static constexpr qint64 BatchBytes = 64 * 1024 * 1024;
    // A batch's new files are synced with one sync of their file system
    // only when it holds at least this many of them there, and when no more
    // than this much of the system's data waited to be written as the batch
    // began: that sync writes it all out, whoever wrote it.
    static constexpr int SyncOnceFromFiles = 16;
    static constexpr qint64 SyncOnceUpToUnwritten = 64 * 1024 * 1024;
};

#endif // DOCUMENTSAVER_H
