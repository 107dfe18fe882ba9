#ifndef SAVEHOOKS_H
#define SAVEHOOKS_H

#include <QtGlobal>

// The steps of a save that tests replace (a file's or folder's own sync is
// PosixFile's), to give failures this machine's
// disks never give or to stop the program at a chosen moment. The program
// itself leaves them as they are.
struct SaveHooks
{
    // Syncs the file system an open file is on; as syncfs.
    static int (*syncFileSystem)(int descriptor);
    // Whether one sync of the file system an open file is on reports every
    // error in writing out what was written to it.
    static bool (*fileSystemSyncReportsErrors)(int descriptor);
    // How many bytes the system holds that wait to be written out.
    static qint64 (*unwrittenBytes)();
    // Opens a new file without a name in a folder; as open with O_TMPFILE.
    static int (*openUnnamed)(const char *folder);
    // Called before each document's turn, and just before a synced new
    // file takes the name of the document's file. Unset by default.
    static void (*beforeDocument)(qsizetype index);
    static void (*beforeReplacing)(qsizetype index);
};

#endif // SAVEHOOKS_H
