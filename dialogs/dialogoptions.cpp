/*
 * Builds the preferences window from its form and ends it as accepted or rejected through its two
 * buttons.
 */
#include "dialogoptions.h"
#include "ui_dialogoptions.h"

#include <QEvent>

DialogOptions::DialogOptions(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::DialogOptions)
{
    ui->setupUi(this);
}

DialogOptions::~DialogOptions()
{
    delete ui;
}

void DialogOptions::changeEvent(QEvent *event)
{
    QDialog::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
}

void DialogOptions::on_pushButtonOk_clicked()
{
    // Ends the dialog with Accepted; Cancel's reject() gives Rejected.
    accept();
}

void DialogOptions::on_pushButtonCancel_clicked()
{
    reject();
}
