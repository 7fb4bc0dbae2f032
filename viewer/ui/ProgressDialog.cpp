/*
 * Builds a frameless progress window and turns messages into rows of an HTML log. The info(),
 * warning() and error() calls go through append(), whose first call reveals the log and enlarges
 * the window. That one-way switch, m_logHidden, also decides in done() whether the window closes
 * at once or waits for OK. The Cancel button and reject() share requestCancel(), which uses the
 * button's enabled state as its memory.
 */
#include "ui/ProgressDialog.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>

#include <algorithm>

#include "ui_ProgressDialog.h"

ProgressDialog::ProgressDialog(QWidget* parent)
    : QDialog(parent)
    , m_ui(new Ui::ProgressDialog)
    , m_warningColor(QStringLiteral("#f09030"))
    , m_errorColor(QStringLiteral("#dc3545"))
    , m_logHidden(true)
    , m_infoLabel(tr("INFO:"))
    , m_warningLabel(tr("WARNING:"))
    , m_errorLabel(tr("ERROR:"))
{
    m_ui->setupUi(this);

    // Rows share one label column, as wide as the widest translated label in the log's font plus
    // 10 pixels, so the messages line up. This arg() fills %1 alone; %2 to %4 stay for append().
    const QFontMetrics metrics(m_ui->logEdit->font());
    const int labelWidth = std::max({metrics.horizontalAdvance(m_infoLabel), metrics.horizontalAdvance(m_warningLabel),
                                     metrics.horizontalAdvance(m_errorLabel)}) +
                           10;
    m_rowTemplate = QStringLiteral("<table cellspacing='0' border='0'><tr><td width='%1' style='color: "
                                   "%2'>%3</td><td>%4</td></tr></table>")
                        .arg(labelWidth);

    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);

    // The log takes the window's background, not an edit field's white.
    QPalette palette = m_ui->logEdit->palette();
    const QBrush window(palette.brush(QPalette::Window).color(), Qt::SolidPattern);
    palette.setBrush(QPalette::All, QPalette::Base, window);
    m_ui->logEdit->setPalette(palette);

    m_ui->logEdit->hide();
    m_ui->okButton->hide();
    resize(sizeHint());
}

ProgressDialog::~ProgressDialog()
{
    delete m_ui;
}

void ProgressDialog::setLabelText(const QString& text)
{
    m_ui->label->setText(text);
}

QString ProgressDialog::labelText() const
{
    return m_ui->label->text();
}

void ProgressDialog::setRange(int minimum, int maximum)
{
    m_ui->progressBar->setRange(minimum, maximum);
}

void ProgressDialog::setValue(int value)
{
    if (value < 0) {
        m_ui->progressBar->setRange(0, 0);
        return;
    }
    // A range given to setRange() does not outlast this call: 0 to 100 is restored, which also
    // ends a busy bar. The bar ignores values above 100.
    m_ui->progressBar->setRange(0, 100);
    m_ui->progressBar->setValue(value);
}

void ProgressDialog::setCancelEnabled(bool enabled)
{
    m_ui->cancelButton->setEnabled(enabled);
}

void ProgressDialog::setMinimumDuration(int /*milliseconds*/)
{
}

void ProgressDialog::info(const QString& text)
{
    append(m_infoLabel, palette().color(QPalette::WindowText), text);
}

void ProgressDialog::warning(const QString& text)
{
    append(m_warningLabel, m_warningColor, text);
}

void ProgressDialog::error(const QString& text)
{
    append(m_errorLabel, m_errorColor, text);
}

void ProgressDialog::append(const QString& label, const QColor& color, const QString& text)
{
    if (m_logHidden) {
        m_logHidden = false;
        m_ui->logEdit->show();
        // The layout has to take in the newly shown log first, or sizeHint() could still describe
        // the small window. expandedTo() never shrinks: 300x200 with a hint of 400x150 becomes
        // 400x200.
        layout()->activate();
        resize(size().expandedTo(sizeHint()));
        // Re-centre the grown dialog over its parent's window (or the screen).
        QRect area;
        if (QWidget* p = parentWidget())
            area = p->window()->frameGeometry();
        else if (QScreen* screen = QGuiApplication::primaryScreen())
            area = screen->availableGeometry();
        if (area.isValid())
            move(area.center() - QPoint(width() / 2, height() / 2));
    }
    // Messages come from files and plug-ins: shown as text, never as markup.
    QString message = text.toHtmlEscaped();
    // Escaping has to come first; done after this, it would turn the line breaks into visible
    // text.
    message.replace(QLatin1Char('\n'), QLatin1String("<br>"));
    // One arg() call with three strings substitutes in a single pass, so a "%1" inside a message
    // stays as it is.
    m_ui->logEdit->append(m_rowTemplate.arg(color.name(), label.toHtmlEscaped(), message));
}

void ProgressDialog::done(bool success)
{
    // Without a log the outcome is not shown: success and failure both end in accept().
    if (!hasLog()) {
        accept();
        return;
    }
    m_ui->label->setText(success ? tr("Done!") : tr("Fail!"));
    m_ui->progressBar->setRange(0, 100);
    m_ui->progressBar->setValue(100);
    m_ui->okButton->show();
    // With Cancel disabled, reject() does nothing either, so Escape cannot close the window and
    // the user is left with OK.
    m_ui->cancelButton->setEnabled(false);
}

void ProgressDialog::requestCancel()
{
    if (!m_ui->cancelButton->isEnabled())
        return;
    emit cancel();
    // Further requests are dropped from here until setCancelEnabled(true).
    m_ui->cancelButton->setEnabled(false);
}

void ProgressDialog::reject()
{
    requestCancel();
}

void ProgressDialog::on_cancelButton_clicked()
{
    requestCancel();
}

void ProgressDialog::on_okButton_clicked()
{
    accept();
}
