/*
 * Shows the sign-in form and hands out what was typed; the caller reads both fields while the
 * dialog object still exists.
 */
#include "share/SketchfabLoginDialog.h"

#include "share/SharedLink.h"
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
    // The sign-up address is read from the deployment settings anew for each dialog.
    ui->label->setText(tr("Don't have an account? ") +
                       SharedLink::html(SketchfabSettings::fromDeployment().signUpAddress, tr("Sign up!")));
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
