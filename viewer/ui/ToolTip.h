#pragma once

#include <QObject>
#include <QPoint>

class QAction;
class QMenuBar;
class QTimer;

// Menu tool tips: an entry's tip shows 800 ms after the pointer rests on it
// (at once while another entry's tip is up), in place of the menus' own tips,
// and hides when the pointer leaves or the menu closes. Tips that only repeat
// the entry's text are not shown. Covers the menus that exist under the bar
// when it is created, and only those whose tool tips are switched on.
class ToolTip : public QObject
{
    Q_OBJECT
public:
    static constexpr int DelayMs = 800;

    explicit ToolTip(QMenuBar* bar);

    void actionHovered(QAction* action);
    void showToolTip();
    void actionMenuHide();
    bool eventFilter(QObject* object, QEvent* event) override;

    // True for no action, an empty text, or a tip equal to the text without its "&" marks.
    static bool isDefaultToolTip(QAction* action);
    // The tip of the entry's submenu when it opens one, else the entry's own.
    static QString toolTip(QAction* action);

private:
    static void hideToolTip();

    QTimer* m_timer = nullptr;
    QAction* m_hovered = nullptr;
    QAction* m_pending = nullptr;
    QPoint m_position;
};
