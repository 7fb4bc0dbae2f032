/*
 * Blocks the caller in Qt's static file dialog until the user picks one existing file or cancels.
 */
#include "core/OpenFileDialog.h"

#include <QFileDialog>

namespace OpenFileDialog {

QString getOpenFileName(QWidget* parent, const QString& caption, const QString& directory, const QStringList& filters,
                        bool& flag)
{
    flag = false;
    return QFileDialog::getOpenFileName(parent, caption, directory, filters.join(QStringLiteral(";;")));
}

} // namespace OpenFileDialog
