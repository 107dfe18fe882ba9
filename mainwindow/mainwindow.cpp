#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "deferredlistlayout.h"
#include "dialogabout.h"
#include "dialoghelp.h"
#include "documentsaver.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDialog>
#include <QHash>
#include <QMenu>
#include <QMessageBox>
#include <QProgressDialog>
#include <QSettings>
#include <QStatusTipEvent>
#include <QTextDocument>

#include <csignal>
#include <memory>

namespace {

const char *const SettingsGroup = "mainwindow";

// Where each path first occurs in a list, for lists of many thousand paths.
QHash<QString, int> firstPositions(const QStringList &paths)
{
    QHash<QString, int> positions;
    positions.reserve(paths.size());
    for (int i = int(paths.size()) - 1; i >= 0; --i)
        positions.insert(paths.at(i), i);
    return positions;
}

QString iconForSuffix(const QString &suffix)
{
    if (suffix == QLatin1String("xml"))
        return QStringLiteral(":/file_xml.png");
    if (suffix == QLatin1String("txt"))
        return QStringLiteral(":/file_txt.png");
    return QStringLiteral(":/file_doc.png");
}

// A document's text with the typed text at the chosen place, 0 the
// beginning, 1 the ending, 2 both; built in one allocation, since an append
// builds it for every document.
QString withText(const QString &loaded, const QString &text, int location)
{
    const bool before = location != 1;
    const bool after = location != 0;
    QString built;
    built.reserve(loaded.size() + (int(before) + int(after)) * text.size());
    if (before)
        built += text;
    built += loaded;
    if (after)
        built += text;
    return built;
}

// The view's font from its stored description; without a usable one, the
// window's size and style in the application's default face. An empty family
// would not give that face: the font database picks its first family instead.
// Earlier versions stored a description with an empty family at their first
// start, which QFont::fromString refuses; it keeps its size and style.
QFont viewFont(const QVariant &stored, QFont inherited)
{
    const QString defaultFamily = QApplication::font().family();
    inherited.setFamily(defaultFamily);
    if (!stored.isValid())
        return inherited;
    QString description = stored.toString();
    if (description.startsWith(u','))
        description.prepend(defaultFamily);
    QFont font;
    return font.fromString(description) ? font : inherited;
}

} // namespace

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent), ui(new Ui::MainWindow)
{
    // A write past the file size limit must fail and be reported, not end
    // the program halfway through a save.
    std::signal(SIGXFSZ, SIG_IGN);

    ui->setupUi(this);
    ui->splitter->setSizes({1, 107});
    readSettings();

    connect(ui->fileList, &QListWidget::currentRowChanged, this, &MainWindow::showFileContent);
    connect(ui->fileList, &QListWidget::currentRowChanged, this, &MainWindow::showFileInfo);
}

MainWindow::~MainWindow()
{
    delete ui;
}

bool MainWindow::event(QEvent *event)
{
    // Pointing at a menu entry sends its status tip, and the actions have
    // none: an empty tip would wipe the message the status bar shows.
    if (event->type() == QEvent::StatusTip && static_cast<QStatusTipEvent *>(event)->tip().isEmpty())
        return true;
    return QMainWindow::event(event);
}

// ---------------------------------------------------------------- settings

void MainWindow::readSettings()
{
    QSettings settings(QStringLiteral("Tessarune"), QStringLiteral("Ulvenor"));
    settings.beginGroup(QLatin1String(SettingsGroup));

    if (settings.value(QStringLiteral("maximized"), false).toBool()) {
        showMaximized();
    } else {
        resize(settings.value(QStringLiteral("size"), QSize(800, 600)).toSize());
        move(settings.value(QStringLiteral("pos"), QPoint(0, 0)).toPoint());
    }

    ui->textShow->setFont(viewFont(settings.value(QStringLiteral("textfont")), ui->textShow->font()));

    const QVariant toolbar = settings.value(QStringLiteral("toolbar"));
    if (toolbar.isValid())
        ui->mainToolBar->setVisible(toolbar.toBool());

    ui->splitter->restoreState(settings.value(QStringLiteral("splitter")).toByteArray());
    settings.endGroup();
}

void MainWindow::writeSettings()
{
    QSettings settings(QStringLiteral("Tessarune"), QStringLiteral("Ulvenor"));
    settings.beginGroup(QLatin1String(SettingsGroup));
    settings.setValue(QStringLiteral("textfont"), ui->textShow->font());
    settings.setValue(QStringLiteral("pos"), pos());
    settings.setValue(QStringLiteral("size"), size());
    settings.setValue(QStringLiteral("maximized"), isMaximized());
    settings.setValue(QStringLiteral("splitter"), ui->splitter->saveState());
    settings.setValue(QStringLiteral("opendir"), openDir);
    settings.setValue(QStringLiteral("toolbar"), ui->mainToolBar->isVisible());
    settings.endGroup();
}

// ---------------------------------------------------------------- loading

void MainWindow::on_actionAdd_files_triggered()
{
    const QStringList paths = QFileDialog::getOpenFileNames(
        this, tr("Loading text files"), QDir::currentPath(),
        tr("Supported files (*.txt *.xml *.cpp *.h *.c);;Text files (*.txt);;"
           "Xml files (*.xml);;All files (*.*)"));
    if (paths.isEmpty())
        return;
    loadFiles(paths);
}

void MainWindow::loadFiles(const QStringList &paths)
{
    if (paths.isEmpty())
        return;

    clearDocuments();
    ui->textShow->clear();
    ui->textAppend->clear();
    // Painting the list waits until the load ends: show it emptied now, or
    // the previous rows stay on screen the whole time.
    ui->fileList->viewport()->repaint();

    auto progress = std::make_unique<QProgressDialog>(tr("Loading text files now..."), QString(), 0,
                                                      int(paths.size()), this);
    progress->setWindowModality(Qt::WindowModal);
    progress->setWindowTitle(tr("Loading files"));
    progress->setAutoClose(true);
    progress->show();

    // The progress shows where a path first occurs in the chosen list.
    const QHash<QString, int> firstPosition = firstPositions(paths);
    QHash<QString, QIcon> icons;

    {
        // The list is laid out once, at the end or at a failed read.
        DeferredListLayout deferredLayout(ui->fileList);
        for (const QString &path : paths) {
            QCoreApplication::processEvents();
            progress->setValue(firstPosition.value(path));

            QString text;
            DocumentFile::Encoding encoding;
            QString error;
            QString linkTarget;
            FileIdentity file;
            if (!DocumentFile::read(path, &text, &encoding, &error, &linkTarget, &file)) {
                showFailure(tr("Could not read %1: %2").arg(path, error));
                return;
            }
            documentPaths.append(path);
            loadedContents.append(text);
            currentContents.append(text);
            documentEncodings.append(encoding);
            diskContents.append(text);
            linkTargets.append(linkTarget);
            documentFiles.append(file);
            documentLineEnds.append(LineEnds::of(text));
            addDocumentRow(path, &icons);
        }
    }

    ui->fileList->setFocus(Qt::OtherFocusReason);
    ui->fileList->item(0)->setSelected(true);
    progress.reset();
    // The list makes its first row current as it gets the focus, but that
    // focus-in never comes when the window stayed active through the load or
    // the list had the focus already.
    ui->fileList->setCurrentRow(0);
}

void MainWindow::addDocumentRow(const QString &path, QHash<QString, QIcon> *icons)
{
    const QFileInfo info(path);
    // Making an icon from its file decodes the image, so rows share them.
    const QString iconFile = iconForSuffix(info.suffix());
    auto icon = icons->find(iconFile);
    if (icon == icons->end())
        icon = icons->insert(iconFile, QIcon(iconFile));
    auto *item = new QListWidgetItem;
    item->setIcon(*icon);
    item->setText(info.fileName());
    ui->fileList->insertItem(ui->fileList->count(), item);
}

void MainWindow::clearDocuments()
{
    if (ui->fileList->count() > 0)
        ui->fileList->clear();
    documentPaths.clear();
    loadedContents.clear();
    currentContents.clear();
    documentEncodings.clear();
    diskContents.clear();
    linkTargets.clear();
    documentFiles.clear();
    documentLineEnds.clear();
}

bool MainWindow::isModified() const
{
    return loadedContents != currentContents;
}

void MainWindow::showFileContent(int index)
{
    qDebug() << " index is " << index;
    if (index < 0)
        return;
    const QStringList &contents = currentContents.isEmpty() ? loadedContents : currentContents;
    ui->textShow->setPlainText(contents.at(index));
}

void MainWindow::showFileInfo(int index)
{
    if (index < 0)
        return;
    const QString path = documentPaths.at(index);
    const qint64 size = QFileInfo(path).size();
    ui->statusBar->showMessage(path + QLatin1String(" | Size: ") + QString::number(size)
                               + QLatin1String(" Bytes"));
}

void MainWindow::on_actionClearFileList_triggered()
{
    clearDocuments();
    ui->textShow->clear();
}

void MainWindow::on_fileList_customContextMenuRequested(const QPoint &pos)
{
    Q_UNUSED(pos) // the menu opens at the mouse cursor, also when asked from the keyboard
    QMenu menu;
    menu.addAction(ui->actionClearFileList);
    menu.addSeparator();
    menu.addAction(ui->actionAdd_files);
    ui->actionClearFileList->setEnabled(ui->fileList->count() > 0);
    menu.exec(QCursor::pos());
}

// ---------------------------------------------------------------- append and reset

void MainWindow::on_pushButtonExecute_clicked()
{
    appendText();
}

void MainWindow::appendText()
{
    if (loadedContents.isEmpty())
        return;
    const QString typed = typedText();
    if (typed.isEmpty())
        return;

    // Documents share a few forms of the typed text, by line ends and
    // encoding; each is made once, not once per document.
    QHash<int, QString> forms;
    auto formFor = [&](int i) -> const QString & {
        const LineEnds::Style lineEnds = documentLineEnds.at(i);
        const DocumentFile::Encoding encoding = documentEncodings.at(i);
        const int key = int(lineEnds) * 16 + int(encoding);
        auto form = forms.constFind(key);
        if (form == forms.constEnd())
            form = forms.insert(key, DocumentFile::insertable(LineEnds::converted(typed, lineEnds), encoding));
        return *form;
    };

    const int location = ui->comboBoxLocation->currentIndex();
    currentContents.clear();
    currentContents.reserve(loadedContents.size());
    for (int i = 0; i < loadedContents.size(); ++i) {
        currentContents.append(withText(loadedContents.at(i), formFor(i), location));
        if (location == 0)
            qDebug() << "text is " << currentContents.last();
    }

    const int row = ui->fileList->currentRow();
    if (row >= 0) {
        ui->textShow->setPlainText(currentContents.at(row));
        qDebug() << "content is " << currentContents.at(row);
    }
}

QString MainWindow::typedText() const
{
    // The plain text would turn no-break spaces into spaces; the raw text
    // keeps every character and separates blocks with U+2029.
    QString text = ui->textAppend->document()->toRawText();
    for (QChar &c : text) {
        if (c == QChar::ParagraphSeparator || c == QChar::LineSeparator)
            c = u'\n';
    }
    return text;
}

void MainWindow::on_pushButtonReset_clicked()
{
    if (loadedContents.isEmpty())
        return;
    currentContents = loadedContents;
    ui->textShow->clear();
    const int row = ui->fileList->currentRow();
    if (row >= 0)
        ui->textShow->setPlainText(loadedContents.at(row));
}

// ---------------------------------------------------------------- saving, quitting, closing

bool MainWindow::writeDocuments()
{
    QList<DocumentSaver::Document> documents;
    documents.reserve(documentPaths.size());
    for (qsizetype i = 0; i < documentPaths.size(); ++i) {
        documents.append({ documentPaths.at(i), documentEncodings.at(i), diskContents.at(i),
                           linkTargets.at(i), documentFiles.at(i), currentContents.at(i) });
    }
    // A path chosen twice, or two paths of one file, get the content of the
    // first of them.
    const DocumentSaver::Result result = DocumentSaver::save(documents);
    // Those saved tell what their files hold now, wherever the save
    // stopped; the others tell what they told before.
    for (qsizetype i = 0; i < documents.size(); ++i) {
        diskContents[i] = documents.at(i).onDisk;
        documentFiles[i] = documents.at(i).file;
    }
    QString message;
    switch (result.problem) {
    case DocumentSaver::NoProblem:
        // What failed before is no longer so: the bar tells of the current
        // file again, as on choosing it.
        if (!failureMessage.isEmpty() && ui->statusBar->currentMessage() == failureMessage) {
            ui->statusBar->clearMessage();
            showFileInfo(ui->fileList->currentRow());
        }
        failureMessage.clear();
        return true;
    case DocumentSaver::Changed:
        message = tr("Not saved: %1 changed on disk since it was loaded").arg(result.path);
        break;
    case DocumentSaver::Missing:
        message = tr("Not saved: %1 no longer exists").arg(result.path);
        break;
    case DocumentSaver::Failed:
        message = tr("Could not write %1: %2").arg(result.path, result.reason);
        break;
    }
    if (result.later == 1)
        message += tr("; 1 later file not saved");
    else if (result.later > 1)
        message += tr("; %1 later files not saved").arg(result.later);
    showFailure(message);
    return false;
}

void MainWindow::showFailure(const QString &message)
{
    ui->statusBar->showMessage(message);
    failureMessage = message;
}

void MainWindow::on_pushButtonSave_clicked()
{
    on_actionSave_triggered();
}

void MainWindow::on_actionSave_triggered()
{
    if (documentPaths.isEmpty() || !isModified())
        return;
    const QMessageBox::StandardButton answer = QMessageBox::question(
        this, tr("Save"),
        tr("All the text documents have been modified.\nDo you want to save your documents?"),
        QMessageBox::Save | QMessageBox::Cancel, QMessageBox::Cancel);
    if (answer != QMessageBox::Save)
        return;
    if (!writeDocuments())
        return;
    loadedContents = currentContents;
    rememberLineEnds();
}

void MainWindow::rememberLineEnds()
{
    documentLineEnds.clear();
    documentLineEnds.reserve(loadedContents.size());
    for (const QString &text : std::as_const(loadedContents))
        documentLineEnds.append(LineEnds::of(text));
}

namespace {

QMessageBox::StandardButton askBeforeQuit(QWidget *parent)
{
    return QMessageBox::question(
        parent, MainWindow::tr("Quit"),
        MainWindow::tr("The documents have been modified.\nDo you want to save documents before quit?"),
        QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, QMessageBox::Save);
}

} // namespace

void MainWindow::on_actionQuit_triggered()
{
    quitApplication();
}

void MainWindow::quitApplication()
{
    if (isModified()) {
        const QMessageBox::StandardButton answer = askBeforeQuit(this);
        if (answer == QMessageBox::Cancel)
            return;
        if (answer == QMessageBox::Save && !writeDocuments())
            return;
    }
    writeSettings();
    // Quitting asks every window to close; this one has been answered.
    quitting = true;
    QCoreApplication::quit();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (quitting || !isModified()) {
        if (!quitting)
            writeSettings();
        event->accept();
        return;
    }

    switch (askBeforeQuit(this)) {
    case QMessageBox::Save:
        if (!writeDocuments()) {
            event->ignore();
            return;
        }
        writeSettings();
        event->accept();
        break;
    case QMessageBox::Discard:
        writeSettings();
        event->accept();
        break;
    default:
        writeSettings();
        event->ignore();
        break;
    }
}

// ---------------------------------------------------------------- view and dialogs

void MainWindow::on_actionFont_triggered()
{
    bool accepted = false;
    const QFont font = QFontDialog::getFont(&accepted, ui->textShow->font(), this);
    if (!accepted)
        return;
    ui->textShow->setFont(font);
    ui->textAppend->setFont(font);
}

void MainWindow::on_actionZoom_in_triggered()
{
    zoomView(+1);
}

void MainWindow::on_actionZoom_out_triggered()
{
    zoomView(-1);
}

void MainWindow::zoomView(int step)
{
    QFont font = ui->textShow->font();
    // A font sized in pixels reports -1 points, so no step makes it valid.
    const int size = font.pointSize() + step;
    if (size <= 0)
        return;
    font.setPointSize(size);
    ui->textShow->setFont(font);
}

void MainWindow::on_actionHelp_triggered()
{
    // Read anew each time, from the working directory, up to the first zero
    // byte; every byte stands for the character of the same code.
    QString page = QStringLiteral("Unable to load help file 'help.html'");
    QFile file(QStringLiteral("help.html"));
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = file.readAll();
        const qsizetype zero = bytes.indexOf('\0');
        page = QString::fromLatin1(zero < 0 ? bytes : bytes.left(zero));
    }

    // The page stays with the window: the dialog only shows it.
    auto *document = new QTextDocument(this);
    document->setHtml(page);

    DialogHelp dialog(this);
    dialog.setDocument(document);
    dialog.exec();
}

void MainWindow::on_actionAbout_triggered()
{
    DialogAbout dialog(this);
    dialog.exec();
}
