/*
 * Lets the user edit the Open With applications on a working copy, m_entries, which only apply
 * writes to the configuration. Row i of the list widget stands for entry i, so code that changes
 * one must change the other. Selecting a row loads its entry into the editors, and the edit slots
 * write each change straight back to the current entry. setText does not emit textEdited, so code
 * that fills a field calls the matching slot itself when the entry must change too.
 */
#include "ui/OptionsDialog.h"

#include <QAction>
#include <QFileInfo>
#include <QDir>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>

#include "core/Core.h"
#include "ui/ApplicationsModel.h"
#include "ui/MacFileDialogs.h"
#include "ui/OSTools.h"
#include "ui_OptionsDialog.h"

OptionsDialog::OptionsDialog(QWidget* parent)
    : QDialog(parent)
    , m_defaultArguments(QStringLiteral("\"%{FilePath}\""))
    , m_ui(new Ui::OptionsDialog)
{
    m_ui->setupUi(this);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);

    m_entries = core()->config()->openWith();

    setEditorsEnabled(!m_entries.isEmpty());
    m_ui->args->setText(m_defaultArguments);
    m_ui->removeBtn->setEnabled(false);

    QAction* reset =
        m_ui->args->addAction(style()->standardIcon(QStyle::SP_LineEditClearButton), QLineEdit::TrailingPosition);
    reset->setText(tr("Reset to default arguments"));
    connect(reset, &QAction::triggered, this, [this] {
        m_ui->args->setText(OSTools::getExeArguments(m_ui->exe->text()));
        on_args_textEdited(m_ui->args->text());
    });

    // Must exist before the first row is selected below, because the row slot sets its icon.
    m_exeIconAction = m_ui->exe->addAction(QIcon(), QLineEdit::LeadingPosition);

    for (const CConfig::OpenWithApp& entry : qAsConst(m_entries))
        m_ui->openWithList->addItem(entry.title);
    if (!m_entries.isEmpty())
        m_ui->openWithList->setCurrentRow(0);

    m_completer = new Completer(this);
    auto* model = new ApplicationsModel(m_completer);
    m_completer->setModel(model);
    m_completer->setCaseSensitivity(Qt::CaseInsensitive);
    m_completer->setFilterMode(Qt::MatchContains);
    m_ui->exe->setCompleter(m_completer);
    connect(m_completer, QOverload<const QModelIndex&>::of(&QCompleter::activated), this,
            [this](const QModelIndex& index) {
                // Title and description are filled only when empty, so text the user typed
                // survives. The title goes first because the description is built from it:
                // "Blender" gives "Open with Blender".
                if (m_ui->title->text().isEmpty()) {
                    m_ui->title->setText(index.data(Qt::DisplayRole).toString());
                    on_title_textEdited(m_ui->title->text());
                }
                if (m_ui->desc->text().isEmpty()) {
                    m_ui->desc->setText(tr("Open with ") + m_ui->title->text());
                    on_desc_textEdited(m_ui->desc->text());
                }
                // The display text is the application's name, while UserRole carries the command
                // to store.
                m_ui->exe->setText(index.data(Qt::UserRole).toString());
                on_exe_textEdited(m_ui->exe->text());
            });

    const QList<QAbstractButton*> buttons = m_ui->buttonBox->buttons();
    if (!buttons.isEmpty()) {
        // Shares the box's minimum width equally among the buttons: 300 pixels and 3 buttons give
        // 100 each.
        const int width = m_ui->buttonBox->minimumWidth() / buttons.size();
        for (QAbstractButton* button : buttons)
            button->setMinimumWidth(width);
    }
}

OptionsDialog::~OptionsDialog()
{
    delete m_ui;
}

CConfig::OpenWithApp* OptionsDialog::currentEntry()
{
    const int row = m_ui->openWithList->currentRow();
    if (row < 0 || row >= m_entries.size())
        return nullptr;
    // Points into m_entries, so use it at once and do not keep it across adding or removing
    // entries. Null when no row is current, which turns the edit slots into no-ops.
    return &m_entries[row];
}

void OptionsDialog::setEditorsEnabled(bool enabled)
{
    m_ui->title->setEnabled(enabled);
    m_ui->desc->setEnabled(enabled);
    m_ui->exe->setEnabled(enabled);
    m_ui->exeBtn->setEnabled(enabled);
    m_ui->args->setEnabled(enabled);
    m_ui->toolbar->setEnabled(enabled);
}

void OptionsDialog::on_openWithList_currentRowChanged(int currentRow)
{
    if (currentRow >= 0 && currentRow < m_entries.size()) {
        // Loading goes through setText, so the text slots do not run and the entry's arguments are
        // not reset by its command.
        const CConfig::OpenWithApp entry = m_entries.at(currentRow);
        m_ui->title->setText(entry.title);
        m_ui->desc->setText(entry.description);
        m_ui->exe->setText(entry.command);
        m_ui->args->setText(entry.params);
        m_exeIconAction->setIcon(OSTools::getExeIcon(entry.command));
        m_ui->toolbar->setChecked(entry.toolbar);
        m_ui->removeBtn->setEnabled(true);
        return;
    }
    m_ui->title->clear();
    m_ui->desc->clear();
    m_ui->exe->clear();
    m_exeIconAction->setIcon(QIcon());
    m_ui->args->setText(m_defaultArguments);
    // May emit toggled, but currentEntry is null for a row outside the list, so no entry is
    // changed.
    m_ui->toolbar->setChecked(false);
    m_ui->removeBtn->setEnabled(false);
}

void OptionsDialog::on_title_textEdited(const QString& text)
{
    CConfig::OpenWithApp* entry = currentEntry();
    if (!entry)
        return;
    entry->title = text;
    // The placeholder is shown in the list only; the entry keeps its empty title, which apply
    // replaces with the command's file name.
    if (QListWidgetItem* row = m_ui->openWithList->currentItem())
        row->setText(text.isEmpty() ? tr("New item") : text);
}

void OptionsDialog::on_desc_textEdited(const QString& text)
{
    if (CConfig::OpenWithApp* entry = currentEntry())
        entry->description = text;
}

void OptionsDialog::on_exe_textEdited(const QString& text)
{
    CConfig::OpenWithApp* entry = currentEntry();
    if (!entry)
        return;
    entry->command = text;
    m_exeIconAction->setIcon(OSTools::getExeIcon(text));
    // A changed command brings back the default arguments, replacing custom ones. The field
    // mirrors the entry's params, so equal text means there is nothing to store.
    const QString arguments = OSTools::getExeArguments(text);
    if (m_ui->args->text() != arguments) {
        m_ui->args->setText(arguments);
        entry->params = arguments;
    }
}

void OptionsDialog::on_args_textEdited(const QString& text)
{
    if (CConfig::OpenWithApp* entry = currentEntry())
        entry->params = text;
}

void OptionsDialog::on_toolbar_toggled(bool checked)
{
    if (CConfig::OpenWithApp* entry = currentEntry())
        entry->toolbar = checked;
}

void OptionsDialog::on_exeBtn_clicked()
{
    const QString path = CMacFileDialogs::getOpenFileName(this, tr("Select executable"), QString(), QString());
    if (path.isEmpty())
        return;
    m_ui->exe->setText(QDir::toNativeSeparators(path));
    on_exe_textEdited(m_ui->exe->text());
    // Unlike the completer, browsing replaces an existing title. baseName stops at the first dot:
    // /Applications/Blender.app gives "Blender".
    m_ui->title->setText(QFileInfo(path).baseName());
    on_title_textEdited(m_ui->title->text());
}

void OptionsDialog::on_addBtn_clicked()
{
    if (m_entries.size() >= MaxEntries) {
        QMessageBox::information(this, tr("Maximum items reached"), tr("Sorry, you can add only 50 items."),
                                 QMessageBox::Ok);
        return;
    }
    CConfig::OpenWithApp entry;
    entry.params = m_defaultArguments;
    entry.toolbar = true;
    // The entry is appended before its row is selected, because the row slot looks it up in
    // m_entries to fill the editors.
    m_entries.append(entry);
    m_ui->openWithList->addItem(tr("New item"));
    m_ui->openWithList->setCurrentRow(m_entries.size() - 1);
    // Needed for the first entry, as the editors are disabled while the list is empty.
    setEditorsEnabled(true);
    m_ui->removeBtn->setEnabled(true);
}

void OptionsDialog::on_removeBtn_clicked()
{
    const int row = m_ui->openWithList->currentRow();
    if (row < 0 || row >= m_entries.size())
        return;
    // The entry goes before its row, so rows announced during takeItem are checked against the
    // shortened list: removing row 0 of two announces row 1, which is now out of range and clears
    // the editors.
    m_entries.removeAt(row);
    // The current row is the one removed, whatever the selection shows.
    delete m_ui->openWithList->takeItem(row);
    setEditorsEnabled(!m_entries.isEmpty());
    // The list announces its new current row while the old row is still in
    // it, so the editors are filled again once it is gone.
    on_openWithList_currentRowChanged(m_ui->openWithList->currentRow());
}

void OptionsDialog::rebuildRows(int currentIndex)
{
    {
        // Keeps the row slot quiet while the list is cleared and refilled; it is called once
        // below, when rows and entries match again. An index of -1 leaves no row current.
        const QSignalBlocker blocker(m_ui->openWithList);
        m_ui->openWithList->clear();
        for (const CConfig::OpenWithApp& entry : qAsConst(m_entries))
            m_ui->openWithList->addItem(entry.title);
        m_ui->openWithList->setCurrentRow(currentIndex);
    }
    on_openWithList_currentRowChanged(m_ui->openWithList->currentRow());
    setEditorsEnabled(!m_entries.isEmpty());
}

void OptionsDialog::apply()
{
    const int current = m_ui->openWithList->currentRow();
    int newCurrent = -1;
    QList<CConfig::OpenWithApp> kept;
    for (int i = 0; i < m_entries.size(); ++i) {
        CConfig::OpenWithApp entry = m_entries.at(i);
        // Entries without a command cannot be started and are dropped on saving.
        if (entry.command.isEmpty())
            continue;
        if (entry.title.isEmpty())
            entry.title = QFileInfo(entry.command).fileName();
        // Ends at the last kept entry at or before the current one. With A, an empty B and C, and
        // B current, A is selected; if the dropped entry was the first, -1 is raised to 0 below.
        if (i <= current)
            newCurrent = kept.size();
        kept.append(entry);
    }
    m_entries = kept;
    // Rows follow the cleaned list so that row i stays entry i.
    rebuildRows(m_entries.isEmpty() ? -1 : qMax(newCurrent, 0));

    CConfig* config = core()->config();
    config->setOpenWith(m_entries);
    config->save();
}

void OptionsDialog::accept()
{
    // Saves before closing; leaving the dialog any other way discards edits made since the last
    // apply.
    apply();
    QDialog::accept();
}

void OptionsDialog::on_buttonBox_clicked(QAbstractButton* button)
{
    // Apply saves and leaves the dialog open; clicks on other buttons do nothing in this slot.
    if (button == m_ui->buttonBox->button(QDialogButtonBox::Apply))
        apply();
}
