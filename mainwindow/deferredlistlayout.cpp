#include "deferredlistlayout.h"

#include <QEvent>
#include <QListView>

DeferredListLayout::DeferredListLayout(QListView *view)
    : view(view), updatesSuspended(!view->testAttribute(Qt::WA_ForceUpdatesDisabled))
{
    view->installEventFilter(this);
    // A paint lays out the rows added so far first, so it waits as well.
    if (updatesSuspended)
        view->setUpdatesEnabled(false);
}

DeferredListLayout::~DeferredListLayout()
{
    if (!view)
        return;
    view->removeEventFilter(this);
    if (updatesSuspended)
        view->setUpdatesEnabled(true);
    view->doItemsLayout();
}

bool DeferredListLayout::eventFilter(QObject *watched, QEvent *event)
{
    // The view lays itself out from a timer it starts when rows are added.
    // Its timers repeat until they are handled, so none of them is lost:
    // each fires again once the guard has gone.
    return watched == view && event->type() == QEvent::Timer;
}
