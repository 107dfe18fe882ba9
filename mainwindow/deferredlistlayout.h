#ifndef DEFERREDLISTLAYOUT_H
#define DEFERREDLISTLAYOUT_H

#include <QObject>
#include <QPointer>

class QListView;

// Holds back a list view's layout and painting while rows are added to it
// one at a time with the event loop running in between, and lays the view
// out once, and paints it, when the guard goes, however its scope is left.
//
// A list view lays out all its rows again, measuring every wrapped name, on
// the first pass of the event loop after a row is added: ten thousand rows
// added one pass at a time took minutes.
class DeferredListLayout : public QObject
{
public:
    explicit DeferredListLayout(QListView *view);
    ~DeferredListLayout() override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QPointer<QListView> view;
    bool updatesSuspended;
};

#endif // DEFERREDLISTLAYOUT_H
