#pragma once

#include <QDialog>

class QLineEdit;

// A one-line text prompt that widens itself to its title and text.
class QivInputDialog : public QDialog
{
    Q_OBJECT
public:
    QivInputDialog(const QString& title, const QString& text, const QString& placeholder);

    QString text() const;
    void setMaxInputLength(int length);
    QLineEdit* lineEdit() const { return m_edit; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QLineEdit* m_edit;
};
