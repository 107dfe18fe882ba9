#ifndef DIALOGHELP_H
#define DIALOGHELP_H

#include <QDialog>
#include <QUrl>

class QEvent;
class QTextDocument;

namespace Ui {
class DialogHelp;
}

// Shows the help page. The page stays inside the program: any link the
// reader follows is handed to the desktop and the window closes.
class DialogHelp : public QDialog
{
    Q_OBJECT

public:
    explicit DialogHelp(QWidget *parent = nullptr);
    ~DialogHelp() override;

    // The caller keeps ownership of the page.
    void setDocument(QTextDocument *document);

protected:
    void changeEvent(QEvent *event) override;

private slots:
    void on_buttonBox_accepted();
    void goToWebsite(const QUrl &website);

private:
    Ui::DialogHelp *ui;
};

#endif // DIALOGHELP_H
