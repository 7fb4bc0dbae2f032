/*
 * A modal prompt with one line edit above a Cancel and an OK button; the buttons end the dialog
 * through reject and accept. The constructor builds everything once, and the caller reads the
 * entry with text() after the dialog has closed. The width is worked out when the dialog is shown,
 * so a title, text or placeholder changed before that still counts.
 */
#include "collection/QivInputDialog.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QSpacerItem>
#include <QVBoxLayout>

#include <algorithm>

QivInputDialog::QivInputDialog(const QString& title, const QString& text, const QString& placeholder)
    : QDialog(nullptr)
{
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setWindowTitle(title);
    setWindowModality(Qt::WindowModal);

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(15);
    m_edit = new QLineEdit(text, this);
    // The limit is set after the text, so a 60-character text is cut to 50 here, and a larger
    // setMaxInputLength() later does not bring the rest back.
    m_edit->setMaxLength(50);
    m_edit->selectAll();
    if (!placeholder.isEmpty())
        m_edit->setPlaceholderText(placeholder);
    layout->addWidget(m_edit);

    auto* buttons = new QHBoxLayout;
    buttons->addItem(new QSpacerItem(0, 0, QSizePolicy::Fixed, QSizePolicy::Expanding));
    auto* cancel = new QPushButton(tr("Cancel"), this);
    auto* ok = new QPushButton(tr("OK"), this);
    cancel->setMinimumWidth(150);
    ok->setMinimumWidth(150);
    ok->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(ok);
    buttons->addItem(new QSpacerItem(0, 0, QSizePolicy::Fixed, QSizePolicy::Expanding));
    layout->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

QString QivInputDialog::text() const
{
    return m_edit->text();
}

void QivInputDialog::setMaxInputLength(int length)
{
    m_edit->setMaxLength(length);
}

void QivInputDialog::showEvent(QShowEvent* event)
{
    if (event->spontaneous())
        return;
    QDialog::showEvent(event);
    const QFontMetrics dialogFont(font());
    const QFontMetrics editFont(m_edit->font());
    const QString titleText = windowTitle() + QCoreApplication::applicationName() + QChar(0x0003);
    // A title measuring 200 pixels asks for 200 * 120 / 100 + 100 = 340, which leaves room for the
    // window buttons beside it.
    const int byTitle = dialogFont.boundingRect(titleText).width() * 120 / 100 + 100;
    const int byText = editFont.boundingRect(m_edit->text()).width() + 60;
    const int byPlaceholder = editFont.boundingRect(m_edit->placeholderText()).width() + 60;
    resize(std::max({byTitle, byText, byPlaceholder}), height());
}
