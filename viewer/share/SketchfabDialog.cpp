/*
 * Runs the form that collects the details of a share and then shows its progress. The form does no
 * upload itself: it emits signals for Share and Cancel, and its owner reads the fields and feeds
 * progress back through the slots. The caption is drawn by a label laid over the progress bar,
 * while the bar's format string keeps the template with "%p" that both progress slots fill in.
 */
#include "share/SketchfabDialog.h"

#include "share/P3D.h"
#include "share/SharedLink.h"
#include "ui_SketchfabDialog.h"

#include <QEvent>
#include <QLabel>
#include <QMessageBox>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QResizeEvent>
#include <QStyle>

// Q_INIT_RESOURCE must be expanded outside any namespace, hence this separate function at global
// scope.
static void initSketchfabResourceData()
{
    Q_INIT_RESOURCE(Sketchfab);
}

void initSketchfabResources()
{
    static bool done = false;
    if (!done) {
        initSketchfabResourceData();
        done = true;
    }
}

SketchfabDialog::SketchfabDialog(QWidget* parent)
    : QDialog(parent)
    , ui(new Ui_SketchfabDialog)
{
    initSketchfabResources();
    ui->setupUi(this);
    ui->descEdit->setPlaceholderText(tr("Uploaded with QIV by ") + makerSiteName());

    // The icon takes 90% of the button's height: a 30 pixel button gives int(27.0), so 27.
    const int iconHeight = int(0.9 * ui->shareButton->height());
    const QPixmap warning = style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(64, 64);
    ui->warningIcon->setPixmap(warning.scaledToHeight(iconHeight, Qt::SmoothTransformation));

    setWindowFlag(Qt::WindowContextHelpButtonHint, false);

    ui->tagsEdit->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[A-Za-z0-9_ -]*")), ui->tagsEdit));

    connect(ui->cancelButton, &QPushButton::clicked, this, &SketchfabDialog::reject);
    connect(ui->shareButton, &QPushButton::clicked, this, &SketchfabDialog::onShareClicked);

    ui->progressBar->hide();
    ui->warningWidget->hide();
    ui->progressBar->setTextVisible(false);

    // The label replaces the bar's own text, which is switched off above. As it sits in no layout,
    // eventFilter() has to keep it at the bar's size.
    m_progressLabel = new QLabel(ui->progressBar);
    m_progressLabel->setStyleSheet(QStringLiteral("QLabel { color : black; }"));
    m_progressLabel->setAttribute(Qt::WA_TranslucentBackground);
    m_progressLabel->setAlignment(Qt::AlignCenter);
    ui->progressBar->installEventFilter(this);
}

SketchfabDialog::~SketchfabDialog()
{
    delete ui;
}

QString SketchfabDialog::name() const
{
    return ui->nameEdit->text();
}

void SketchfabDialog::setName(const QString& name)
{
    ui->nameEdit->setText(name);
}

QString SketchfabDialog::description() const
{
    const QString text = ui->descEdit->toPlainText();
    return text.isEmpty() ? ui->descEdit->placeholderText() : text;
}

QString SketchfabDialog::tags() const
{
    return ui->tagsEdit->text();
}

bool SketchfabDialog::simplifyChecked() const
{
    return ui->simplifyBox->isChecked();
}

void SketchfabDialog::setSimplifyEnabled(bool enabled)
{
    ui->simplifyBox->setVisible(enabled);
}

void SketchfabDialog::setUrl(QString url)
{
    if (url.isEmpty()) {
        ui->warningWidget->hide();
        return;
    }
    ui->warningLabel->setText(
        tr("This model is already shared with %1").arg(SharedLink::html(url, QStringLiteral("Sketchfab"))));
    ui->warningWidget->show();
}

void SketchfabDialog::setProgress(int value)
{
    if (!ui->progressBar->isVisible()) {
        ui->progressBar->show();
        ui->warningWidget->hide();
        ui->spacerWidget->hide();
    }
    // An empty range of 0 to 0 makes QProgressBar show its busy animation. The label is left
    // alone, so a caption set by setProgressTitle() stays.
    if (value == -1) {
        ui->progressBar->setRange(0, 0);
        return;
    }
    ui->progressBar->setRange(0, 100);
    ui->progressBar->setValue(value);
    // With the format "Uploading %p%" and the value 42 the label reads "Uploading 42%". The
    // replacement works on a copy, so the template survives for the next report.
    QString text = ui->progressBar->format();
    m_progressLabel->setText(text.replace(QStringLiteral("%p"), QString::number(value)));
}

void SketchfabDialog::setProgressTitle(QString text)
{
    // The template is stored before "%p" is replaced, as setProgress() needs the placeholder
    // again.
    ui->progressBar->setFormat(text);
    m_progressLabel->setText(text.replace(QStringLiteral("%p"), QString::number(ui->progressBar->value())));
}

void SketchfabDialog::setCancelEnabled(bool enabled)
{
    ui->cancelButton->setEnabled(enabled);
}

void SketchfabDialog::reject()
{
    // Emitted ahead of the base call, so directly connected receivers run before the dialog
    // closes.
    emit cancelButtonClicked();
    QDialog::reject();
}

bool SketchfabDialog::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == ui->progressBar && event->type() == QEvent::Resize)
        m_progressLabel->resize(static_cast<QResizeEvent*>(event)->size());
    return QDialog::eventFilter(watched, event);
}

void SketchfabDialog::onShareClicked()
{
    if (ui->nameEdit->text().isEmpty()) {
        QMessageBox::critical(this, tr("Error"), tr("Name could not be empty!"), QMessageBox::Ok);
        return;
    }
    // Nothing in this class enables the button again, so one form starts at most one share.
    ui->shareButton->setEnabled(false);
    emit shareButtonClicked();
}
