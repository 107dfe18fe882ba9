#include "dialogabout.h"
#include "ui_dialogabout.h"

#include <QDesktopServices>
#include <QEvent>
#include <QUrl>

DialogAbout::DialogAbout(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::DialogAbout)
{
    ui->setupUi(this);
    // The form is laid out for this one size; stretching it only adds
    // empty space around the logo.
    setFixedSize(size());
    // The label only reports the click, so the link opens the same way
    // whatever platform the label runs on.
    connect(ui->labelCorpName, &QLabel::linkActivated, this, &DialogAbout::goToWebsite);
}

DialogAbout::~DialogAbout()
{
    delete ui;
}

void DialogAbout::goToWebsite(const QString &website)
{
    if (website.isEmpty())
        return;
    QDesktopServices::openUrl(QUrl(website));
}

void DialogAbout::changeEvent(QEvent *event)
{
    QDialog::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
}
