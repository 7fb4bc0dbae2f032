/*
 * Shows up to two link buttons in a column and keeps the widget exactly as tall as the visible
 * ones. Each button carries its address in a dynamic "url" property, which setUrl writes and the
 * click handler reads. Any address change, and the bar's own show event, ends in onUrlChanged,
 * which recomputes positions and height from scratch.
 */
#include "share/SharedBar.h"
#include "share/SharedLink.h"

#include <QAction>
#include <QMenu>
#include <QToolButton>

SharedBar::SharedBar(QWidget* parent)
    : QWidget(parent)
    , m_p3d(new QToolButton(this))
    , m_sketchfab(new QToolButton(this))
{
    // List order is display order from the top; onUrlChanged walks this list, so a button left out
    // would never be placed or counted.
    m_stack << m_sketchfab << m_p3d;
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedWidth(ButtonSize);
    initP3D();
    initSketchfab();
    setFixedHeight(0);
}

QString SharedBar::p3dSiteName()
{
    return QStringLiteral("P3D");
}

QString SharedBar::sketchfabSiteName()
{
    return QStringLiteral("Sketchfab");
}

void SharedBar::initP3D()
{
    initButton(m_p3d, QStringLiteral(":/UI/icons/p3din.png"), p3dSiteName(), tr("Remove p3d URL from collection"),
               &SharedBar::p3dUrlCleared);
}

void SharedBar::initSketchfab()
{
    initButton(m_sketchfab, QStringLiteral(":/UI/icons/sketchfab.png"), sketchfabSiteName(),
               tr("Remove Sketchfab URL from collection"), &SharedBar::sketchfabUrlCleared);
}

void SharedBar::initButton(QToolButton* button, const QString& icon, const QString& siteName,
                           const QString& removeText, void (SharedBar::*cleared)())
{
    button->setAutoFillBackground(false);
    button->setAttribute(Qt::WA_TranslucentBackground);
    button->setStyleSheet(QStringLiteral("QToolButton{background: transparent;}"));
    button->setIcon(QIcon(icon));
    button->setIconSize(QSize(ButtonSize, ButtonSize));
    button->setFixedSize(ButtonSize, ButtonSize);
    button->setToolTip(tr("Open on %1").arg(siteName));
    button->raise();
    button->hide();

    button->setContextMenuPolicy(Qt::CustomContextMenu);
    // `cleared` points to one of the bar's signals, so choosing the entry just re-emits it and the
    // address stays until the owner sets an empty one. exec() blocks until the menu closes, which
    // lets the menu live on the stack.
    connect(button, &QWidget::customContextMenuRequested, this, [this, button, removeText, cleared](const QPoint& at) {
        QMenu menu;
        QAction* remove = menu.addAction(removeText);
        remove->setToolTip(tr("Removes URL if it is not valid any more"));
        connect(remove, &QAction::triggered, this, cleared);
        menu.exec(button->mapToGlobal(at));
    });
    // The address is read at click time, so setUrl can change it without reconnecting.
    connect(button, &QToolButton::clicked, this, [button] {
        const QString url = button->property("url").toString();
        if (!url.isEmpty())
            SharedLink::open(url);
    });
}

void SharedBar::setUrl(QToolButton* button, const QString& url)
{
    button->setProperty("url", url);
    button->setVisible(!url.isEmpty());
}

void SharedBar::setP3dUrl(const QString& url)
{
    setUrl(m_p3d, url);
    onUrlChanged();
}

void SharedBar::setSketchfabUrl(const QString& url)
{
    setUrl(m_sketchfab, url);
    onUrlChanged();
}

void SharedBar::onUrlChanged()
{
    int height = 0;
    // With both visible, Sketchfab sits at 0, P3D at 48 and the height is 96; with P3D alone it
    // moves up to 0 and the height is 48; with none it is 0.
    for (QWidget* button : qAsConst(m_stack)) {
        if (button->isVisible()) {
            button->move(0, height);
            height += button->height();
        }
    }
    setFixedHeight(height);
}

void SharedBar::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Buttons count only once the bar itself is on screen.
    onUrlChanged();
}
