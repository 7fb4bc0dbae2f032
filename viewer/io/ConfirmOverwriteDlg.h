#pragma once

#include <QDialog>
#include <QDialogButtonBox>
#include <QStringList>

class Ui_ConfirmOverwriteDlg;

// Asks whether texture files that already exist in an export's destination
// folder may be overwritten. exec() returns the pressed button's code:
// QDialogButtonBox::Yes (overwrite), No (keep them) or Abort (cancel the
// export); 0 when the window was closed otherwise. Main thread.
class ConfirmOverwriteDlg : public QDialog
{
    Q_OBJECT
public:
    ConfirmOverwriteDlg(const QStringList& files, QWidget* parent);
    ~ConfirmOverwriteDlg() override;

private:
    Ui_ConfirmOverwriteDlg* m_ui;
};
