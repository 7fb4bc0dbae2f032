#pragma once

#include <QColor>
#include <QComboBox>
#include <QIcon>
#include <QLineEdit>
#include <QValidator>

class QAction;

// Accepts colour names and "#" codes of up to six hexadecimal digits; codes
// are upper-cased as they are typed.
class ColorValidator : public QValidator
{
    Q_OBJECT
public:
    explicit ColorValidator(QObject* parent = nullptr);
    State validate(QString& input, int& position) const override;
};

// One-line colour editor: a colour name or "#RRGGBB" code, a swatch at the
// leading edge and a colour-dialog button at the trailing edge. Main thread.
class ColorEdit : public QLineEdit
{
    Q_OBJECT
public:
    explicit ColorEdit(QWidget* parent = nullptr);
    ColorEdit(const QColor& color, QWidget* parent = nullptr);

    QColor color() const { return m_color; }

    // A 64 x 64 swatch of the colour.
    static QIcon colorIcon(const QColor& color);

    // Every text change: a text that names a colour makes it current (and is
    // announced even when the colour stays the same); other texts change nothing.
    void textChangedSlot(const QString& text);
    // Runs the colour dialog in a local event loop; an accepted colour is set.
    void showColorPicker();

signals:
    void currentColorChanged(const QColor& color);

public slots:
    // Ignores invalid colours and the current one; otherwise shows the colour's
    // "#RRGGBB" name (which announces it once through the text change) and
    // announces it again.
    void setColor(const QColor& color);

private:
    void setUp();

    QColor m_color;
    QAction* m_swatchAction = nullptr;
    QAction* m_pickerAction = nullptr;
};

// A combo box of the named colours, each item drawn with its colour.
class ColorBox : public QComboBox
{
    Q_OBJECT
    Q_PROPERTY(QColor color READ color WRITE setColor)
public:
    explicit ColorBox(QWidget* parent = nullptr);

    // The current item's colour; invalid when no item is current.
    QColor color() const;
    // Makes current the first item of exactly this colour; none when no item has it.
    void setColor(const QColor& color);

signals:
    void currentColorChanged(const QColor& color);

public slots:
    void onCurrentIndexChanged(int index);
};
