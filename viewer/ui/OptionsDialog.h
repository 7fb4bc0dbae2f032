#pragma once

#include <QDialog>
#include <QList>
#include <QString>

#include "core/Config.h"

class QAbstractButton;
class QAction;
class Completer;

namespace Ui {
class OptionsDialog;
}

// The "Options" dialog: edits a working copy of the Open With list (at most
// MaxEntries) and writes it to the viewer settings on OK or Apply. Application
// names complete from the installed applications. Main thread; run modally.
class OptionsDialog : public QDialog
{
    Q_OBJECT
public:
    static constexpr int MaxEntries = 50;

    explicit OptionsDialog(QWidget* parent);
    ~OptionsDialog() override;

    // Drops entries without an executable, names untitled ones after their
    // executable, then stores and saves the list.
    void apply();

    const QList<CConfig::OpenWithApp>& entries() const { return m_entries; }
    Completer* completer() const { return m_completer; }

public slots:
    void on_exeBtn_clicked();
    void on_openWithList_currentRowChanged(int currentRow);
    void accept() override;
    void on_buttonBox_clicked(QAbstractButton* button);
    void on_addBtn_clicked();
    void on_removeBtn_clicked();
    void on_title_textEdited(const QString& text);
    void on_desc_textEdited(const QString& text);
    void on_exe_textEdited(const QString& text);
    void on_args_textEdited(const QString& text);
    void on_toolbar_toggled(bool checked);

private:
    // The entry of the list widget's current row; null when there is none.
    CConfig::OpenWithApp* currentEntry();
    void setEditorsEnabled(bool enabled);
    void rebuildRows(int currentIndex);

    QString m_defaultArguments;
    Ui::OptionsDialog* m_ui = nullptr;
    QList<CConfig::OpenWithApp> m_entries;
    QAction* m_exeIconAction = nullptr;
    Completer* m_completer = nullptr;
};
