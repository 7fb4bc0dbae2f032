/*
 * Lets the user enter a colour by text, by dialog or from a list, and announces the result through
 * currentColorChanged. In ColorEdit the text is the common path: typing, a completion and setColor
 * all lead to textChangedSlot, which parses the text and updates the swatch and the stored colour.
 * The validator lets unfinished text stand, so the slot must cope with text that is not a colour
 * yet. ColorBox keeps the colours in its items and has no state of its own.
 */
#include "ui/ColorEdit.h"

#include <QAction>
#include <QColorDialog>
#include <QCompleter>
#include <QEventLoop>
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QRegularExpression>

#include "core/MacosStandIn.h"

ColorValidator::ColorValidator(QObject* parent)
    : QValidator(parent)
{
}

QValidator::State ColorValidator::validate(QString& input, int& /*position*/) const
{
    // "#12g" is rejected at the keystroke, while "#12ab" becomes "#12AB" and stays intermediate,
    // as four digits are no colour. Other text is not rejected, since "re" may still become "red".
    if (input.startsWith(QLatin1Char('#'))) {
        input = input.toUpper();
        static const QRegularExpression code(QStringLiteral("^#[A-F0-9]{0,6}$"));
        if (!code.match(input).hasMatch())
            return Invalid;
    }
    return QColor::isValidColor(input) ? Acceptable : Intermediate;
}

ColorEdit::ColorEdit(QWidget* parent)
    : QLineEdit(parent)
    , m_color(Qt::white)
{
    setUp();
}

ColorEdit::ColorEdit(const QColor& color, QWidget* parent)
    : QLineEdit(parent)
    , m_color(color)
{
    setUp();
}

void ColorEdit::setUp()
{
    setValidator(new ColorValidator(this));
    auto* completer = new QCompleter(QColor::colorNames(), this);
    completer->setCaseSensitivity(Qt::CaseInsensitive);
    setCompleter(completer);
    // No text is set before the swatch action exists two lines below, so the slot can use the
    // action without a test.
    connect(this, &QLineEdit::textChanged, this, &ColorEdit::textChangedSlot);
    m_swatchAction = addAction(colorIcon(m_color), QLineEdit::LeadingPosition);
    m_pickerAction = addAction(QIcon(QStringLiteral(":/UI/icons/color.png")), QLineEdit::TrailingPosition);
    connect(m_pickerAction, &QAction::triggered, this, &ColorEdit::showColorPicker);
}

QIcon ColorEdit::colorIcon(const QColor& color)
{
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(color);
    QIcon icon;
    icon.addPixmap(QPixmap::fromImage(image), QIcon::Normal, QIcon::Off);
    return icon;
}

void ColorEdit::textChangedSlot(const QString& text)
{
    const QColor color(text);
    if (!color.isValid())
        return;
    m_swatchAction->setIcon(colorIcon(color));
    m_color = color;
    emit currentColorChanged(m_color);
}

void ColorEdit::setColor(const QColor& color)
{
    // Stopping at the current colour also ends the circle when two editors or a settings object
    // pass the same colour back and forth.
    if (!color.isValid() || color == m_color)
        return;
    // Stored before the text is set, because setText runs textChangedSlot at once and listeners
    // may already ask for the colour.
    m_color = color;
    setText(color.name().toUpper());
    m_swatchAction->setIcon(colorIcon(m_color));
    emit currentColorChanged(m_color);
}

void ColorEdit::showColorPicker()
{
    // The dialog is opened without blocking, so that its position can be adjusted once it is
    // shown; only then does the loop wait for it.
    QColorDialog dialog;
    QEventLoop loop;
    connect(&dialog, &QDialog::finished, &loop, &QEventLoop::quit);
    dialog.open();
    macos::adjustColorPickerPosition();
    // The editor may go while the loop runs (its window closed meanwhile).
    QPointer<ColorEdit> self(this);
    loop.exec();
    if (self && dialog.result() == QDialog::Accepted)
        setColor(dialog.currentColor());
}

ColorBox::ColorBox(QWidget* parent)
    : QComboBox(parent)
{
    const QStringList names = QColor::colorNames();
    for (const QString& name : names) {
        addItem(name);
        // The decoration role both paints the swatch and serves as the value that color() and
        // setColor() read back.
        setItemData(count() - 1, QColor(name), Qt::DecorationRole);
    }
    connect(this, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &ColorBox::onCurrentIndexChanged);
}

QColor ColorBox::color() const
{
    return itemData(currentIndex(), Qt::DecorationRole).value<QColor>();
}

void ColorBox::setColor(const QColor& color)
{
    for (int i = 0; i < count(); ++i) {
        // Names that share a colour, such as aqua and cyan, resolve to the one listed first.
        if (itemData(i, Qt::DecorationRole).value<QColor>() == color) {
            setCurrentIndex(i);
            return;
        }
    }
    setCurrentIndex(-1);
}

void ColorBox::onCurrentIndexChanged(int index)
{
    // With index -1 there is no item data, so an invalid colour is announced.
    emit currentColorChanged(itemData(index, Qt::DecorationRole).value<QColor>());
}
