#include "dialoghelp.h"
#include "ui_dialoghelp.h"

#include <QDesktopServices>
#include <QEvent>
#include <QTextDocument>

DialogHelp::DialogHelp(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::DialogHelp)
{
    ui->setupUi(this);
    // The browser reports every followed link as a new source; that is the
    // one place to catch absolute, relative and in-page links alike.
    connect(ui->textBrowser, &QTextBrowser::sourceChanged, this, &DialogHelp::goToWebsite);
}

DialogHelp::~DialogHelp()
{
    delete ui;
}

void DialogHelp::setDocument(QTextDocument *document)
{
    ui->textBrowser->setDocument(document);
}

void DialogHelp::changeEvent(QEvent *event)
{
    QDialog::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
}

void DialogHelp::on_buttonBox_accepted()
{
    close();
}

void DialogHelp::goToWebsite(const QUrl &website)
{
    if (!website.isEmpty())
        QDesktopServices::openUrl(website);
    // A followed link leads out of the help page: the desktop shows it, so
    // this window is done.
    close();
}
