#include "share/SketchfabLoginDialog.h"

#include "share/Sketchfab.h"
#include "share/SketchfabDialog.h"
#include "ui_SketchfabLoginDialog.h"

SketchfabLoginDialog::SketchfabLoginDialog(QWidget* parent)
    : QDialog(parent)
    , ui(new Ui_SketchfabLoginDialog)
{
    initSketchfabResources();
    ui->setupUi(this);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    const QString signUp = SketchfabSettings::fromDeployment().signUpAddress.toHtmlEscaped().replace(
        QLatin1Char('\''), QStringLiteral("%27"));
    ui->label->setText(tr("Don't have an account? ") +
                       QStringLiteral("<a href='%1' style='color:lightblue'>").arg(signUp) + tr("Sign up!") +
                       QStringLiteral("</a>"));
}

SketchfabLoginDialog::~SketchfabLoginDialog()
{
    delete ui;
}

QString SketchfabLoginDialog::username() const
{
    return ui->login->text();
}

QString SketchfabLoginDialog::password() const
{
    return ui->password->text();
}
