#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class Ui_SketchfabDialog;

// Registers the forms' logo image (idempotent; main thread).
void initSketchfabResources();

// The Sketchfab share form: name, description, tags (letters, digits, "_",
// blank and "-"), the simplified-model option and, when the model is already
// shared, a warning with its address. Share with a non-empty name disables
// Share and emits shareButtonClicked(); from then on the form shows the
// upload's progress through setProgress / setProgressTitle / setCancelEnabled.
// Rejecting it (Cancel, Escape, closing) emits cancelButtonClicked() first.
class SketchfabDialog : public QDialog
{
    Q_OBJECT
public:
    explicit SketchfabDialog(QWidget* parent = nullptr);
    ~SketchfabDialog() override;

    QString name() const;
    void setName(const QString& name);
    // The typed description, or the placeholder when none was typed.
    QString description() const;
    QString tags() const;
    bool simplifyChecked() const;
    // Shows or hides the simplified-model option.
    void setSimplifyEnabled(bool enabled);
    // Empty: no warning; otherwise the "already shared" warning linking to url.
    void setUrl(QString url);

    void reject() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

public slots:
    // Percent, or -1 for a busy bar.
    void setProgress(int value);
    // Caption of the bar; "%p" stands for the percentage.
    void setProgressTitle(QString text);
    void setCancelEnabled(bool enabled);

signals:
    void shareButtonClicked();
    void cancelButtonClicked();

private:
    void onShareClicked();

    Ui_SketchfabDialog* ui;
    QLabel* m_progressLabel = nullptr;
};
