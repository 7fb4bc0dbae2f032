#pragma once

#include <QProgressDialog>

// A progress dialog with larger text and a centred cancel button that shows
// itself at once. Always a top-level window: the parent is accepted, not used.
// Closing the window counts as a cancel.
class QivProgressDialog : public QProgressDialog
{
public:
    QivProgressDialog(const QString& labelText, const QString& cancelButtonText, int minimum, int maximum,
                      QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());

protected:
    void closeEvent(QCloseEvent* event) override;
};
