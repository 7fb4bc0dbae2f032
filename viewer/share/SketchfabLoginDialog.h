#pragma once

#include <QDialog>
#include <QString>

class Ui_SketchfabLoginDialog;

// Asks for the Sketchfab user name and password; run modally, read when accepted.
class SketchfabLoginDialog : public QDialog
{
    Q_OBJECT
public:
    explicit SketchfabLoginDialog(QWidget* parent = nullptr);
    ~SketchfabLoginDialog() override;

    QString username() const;
    QString password() const;

private:
    Ui_SketchfabLoginDialog* ui;
};
