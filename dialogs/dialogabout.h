#ifndef DIALOGABOUT_H
#define DIALOGABOUT_H

#include <QDialog>
#include <QString>

class QEvent;

namespace Ui {
class DialogAbout;
}

// The program's name, maker and licence agreement, in a window of fixed size.
class DialogAbout : public QDialog
{
    Q_OBJECT

public:
    explicit DialogAbout(QWidget *parent = nullptr);
    ~DialogAbout() override;

public slots:
    // Opens the maker's web page on the desktop; the window stays open.
    void goToWebsite(const QString &website);

protected:
    void changeEvent(QEvent *event) override;

private:
    Ui::DialogAbout *ui;
};

#endif // DIALOGABOUT_H
