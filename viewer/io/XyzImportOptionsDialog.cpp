/*
 * Lets the user assign a meaning to each column of a text point file while a preview shows how the
 * current settings split its rows. Edits to the separator or the skip count rerun updateTable(),
 * which reads and splits the lines with the helpers from the xyz namespace. Row 0 of the table
 * holds one combo box per column, and options() reads the layout back from those boxes.
 */
#include "io/XyzImportOptionsDialog.h"

#include <QComboBox>
#include <QDir>
#include <QTableWidgetItem>

#include <algorithm>
#include <string_view>
#include <vector>

#include "io/XyzParser.h"
#include "ui_XyzImportOptionsDialog.h"

namespace {

constexpr int PreviewLines = 10;

} // namespace

XyzImportOptionsDialog::XyzImportOptionsDialog(std::shared_ptr<QFile> file, QWidget* parent)
    : QDialog(parent)
    , m_ui(new Ui_XyzImportOptionsDialog())
    , m_file(std::move(file))
{
    m_ui->setupUi(this);
    connect(m_ui->separatorEdit, &QLineEdit::textEdited, this, &XyzImportOptionsDialog::updateTable);
    connect(m_ui->skipLinesBox, QOverload<int>::of(&QSpinBox::valueChanged), this,
            &XyzImportOptionsDialog::updateTable);
    if (m_file && m_file->isOpen()) {
        m_ui->filenameEdit->setText(QDir::toNativeSeparators(m_file->fileName()));
        updateTable();
    }
}

XyzImportOptionsDialog::~XyzImportOptionsDialog()
{
    delete m_ui;
}

QChar XyzImportOptionsDialog::separator() const
{
    const QString text = m_ui->separatorEdit->text();
    // Only the first character counts; an empty field means a space.
    return text.isEmpty() ? QLatin1Char(' ') : text.at(0);
}

void XyzImportOptionsDialog::updateTable()
{
    if (!m_file || !m_file->isOpen())
        return;

    xyz::LineReader reader(m_file.get());
    std::string_view line;
    // A skip count beyond the end of the file leaves no rows, and the preview is blank.
    for (int skipped = 0; skipped < m_ui->skipLinesBox->value(); ++skipped) {
        if (!reader.next(line))
            break;
    }
    const xyz::FieldSplitter splitter(separator());
    std::vector<std::vector<QString>> rows;
    std::vector<std::string_view> fields;
    for (int i = 0; i < PreviewLines && reader.next(line); ++i) {
        splitter.split(line, fields);
        // The fields are views that own no text, and line and fields are reused for the next row,
        // so the preview keeps copies.
        std::vector<QString> texts;
        texts.reserve(fields.size());
        for (std::string_view field : fields)
            texts.push_back(QString::fromUtf8(field.data(), int(field.size())));
        rows.push_back(std::move(texts));
    }
    // The widest previewed row sets the column count, so a column that first appears further down
    // the file gets no box. An empty preview still has one column.
    size_t columns = 1;
    for (const auto& texts : rows)
        columns = std::max(columns, texts.size());

    QTableWidget* table = m_ui->tableWidget;
    table->setColumnCount(int(columns));
    table->setRowCount(PreviewLines + 1);
    for (int column = 0; column < int(columns); ++column) {
        // Existing boxes are kept, so a new separator does not reset the choices already made in
        // them.
        if (!table->cellWidget(0, column))
            table->setCellWidget(0, column, createBox(unsigned(column)));
    }
    // Cells without data get empty text, which clears what the previous settings left there.
    for (int r = 0; r < PreviewLines; ++r) {
        for (int column = 0; column < int(columns); ++column) {
            const QString text = (size_t(r) < rows.size() && size_t(column) < rows[size_t(r)].size())
                                     ? rows[size_t(r)][size_t(column)]
                                     : QString();
            if (QTableWidgetItem* item = table->item(r + 1, column))
                item->setText(text);
            else
                table->setItem(r + 1, column, new QTableWidgetItem(text));
        }
    }
}

QComboBox* XyzImportOptionsDialog::createBox(unsigned column)
{
    auto* box = new QComboBox();
    // The position in this list is stored as the item's data and cast back to XyzColumnType in
    // options(), so the order must follow the enum.
    const char* texts[] = {
        QT_TR_NOOP("Ignore"),      QT_TR_NOOP("Coord X"),         QT_TR_NOOP("Coord Y"),
        QT_TR_NOOP("Coord Z"),     QT_TR_NOOP("Normal X"),        QT_TR_NOOP("Normal Y"),
        QT_TR_NOOP("Normal Z"),    QT_TR_NOOP("Red (0-255)"),     QT_TR_NOOP("Green (0-255)"),
        QT_TR_NOOP("Blue (0-255)"), QT_TR_NOOP("Red (0-1)"),      QT_TR_NOOP("Green (0-1)"),
        QT_TR_NOOP("Blue (0-1)"),  QT_TR_NOOP("Grayscale (0-255)"), QT_TR_NOOP("Grayscale (0-1)"),
    };
    for (int value = 0; value < int(sizeof(texts) / sizeof(texts[0])); ++value)
        box->addItem(tr(texts[value]), value);
    // Columns 0, 1 and 2 start as X, Y and Z, column 3 and up as Ignore.
    box->setCurrentIndex(column < 3 ? int(CoordX + column) : int(Ignore));
    return box;
}

// The caller owns the result; getOptions() in the importer puts it in a shared pointer.
XyzImportOptions* XyzImportOptionsDialog::options() const
{
    auto* result = new XyzImportOptions();
    result->skipLines = m_ui->skipLinesBox->value();
    result->separator = separator();
    const QTableWidget* table = m_ui->tableWidget;
    for (int column = 0; column < table->columnCount(); ++column) {
        const auto* box = qobject_cast<const QComboBox*>(table->cellWidget(0, column));
        result->columns.append(box ? XyzColumnType(box->currentData().toInt()) : Ignore);
    }
    return result;
}
