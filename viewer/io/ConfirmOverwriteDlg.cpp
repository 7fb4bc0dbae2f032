/*
 * Fills a dialog with the names of conflicting files and makes exec() return the code of the
 * button pressed. The wording follows the number of files, and the generated form object lives as
 * long as the dialog.
 */
#include "io/ConfirmOverwriteDlg.h"

#include <QPushButton>
#include <QTextCursor>

#include "core/UserInfo.h"
#include "ui_ConfirmOverwriteDlg.h"

ConfirmOverwriteDlg::ConfirmOverwriteDlg(const QStringList& files, QWidget* parent)
    : QDialog(parent)
    , m_ui(new Ui_ConfirmOverwriteDlg())
{
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    m_ui->setupUi(this);

    if (files.size() < 2) {
        setWindowTitle(tr("Texture file name conflict"));
        m_ui->label->setText(tr("There is a file with the same name in the destination folder:"));
        m_ui->label_2->setText(tr("Would you like to overwrite it?"));
    } else {
        setWindowTitle(tr("Texture file names conflicts"));
        m_ui->label->setText(tr("There are already files with such names in the destination folder:"));
        m_ui->label_2->setText(tr("Would you like to overwrite them all?"));
    }

    m_ui->plainTextEdit->appendPlainText(files.join(QLatin1Char('\n')));
    // Moves the cursor back to the start so that a long list shows its first names, not its end.
    QTextCursor cursor = m_ui->plainTextEdit->textCursor();
    cursor.movePosition(QTextCursor::Start);
    m_ui->plainTextEdit->setTextCursor(cursor);
    m_ui->plainTextEdit->ensureCursorVisible();

    // These run after the box's accept/reject within the same click and give
    // exec() the button's own code.
    for (const QDialogButtonBox::StandardButton code :
         {QDialogButtonBox::Yes, QDialogButtonBox::No, QDialogButtonBox::Abort}) {
        // button() returns null for a button the form does not have. The later setResult() wins
        // because exec() reads the result only after the click has been handled.
        if (QPushButton* button = m_ui->buttonBox->button(code))
            connect(button, &QPushButton::clicked, this, [this, code] { setResult(int(code)); },
                    Qt::DirectConnection);
    }
    userinfo::measure_before();
}

ConfirmOverwriteDlg::~ConfirmOverwriteDlg()
{
    userinfo::measure_after();
    // This frees only the struct of pointers; the widgets themselves are children of the dialog
    // and go with it.
    delete m_ui;
}
