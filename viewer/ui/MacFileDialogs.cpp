/*
 * Asks for a file or folder and returns the answer as a string, and supplies a style for buttons
 * that do not move when pressed. The three CMacFileDialogs methods differ in the accept mode and
 * file mode they pass to getFileNameFromDialog, which does the work. The dialog lives on the stack
 * for the whole wait, so its result and selection can still be read after the loop ends.
 */
#include "ui/MacFileDialogs.h"

#include <QEventLoop>

QString getFileNameFromDialog(QWidget* parent, const QString& caption, const QString& directory,
                              QFileDialog::AcceptMode acceptMode, QFileDialog::FileMode fileMode,
                              const QString& filter)
{
    QFileDialog dialog(parent, Qt::Dialog);
    dialog.setFileMode(fileMode);
    dialog.setAcceptMode(acceptMode);
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.setWindowTitle(caption);
    if (!filter.isEmpty())
        dialog.setNameFilter(filter);
    if (!directory.isEmpty())
        dialog.setDirectory(directory);
    dialog.setViewMode(QFileDialog::Detail);

    // The finished signal is connected before the dialog opens, so the loop cannot miss the end of
    // the dialog.
    QEventLoop loop;
    QObject::connect(&dialog, &QDialog::finished, &loop, &QEventLoop::quit);
    dialog.open();
    loop.exec();

    // Both a cancelled dialog and an empty selection fall through to the empty string, so callers
    // need one test for "no answer".
    if (dialog.result() == QDialog::Accepted) {
        const QStringList files = dialog.selectedFiles();
        if (!files.isEmpty())
            return files.first();
    }
    return QString();
}

QString CMacFileDialogs::getOpenFileName(QWidget* parent, const QString& caption, const QString& directory,
                                         const QString& filter)
{
    return getFileNameFromDialog(parent, caption, directory, QFileDialog::AcceptOpen, QFileDialog::ExistingFile,
                                 filter);
}

QString CMacFileDialogs::getSaveFileName(QWidget* parent, const QString& caption, const QString& directory,
                                         const QString& filter)
{
    return getFileNameFromDialog(parent, caption, directory, QFileDialog::AcceptSave, QFileDialog::AnyFile, filter);
}

QString CMacFileDialogs::getExistingDirectory(QWidget* parent, const QString& caption, const QString& directory,
                                              QFileDialog::FileMode mode)
{
    // The caller picks the file mode, and no name filter is set.
    return getFileNameFromDialog(parent, caption, directory, QFileDialog::AcceptOpen, mode, QString());
}

CPreventShiftProxyStyle::CPreventShiftProxyStyle()
    : QProxyStyle()
{
}

int CPreventShiftProxyStyle::pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const
{
    // A shift of zero in both directions keeps icon and text in place; other metrics come from the
    // base style.
    if (metric == PM_ButtonShiftHorizontal || metric == PM_ButtonShiftVertical)
        return 0;
    return QProxyStyle::pixelMetric(metric, option, widget);
}
