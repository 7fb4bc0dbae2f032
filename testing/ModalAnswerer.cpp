#include "testing/ModalAnswerer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDateTime>
#include <QDialog>
#include <QTest>
#include <QTextDocument>

namespace qivtest {

ModalAnswerer::ModalAnswerer(QMessageBox::StandardButton button, QObject* parent)
    : QObject(parent)
    , m_button(button)
{
    connect(&m_timer, &QTimer::timeout, this, &ModalAnswerer::poll);
    m_timer.start(20);
}

void ModalAnswerer::poll()
{
    QWidget* widget = QApplication::activeModalWidget();
    if (!widget) {
        // A box without a parent may not be "active" under a bare X server; look for it.
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (top->isVisible() && (qobject_cast<QMessageBox*>(top) || (qobject_cast<QDialog*>(top) && top->isModal()))) {
                widget = top;
                break;
            }
        }
    }
    if (!widget) {
        track(nullptr);
        return;
    }
    if (widget->property(LeftToTest).toBool())
        return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (widget != m_pending) {
        track(widget);
        m_seenAt = now;
    }
    // A dialog is answered only once it has been up for a moment: QDialog::exec()
    // shows the dialog before it starts its own loop, and a show() that
    // processes events (QFileDialog's directory model does) would otherwise see
    // the dialog closed before the loop that waits for it runs.
    constexpr int kMinimumShownMs = 60;
    if (now - m_seenAt < kMinimumShownMs)
        return;
    if (answer(widget))
        track(nullptr);
}

void ModalAnswerer::track(QWidget* widget)
{
    if (m_pending)
        m_pending->removeEventFilter(this);
    m_pending = widget;
    if (widget)
        widget->installEventFilter(this);
}

bool ModalAnswerer::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_pending.data() && event->type() == QEvent::Hide)
        track(nullptr);
    return false;
}

bool ModalAnswerer::answer(QWidget* widget)
{
    if (auto* box = qobject_cast<QMessageBox*>(widget)) {
        m_texts << box->text();
        m_richTexts << showsRichText(box);
        m_titles << box->windowTitle();
        emit boxSeen(box->windowTitle(), box->text());
        ++m_answered;
        // Escape (or a button the box lacks) is answered as a user would: the Escape key.
        if (QAbstractButton* b = m_button == QMessageBox::Escape ? nullptr : box->button(m_button))
            b->click();
        else
            QTest::keyClick(box, Qt::Key_Escape);
        return true;
    }
    if (m_handler && m_handler(widget)) {
        ++m_answered;
        return true;
    }
    if (auto* dialog = qobject_cast<QDialog*>(widget)) {
        m_titles << dialog->windowTitle();
        ++m_answered;
        dialog->reject();
        return true;
    }
    return false;
}

bool showsRichText(const QMessageBox* box)
{
    return box->textFormat() == Qt::RichText ||
           (box->textFormat() == Qt::AutoText && Qt::mightBeRichText(box->text()));
}

ShownDialogs::ShownDialogs(std::function<bool(QDialog*)> matches, std::function<void(QDialog*)> onShown)
    : m_matches(std::move(matches))
    , m_onShown(std::move(onShown))
{
    qApp->installEventFilter(this);
}

ShownDialogs::~ShownDialogs()
{
    qApp->removeEventFilter(this);
}

bool ShownDialogs::eventFilter(QObject* watched, QEvent* event)
{
    auto* dialog = event->type() == QEvent::Show ? qobject_cast<QDialog*>(watched) : nullptr;
    // A dialog shown again (or its Show seen by a second watch) is counted once per watch.
    const char* key = "qivShownWatch";
    if (dialog && dialog->property(key).value<quintptr>() != quintptr(this) && m_matches(dialog)) {
        dialog->setProperty(key, QVariant::fromValue(quintptr(this)));
        ++shown;
        connect(dialog, &QDialog::finished, this, [this](int r) { results += r; });
        if (m_onShown)
            m_onShown(dialog);
    }
    return false;
}

} // namespace qivtest
