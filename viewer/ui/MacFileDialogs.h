#pragma once

#include <QFileDialog>
#include <QProxyStyle>
#include <QString>

// Modal file questions answered as a return value: each creates a file dialog
// over the parent, shows it and waits for it in a local event loop, so the
// application keeps processing events (timers, queued signals) meanwhile.
// Callers must expect that the world changed while they waited. Main thread.
class CMacFileDialogs
{
public:
    // An existing file; empty when cancelled.
    static QString getOpenFileName(QWidget* parent, const QString& caption, const QString& directory,
                                   const QString& filter);
    // A file name to write (need not exist); empty when cancelled.
    static QString getSaveFileName(QWidget* parent, const QString& caption, const QString& directory,
                                   const QString& filter);
    static QString getExistingDirectory(QWidget* parent, const QString& caption, const QString& directory,
                                        QFileDialog::FileMode mode);
};

// The shared body: an empty filter shows every file, an empty directory
// leaves the dialog's own default folder. Filters are separated by ";;".
QString getFileNameFromDialog(QWidget* parent, const QString& caption, const QString& directory,
                              QFileDialog::AcceptMode acceptMode, QFileDialog::FileMode fileMode,
                              const QString& filter);

// Keeps a pressed button's content where it is when released.
class CPreventShiftProxyStyle : public QProxyStyle
{
    Q_OBJECT
public:
    CPreventShiftProxyStyle();
    int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr,
                    const QWidget* widget = nullptr) const override;
};
