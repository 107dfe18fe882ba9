/*
 * Declares the preferences dialog; its two slots named after pushButtonOk and pushButtonCancel are
 * joined to those buttons by name when the form is set up.
 */
#ifndef DIALOGOPTIONS_H
#define DIALOGOPTIONS_H

#include <QDialog>

class QEvent;

namespace Ui {
class DialogOptions;
}

// The program's preferences, one tab per subject.
class DialogOptions : public QDialog
{
    Q_OBJECT

public:
    explicit DialogOptions(QWidget *parent = nullptr);
    ~DialogOptions() override;

protected:
    void changeEvent(QEvent *event) override;

private slots:
    void on_pushButtonOk_clicked();
    void on_pushButtonCancel_clicked();

private:
    Ui::DialogOptions *ui;
};

#endif // DIALOGOPTIONS_H
