/*
 * Replaces the tool tips of a menu bar's menus with delayed ones. Hovering an entry runs
 * actionHovered(), which shows its tip at once or starts a timer that ends in showToolTip(). The
 * timer is not stopped when the pointer moves on; instead m_hovered is compared with m_pending
 * when it fires, so a stale tip is dropped. The event filter suppresses the menus' own tips.
 */
#include "ui/ToolTip.h"

#include <QAction>
#include <QCursor>
#include <QEvent>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>
#include <QToolTip>

ToolTip::ToolTip(QMenuBar* bar)
    : QObject(bar)
    , m_timer(new QTimer(this))
    , m_position(0, 0)
{
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &ToolTip::showToolTip);
    const QList<QMenu*> menus = bar->findChildren<QMenu*>();
    for (QMenu* menu : menus) {
        connect(menu, &QMenu::hovered, this, &ToolTip::actionHovered);
        connect(menu, &QMenu::aboutToHide, this, &ToolTip::actionMenuHide);
        // Without this attribute the menu gets no hover events, and eventFilter() would not see
        // HoverLeave.
        menu->setAttribute(Qt::WA_Hover, true);
        menu->installEventFilter(this);
    }
}

void ToolTip::hideToolTip()
{
    // An empty text makes QToolTip hide the tip that is showing.
    QToolTip::showText(QCursor::pos(), QString());
}

QString ToolTip::toolTip(QAction* action)
{
    if (!action)
        return QString();
    if (QMenu* submenu = action->menu())
        return submenu->toolTip();
    return action->toolTip();
}

bool ToolTip::isDefaultToolTip(QAction* action)
{
    if (!action || action->text().isEmpty())
        return true;
    const QString tip = toolTip(action);
    // For "&Open..." this gives "Open...", while the default tip is "Open"; the last comparison
    // below catches that case.
    const QString plain = QString(action->text()).remove(QLatin1Char('&'));
    if (plain == tip)
        return true;
    // An action without a tip of its own reports its text without the "&"
    // marks and without ellipses.
    return !action->menu() && QString(plain).remove(QLatin1String("...")).trimmed() == tip;
}

void ToolTip::actionHovered(QAction* action)
{
    // Set before the early returns, so moving to an entry without a tip also cancels the pending
    // one.
    m_hovered = action;
    // sender() is the menu only when a signal makes the call; a direct call takes the hiding
    // branch.
    auto* menu = qobject_cast<QMenu*>(sender());
    if (!action || !menu) {
        hideToolTip();
        return;
    }
    if (!menu->toolTipsVisible())
        return;
    if (isDefaultToolTip(action)) {
        hideToolTip();
        return;
    }
    // An empty text means no tip is up, so the delay applies. The tip will later appear where the
    // pointer is now.
    if (QToolTip::text().isEmpty()) {
        m_position = QCursor::pos();
        m_pending = action;
        m_timer->stop();
        m_timer->start(DelayMs);
        return;
    }
    QToolTip::showText(QCursor::pos(), toolTip(action));
}

void ToolTip::showToolTip()
{
    if (m_hovered && m_hovered == m_pending)
        QToolTip::showText(m_position, toolTip(m_hovered));
}

void ToolTip::actionMenuHide()
{
    m_hovered = nullptr;
    hideToolTip();
}

bool ToolTip::eventFilter(QObject* /*object*/, QEvent* event)
{
    switch (event->type()) {
    case QEvent::ToolTip:
        return true;
    case QEvent::HoverLeave:
        m_hovered = nullptr;
        hideToolTip();
        return true;
    default:
        return false;
    }
}
