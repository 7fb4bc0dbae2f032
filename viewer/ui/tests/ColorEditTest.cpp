// Colour field, its validator and the named-colour combo box.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QAction>
#include <QColorDialog>
#include <QCompleter>
#include <QSignalSpy>
#include <QTest>

#include "testing/ModalAnswerer.h"
#include "ui/ColorEdit.h"
#include "UiTestSupport.h"

namespace {

// Gives null when the field has fewer than two actions, so a caller has to check before triggering
// it.
QAction* pickerAction(ColorEdit& edit)
{
    // Leading swatch first, trailing picker second.
    const QList<QAction*> actions = edit.actions();
    return actions.size() >= 2 ? actions.at(1) : nullptr;
}

TEST(ColorValidator, AcceptsNamesAndCodesOfUpToSixDigits)
{
    ColorValidator validator;
    // Three and six digits are complete codes. One, two, four or five are Intermediate, so typing
    // can pass through them, while a seventh digit, a space or a non-hex letter is Invalid. An
    // unknown word such as "qwerty" is only Intermediate, as it holds no forbidden character.
    const struct
    {
        const char* input;
        const char* after; // the text once validated (codes are upper-cased)
        QValidator::State state;
    } cases[] = {
        {"#", "#", QValidator::Intermediate},
        {"#f", "#F", QValidator::Intermediate},
        {"#ff", "#FF", QValidator::Intermediate},
        {"#ff0", "#FF0", QValidator::Acceptable},
        {"#ff00", "#FF00", QValidator::Intermediate},
        {"#ff000", "#FF000", QValidator::Intermediate},
        {"#ff8800", "#FF8800", QValidator::Acceptable},
        {"#ff88001", "#FF88001", QValidator::Invalid},
        {"#fg", "#FG", QValidator::Invalid},
        {"# 12", "# 12", QValidator::Invalid},
        {"blu", "blu", QValidator::Intermediate},
        {"blue", "blue", QValidator::Acceptable},
        {"Blue", "Blue", QValidator::Acceptable},
        {"qwerty", "qwerty", QValidator::Intermediate},
        {"", "", QValidator::Intermediate},
    };
    for (const auto& c : cases) {
        QString input = QString::fromLatin1(c.input);
        int position = input.size();
        EXPECT_EQ(validator.validate(input, position), c.state) << c.input;
        // validate() rewrites its argument, and does so even for a refused code: "#fg" comes back
        // as "#FG". Names keep their case.
        EXPECT_EQ(input, QString::fromLatin1(c.after)) << c.input;
    }
}

TEST(ColorEdit, StartsWhiteOrWithTheGivenColourAndHasSwatchAndPicker)
{
    ColorEdit plain;
    EXPECT_EQ(plain.color(), QColor(Qt::white));
    ColorEdit red(QColor(Qt::red));
    EXPECT_EQ(red.color(), QColor(Qt::red));
    EXPECT_EQ(red.actions().size(), 2);
    EXPECT_NE(qobject_cast<const ColorValidator*>(red.validator()), nullptr);
    ASSERT_NE(red.completer(), nullptr);
    EXPECT_EQ(red.completer()->caseSensitivity(), Qt::CaseInsensitive);

    // Two opposite corners are sampled to show that the colour fills the icon right to its edges,
    // without a border.
    const QImage swatch = ColorEdit::colorIcon(QColor(10, 20, 30)).pixmap(64, 64).toImage();
    ASSERT_EQ(swatch.size(), QSize(64, 64));
    EXPECT_EQ(QColor(swatch.pixel(0, 0)), QColor(10, 20, 30));
    EXPECT_EQ(QColor(swatch.pixel(63, 63)), QColor(10, 20, 30));
}

TEST(ColorEdit, TypedCodesAreUpperCasedAndASeventhDigitIsRefused)
{
    ColorEdit edit;
    edit.show();
    QSignalSpy changed(&edit, &ColorEdit::currentColorChanged);
    QTest::keyClicks(&edit, QStringLiteral("#ff8800"));
    EXPECT_EQ(edit.text(), QStringLiteral("#FF8800"));
    EXPECT_EQ(edit.color(), QColor(0xFF, 0x88, 0x00));
    // Typing passes through "#FF8", already a complete code, so the number of signals is left open
    // and only the last one is checked.
    ASSERT_FALSE(changed.isEmpty());
    EXPECT_EQ(changed.last().at(0).value<QColor>(), QColor(0xFF, 0x88, 0x00));
    // The validator calls seven digits Invalid, and a line edit undoes a key press that leads
    // there, so text and colour both stay.
    QTest::keyClicks(&edit, QStringLiteral("1"));
    EXPECT_EQ(edit.text(), QStringLiteral("#FF8800"));
    EXPECT_EQ(edit.color(), QColor(0xFF, 0x88, 0x00));
}

TEST(ColorEdit, APartialNameChangesNothingAndItsCompletionSetsTheColour)
{
    ColorEdit edit(QColor(Qt::red));
    edit.show();
    // The completion popup needs a window that is really on screen, so the test waits for it
    // before typing.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&edit));
    QSignalSpy changed(&edit, &ColorEdit::currentColorChanged);
    // "blu" is Intermediate, not a colour, so the field has to stay red and silent until the
    // completion is taken.
    QTest::keyClicks(&edit, QStringLiteral("blu"));
    EXPECT_EQ(edit.color(), QColor(Qt::red));
    EXPECT_TRUE(changed.isEmpty());

    QCompleter* completer = edit.completer();
    // The popup may open some time after the last key, hence the wait of up to 3000 ms before its
    // rows are read.
    ASSERT_TRUE(qivui::waitFor([&] { return completer->popup()->isVisible(); }, 3000));
    const QModelIndex first = completer->completionModel()->index(0, 0);
    ASSERT_EQ(first.data().toString(), QStringLiteral("blue"));
    completer->popup()->setCurrentIndex(first);
    // The key goes to the popup, not to the field: the completer watches the popup's keys and
    // takes the current row on Return.
    QTest::keyClick(completer->popup(), Qt::Key_Return);
    EXPECT_EQ(edit.text(), QStringLiteral("blue"));
    EXPECT_EQ(edit.color(), QColor(Qt::blue));
    ASSERT_FALSE(changed.isEmpty());
    EXPECT_EQ(changed.last().at(0).value<QColor>(), QColor(Qt::blue));
}

TEST(ColorEdit, SetColorIgnoresTheCurrentAndInvalidColoursAndAnnouncesANewOneTwice)
{
    ColorEdit edit(QColor(Qt::green));
    QSignalSpy changed(&edit, &ColorEdit::currentColorChanged);
    edit.setColor(QColor(Qt::green));
    edit.setColor(QColor());
    EXPECT_TRUE(changed.isEmpty());
    // The colour given to the constructor is not written out as text; the field stays empty until
    // a different, valid colour is set.
    EXPECT_TRUE(edit.text().isEmpty());

    edit.setColor(QColor(0x12, 0xab, 0xcd));
    EXPECT_EQ(edit.text(), QStringLiteral("#12ABCD"));
    EXPECT_EQ(edit.color(), QColor(0x12, 0xab, 0xcd));
    // Both signals carry the same colour, so listeners such as the colour slots of
    // RenderingOptions have to bear a repeat.
    ASSERT_EQ(changed.size(), 2);
    EXPECT_EQ(changed.at(0).at(0).value<QColor>(), QColor(0x12, 0xab, 0xcd));
    EXPECT_EQ(changed.at(1).at(0).value<QColor>(), QColor(0x12, 0xab, 0xcd));
}

TEST(ColorEdit, TheColourDialogSetsAnAcceptedColourAndCancelChangesNothing)
{
    ColorEdit edit(QColor(Qt::red));
    QAction* picker = pickerAction(edit);
    ASSERT_NE(picker, nullptr);

    qivtest::ModalAnswerer answerer;
    bool sawDialog = false;
    // The handler is installed before the trigger, because trigger() returns only after the modal
    // dialog has closed. sawDialog proves that it ran; without it, a picker that opened nothing
    // would skip the checks inside.
    answerer.setHandler([&](QWidget* w) {
        auto* dialog = qobject_cast<QColorDialog*>(w);
        if (!dialog)
            return false;
        sawDialog = true;
        // Opened with the dialog's default colour.
        EXPECT_EQ(dialog->currentColor(), QColor(Qt::white));
        dialog->setCurrentColor(QColor(0x40, 0x80, 0xc0));
        static_cast<QDialog*>(dialog)->accept();
        return true;
    });
    picker->trigger();
    EXPECT_TRUE(sawDialog);
    EXPECT_EQ(edit.color(), QColor(0x40, 0x80, 0xc0));
    EXPECT_EQ(edit.text(), QStringLiteral("#4080C0"));

    answerer.setHandler(nullptr); // dialogs are rejected
    picker->trigger();
    // The colour accepted in the first round has to survive, not the red the field began with.
    EXPECT_EQ(edit.color(), QColor(0x40, 0x80, 0xc0));
}

TEST(ColorBox, ListsTheNamedColoursAndSelectsTheFirstOfAColour)
{
    ColorBox box;
    const QStringList names = QColor::colorNames();
    ASSERT_EQ(box.count(), names.size());
    // The rows have to follow the order of QColor::colorNames(), since setColor() is expected to
    // pick the first match.
    for (int i = 0; i < names.size(); ++i) {
        EXPECT_EQ(box.itemText(i), names.at(i));
        EXPECT_EQ(box.itemData(i, Qt::DecorationRole).value<QColor>(), QColor(names.at(i)));
        // The decoration is a plain QColor, which itemIcon() does not turn into an icon, so it
        // returns a null one.
        EXPECT_TRUE(box.itemIcon(i).isNull());
    }

    QSignalSpy changed(&box, &ColorBox::currentColorChanged);
    // Two names share #00ffff; the first listed wins.
    box.setColor(QColor(0, 255, 255));
    EXPECT_EQ(box.currentText(), QStringLiteral("aqua"));
    EXPECT_EQ(box.color(), QColor(0, 255, 255));
    EXPECT_EQ(box.property("color").value<QColor>(), QColor(0, 255, 255));
    // A single signal is expected here, unlike ColorEdit, which announces a new colour twice.
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed.last().at(0).value<QColor>(), QColor(0, 255, 255));

    // No named colour has the value (1, 2, 3), so the selection is cleared. The change is still
    // announced, with an invalid colour that listeners have to expect.
    box.setProperty("color", QColor(1, 2, 3));
    EXPECT_EQ(box.currentIndex(), -1);
    EXPECT_FALSE(box.color().isValid());
    ASSERT_EQ(changed.size(), 2);
    EXPECT_FALSE(changed.last().at(0).value<QColor>().isValid());
}

} // namespace
