#pragma once

#include <QColor>
#include <QDialog>
#include <QString>

namespace Ui {
class ProgressDialog;
}

// The modal progress window of a long operation run off the main thread: a
// caption, a bar (busy or percent), Cancel, and a log of info, warning and
// error lines that appears with the first line. Ending without a log line
// closes it at once; with lines it shows "Done!" or "Fail!" and waits for OK.
// Cancel (also Escape) only asks the owner, once per enabling, through
// cancel(); the owner ends the dialog with done(). Main thread only.
class ProgressDialog : public QDialog
{
    Q_OBJECT
public:
    explicit ProgressDialog(QWidget* parent);
    ~ProgressDialog() override;

    void setLabelText(const QString& text);
    QString labelText() const;
    // 0, 0 gives a busy bar.
    void setRange(int minimum, int maximum);
    // 0..100 percent; a negative value switches to a busy bar.
    void setValue(int value);
    void setCancelEnabled(bool enabled);
    // Has no effect: the dialog shows when its owner shows it.
    void setMinimumDuration(int milliseconds);

    void info(const QString& text);
    void warning(const QString& text);
    void error(const QString& text);
    // One log row: the label in `color`, then the text (shown as plain text).
    void append(const QString& label, const QColor& color, const QString& text);
    bool hasLog() const { return !m_logHidden; }

    void done(bool success);
    // A cancel request; the dialog stays open.
    void reject() override;

signals:
    void cancel();

private slots:
    void on_okButton_clicked();
    void on_cancelButton_clicked();

private:
    void requestCancel();

    Ui::ProgressDialog* m_ui = nullptr;
    QString m_rowTemplate;
    QColor m_warningColor;
    QColor m_errorColor;
    bool m_logHidden = true;
    QString m_infoLabel;
    QString m_warningLabel;
    QString m_errorLabel;
};
