#pragma once

#include <QDialog>
#include <QFile>

#include <memory>

#include "io/XyzImportOptions.h"

class QComboBox;
class Ui_XyzImportOptionsDialog;

// Asks how to read an XYZ file: lines to skip, the field separator and what
// each column holds, over a preview of the first ten lines split exactly as
// the import will split them. Main thread.
class XyzImportOptionsDialog : public QDialog
{
    Q_OBJECT
public:
    XyzImportOptionsDialog(std::shared_ptr<QFile> file, QWidget* parent);
    ~XyzImportOptionsDialog() override;

    // Rebuilds the preview; the choices of columns that remain are kept.
    void updateTable();
    QComboBox* createBox(unsigned column);
    // A new record owned by the caller.
    XyzImportOptions* options() const;

private:
    QChar separator() const;

    Ui_XyzImportOptionsDialog* m_ui;
    std::shared_ptr<QFile> m_file;
};
