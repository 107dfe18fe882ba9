#ifndef MAINWINDOW_H
#define MAINWINDOW_H

#include "documentfile.h"
#include "lineends.h"

#include <QHash>
#include <QList>
#include <QMainWindow>
#include <QStringList>

class QCloseEvent;
class QIcon;

namespace Ui {
class MainWindow;
}

// The program's one window: the document set, its commands and the
// window settings that persist between runs.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // Replaces the document set with the given files, read in order.
    void loadFiles(const QStringList &paths);
    // True when an append has changed the documents since they were loaded,
    // reset or saved.
    bool isModified() const;

    void readSettings();
    void writeSettings();
    void appendText();
    void quitApplication();

protected:
    bool event(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private slots:
    void on_actionHelp_triggered();
    void on_actionClearFileList_triggered();
    void on_fileList_customContextMenuRequested(const QPoint &pos);
    void on_actionAbout_triggered();
    void on_actionQuit_triggered();
    void on_actionZoom_out_triggered();
    void on_actionZoom_in_triggered();
    void on_actionFont_triggered();
    void on_pushButtonSave_clicked();
    void on_pushButtonReset_clicked();
    void on_pushButtonExecute_clicked();
    void on_actionSave_triggered();
    void on_actionAdd_files_triggered();
    void showFileInfo(int index);
    void showFileContent(int index);

private:
    void clearDocuments();
    // Lists a document; icons holds the icons made so far, by image file.
    void addDocumentRow(const QString &path, QHash<QString, QIcon> *icons);
    bool writeDocuments();
    // Shows a failure in the status bar and remembers it, so that a later
    // success can take it away.
    void showFailure(const QString &message);
    void rememberLineEnds();
    // The input box's text as typed, with the editor's own separators made
    // line breaks.
    QString typedText() const;
    void zoomView(int step);

    Ui::MainWindow *ui;
    QString openDir;
    QStringList documentPaths;
    QStringList loadedContents;
    QStringList currentContents;
    // How each document's file was encoded, so it is written back alike.
    QList<DocumentFile::Encoding> documentEncodings;
    // What each document's file held when last read or written, and where
    // its symbolic link led then: a file changed since is not written over.
    QStringList diskContents;
    QStringList linkTargets;
    // Which file each document's path led to then: paths that led to one
    // file are written as one.
    QList<FileIdentity> documentFiles;
    // How each document's baseline ends its lines, so that typed line breaks
    // end the same way in it.
    QList<LineEnds::Style> documentLineEnds;
    // Set once the quit command has settled unsaved changes, so the close
    // request that quitting sends to the window does not ask again.
    bool quitting = false;
    // The last failure shown in the status bar, until a save goes through.
    QString failureMessage;
};

#endif // MAINWINDOW_H
