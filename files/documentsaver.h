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
// paths lead to one file are found before anything is written; the file is
// written once, with the first one's content.
//
// Each file is replaced by a new one that takes its place only once its
// content is on disk, with the old file's owner, mode and extended
// attributes. Files with several names, or that cannot be replaced that
// way, are rewritten in place behind a synced backup copy. New files are
// written in batches. On file systems whose sync reports every error in
// writing out, each is synced once per batch, so that saving many small
// files does not wait for the disk once per file; elsewhere each new file
// is synced by itself.
class DocumentSaver
{
public:
    struct Document
    {
        QString path;
        DocumentFile::Encoding encoding = DocumentFile::Utf8;
        // What the file held when last read or written, and where its
        // symbolic link led then (empty when the path was no link).
        QString onDisk;
        QString linkTarget;
        // What it is to hold.
        QString text;
    };

    // Changed: the file is not as it was last read or written; Missing: it
    // is gone; Failed: it could not be written.
    enum Problem { NoProblem, Changed, Failed, Missing };

    struct Result
    {
        // The documents saved, from the first on; onDisk of each of them
        // holds what its file holds now.
        qsizetype saved = 0;
        Problem problem = NoProblem;
        // The document's path, or the folder or file system, the problem
        // is about, and for Failed why it could not be written.
        QString path;
        QString reason;
        // How many documents after that path were not saved: after the
        // document, or from the first not saved on for a folder or file
        // system.
        qsizetype later = 0;
    };

    static Result save(QList<Document> &documents);

    // How many new files, and how many of their bytes, are prepared before
    // they are synced and put in place: few syncs, and a bound on the new
    // files held open at any moment. Fewer files where fewer descriptors
    // are left.
    static constexpr int BatchFiles = 1024;
    static constexpr qint64 BatchBytes = 64 * 1024 * 1024;
};

#endif // DOCUMENTSAVER_H
