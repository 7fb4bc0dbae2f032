#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace OpenFileDialog {

// The File > Open dialog: the filters joined with ";;". Returns the chosen file,
// or an empty text when cancelled. Always sets `flag` to false.
QString getOpenFileName(QWidget* parent, const QString& caption, const QString& directory, const QStringList& filters,
                        bool& flag);

} // namespace OpenFileDialog
