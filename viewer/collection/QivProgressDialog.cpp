/*
 * Takes the label, bar and cancel button that QProgressDialog has created and puts them into a
 * layout of its own, then shows the window at once. The constructor does all of this, so a caller
 * has a visible window as soon as the object exists.
 */
#include "collection/QivProgressDialog.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

QivProgressDialog::QivProgressDialog(const QString& labelText, const QString& cancelButtonText, int minimum,
                                     int maximum, QWidget* /*parent*/, Qt::WindowFlags flags)
    : QProgressDialog(labelText, cancelButtonText, minimum, maximum, nullptr, flags)
{
    hide();
    setMinimumWidth(500);
    // Zero switches off the delay with which QProgressDialog otherwise holds back short
    // operations.
    setMinimumDuration(0);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    auto* layout = new QVBoxLayout;
    layout->setSpacing(15);
    QFont bigger = font();
    bigger.setPixelSize(14);
    // Direct children only: a widget nested inside one of them must stay with its parent and not
    // be pulled into the new layout.
    const QList<QWidget*> children = findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    for (QWidget* child : children) {
        if (qobject_cast<QProgressBar*>(child) || qobject_cast<QLabel*>(child)) {
            child->setFont(bigger);
            layout->addWidget(child);
        } else if (auto* button = qobject_cast<QPushButton*>(child)) {
            button->setMaximumWidth(200);
            auto* row = new QHBoxLayout;
            row->addItem(new QSpacerItem(0, 0, QSizePolicy::Fixed, QSizePolicy::Expanding));
            row->addWidget(button);
            row->addItem(new QSpacerItem(0, 0, QSizePolicy::Fixed, QSizePolicy::Expanding));
            layout->addLayout(row);
        } else {
            layout->addWidget(child);
        }
    }
    // Installed last, when every child has its place; this also makes the dialog the owner of the
    // layout.
    setLayout(layout);
    setWindowModality(Qt::WindowModal);
    show();
}

void QivProgressDialog::closeEvent(QCloseEvent* event)
{
    emit canceled();
    QProgressDialog::closeEvent(event);
}
