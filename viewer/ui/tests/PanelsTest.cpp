// The rendering options panel and the Options dialog, each with the core in a child.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <filesystem>

#include "core/Config.h"
#include "core/Core.h"
#include "testing/ModalAnswerer.h"
#include "ui/ApplicationsModel.h"
#include "ui/ColorEdit.h"
#include "ui/OptionsDialog.h"
#include "ui/RenderingOptions.h"
#include "UiTestSupport.h"

namespace {

// Works the rendering options panel and the Options dialog through their own widgets, found by
// object name with child(), and checks what they show, signal and store. The settings are reached
// through core(), and configText() reads the saved file back, which separates a change that was
// saved from one that was only reported. PanelSignals counts the panel's signals, and OptionsParts
// gathers the dialog's widgets and types into them like a user. The dialog reads its list when it
// is built, so the tests set the configuration first. Where a click opens a modal box, a
// ModalAnswerer has to exist before that click.
template <typename T>
T* child(QObject* parent, const char* name)
{
    T* found = parent->findChild<T*>(QString::fromLatin1(name));
    // ASSERT_NE cannot be used in a function that returns a value, so a wrong name is recorded
    // here and the null pointer still goes back to the caller.
    EXPECT_NE(found, nullptr) << name;
    return found;
}

// Reads the file anew at each call, so the text shows what was really written and not what the
// configuration holds in memory. A file that cannot be opened gives an empty string.
QString configText()
{
    QFile file(core()->config()->path());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Every outgoing signal of the panel, counted.
struct PanelSignals
{
    explicit PanelSignals(RenderingOptions* p)
        : spies{new QSignalSpy(p, &RenderingOptions::normalBeginColorChanged),
                new QSignalSpy(p, &RenderingOptions::normalEndColorChanged),
                new QSignalSpy(p, &RenderingOptions::normalLengthChanged),
                new QSignalSpy(p, &RenderingOptions::wireframeColorChanged),
                new QSignalSpy(p, &RenderingOptions::showNormalsChanged),
                new QSignalSpy(p, &RenderingOptions::wireframeOverlayChanged),
                new QSignalSpy(p, &RenderingOptions::disableTexturesChanged),
                new QSignalSpy(p, &RenderingOptions::showTableChanged),
                new QSignalSpy(p, &RenderingOptions::showWorldAxesChanged),
                new QSignalSpy(p, &RenderingOptions::gammaCorrectionToggled)}
    {
        // The lambda writes to this object, and the connection has no receiver that would end it.
        // The panel must therefore emit no mode change once this object is gone.
        QObject::connect(p, &RenderingOptions::renderingModeChanged, [this](RenderingMode) { ++modes; });
    }
    // The spies are created with new and have no parent, so this list owns them.
    ~PanelSignals() { qDeleteAll(spies); }
    // Adds the mode changes, which have their own counter, to the recorded emissions of the spies.
    // Zero thus means that the panel was silent on all signals watched here.
    int total() const
    {
        int n = modes;
        for (const QSignalSpy* s : spies)
            n += s->size();
        return n;
    }
    QList<QSignalSpy*> spies;
    int modes = 0;
};

QIV_UI_CORE_TEST(RenderingOptions, BuildsTheFormWithItsItemsAndInitialStates)
{
    RenderingOptions panel;
    EXPECT_EQ(panel.windowTitle(), QStringLiteral("Form"));
    auto* mode = child<QComboBox>(&panel, "renderingMode");
    ASSERT_EQ(mode->count(), 4);
    const QStringList texts{"Shaded", "Faceted", "X-Ray", "Wireframe"};
    // The item data carries the mode's value, not its position: Faceted is at index 1 but has the
    // value 8. Code that reads the box has to use the data, not the index.
    const int values[] = {1, 8, 2, 4};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(mode->itemText(i), texts.at(i));
        EXPECT_EQ(mode->itemData(i).toInt(), values[i]);
    }
    auto* quality = child<QComboBox>(&panel, "aaBox");
    ASSERT_EQ(quality->count(), 5);
    const QStringList levels{"Fastest", "Low", "Normal", "High", "Ultra"};
    // The same holds for the quality levels: index 1 stands for 2 samples and index 4 for 16,
    // while the first level has 0.
    const int samples[] = {0, 2, 4, 8, 16};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(quality->itemText(i), levels.at(i));
        EXPECT_EQ(quality->itemData(i, Qt::UserRole).toInt(), samples[i]);
    }
    EXPECT_EQ(quality->toolTip(), QStringLiteral("Higher values result in better quality, but are slower"));
    EXPECT_TRUE(quality->styleSheet().contains(QStringLiteral("#ffa02f")));

    // Each row gives a box's name and whether it starts ticked and enabled. The twoColors box
    // starts ticked but disabled, because it depends on the normals box, which starts clear.
    const struct
    {
        const char* name;
        bool checked;
        bool enabled;
    } boxes[] = {{"normals", false, true},  {"wireframeOverlay", false, true}, {"textures", false, true},
                 {"gammaEnabled", true, true}, {"twoColors", true, false},     {"ssaoBox", true, true},
                 {"showTable", false, true}, {"worldAxes", false, true}};
    for (const auto& b : boxes) {
        auto* box = child<QCheckBox>(&panel, b.name);
        EXPECT_EQ(box->isChecked(), b.checked) << b.name;
        EXPECT_EQ(box->isEnabled(), b.enabled) << b.name;
    }
    // The length and both normal colours are disabled for the same reason. The slider's maximum of
    // 1000 is the scale used by the length conversion tested further down.
    EXPECT_FALSE(child<QSlider>(&panel, "normalLength")->isEnabled());
    EXPECT_EQ(child<QSlider>(&panel, "normalLength")->maximum(), 1000);
    EXPECT_FALSE(child<ColorEdit>(&panel, "normalColorBegin")->isEnabled());
    EXPECT_FALSE(child<ColorEdit>(&panel, "normalColorEnd")->isEnabled());
    // The wireframe colour starts enabled although the overlay box is clear. The rule that
    // disables it takes effect with a later change of mode or overlay.
    EXPECT_TRUE(child<ColorEdit>(&panel, "wireframeColor")->isEnabled());
    EXPECT_EQ(child<ColorEdit>(&panel, "normalColorBegin")->toolTip(),
              QStringLiteral("Color of the normal vector begining"));
    auto* area = child<QScrollArea>(&panel, "scrollArea");
    EXPECT_EQ(area->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_TRUE(area->widgetResizable());
    EXPECT_EQ(child<QVBoxLayout>(&panel, "verticalLayout_2")->contentsMargins(), QMargins(9, 9, 20, 9));
}

QIV_UI_CORE_TEST(RenderingOptions, ShadingModesEnableTheirOptions)
{
    RenderingOptions panel;
    auto* mode = child<QComboBox>(&panel, "renderingMode");
    auto* overlay = child<QCheckBox>(&panel, "wireframeOverlay");
    auto* textures = child<QCheckBox>(&panel, "textures");
    auto* colour = child<ColorEdit>(&panel, "wireframeColor");
    QList<int> modes;
    QObject::connect(&panel, &RenderingOptions::renderingModeChanged, [&](RenderingMode m) { modes << int(m); });
    QSignalSpy overlays(&panel, &RenderingOptions::wireframeOverlayChanged);

    // The wireframe colour is usable when lines are drawn, either by this mode or by the overlay.
    // The overlay and the texture box make no sense in this mode and are disabled.
    mode->setCurrentIndex(3); // Wireframe
    EXPECT_FALSE(overlay->isEnabled());
    EXPECT_FALSE(textures->isEnabled());
    EXPECT_TRUE(colour->isEnabled());
    // X-Ray allows the overlay again but not the texture box. The colour is now disabled because
    // the overlay is not ticked.
    mode->setCurrentIndex(2); // X-Ray
    EXPECT_TRUE(overlay->isEnabled());
    EXPECT_FALSE(textures->isEnabled());
    EXPECT_FALSE(colour->isEnabled());
    mode->setCurrentIndex(1); // Faceted
    EXPECT_TRUE(textures->isEnabled());
    // Each change of index gives exactly one signal, in the order of the changes.
    EXPECT_EQ(modes, (QList<int>{Wireframe, XRay, Faceted}));

    // In Faceted mode the colour follows the overlay box alone: ticking it enables the colour and
    // clearing it disables the colour again.
    overlay->setChecked(true);
    EXPECT_TRUE(colour->isEnabled());
    ASSERT_EQ(overlays.size(), 1);
    EXPECT_TRUE(overlays.at(0).at(0).toBool());
    overlay->setChecked(false);
    EXPECT_FALSE(colour->isEnabled());
}

QIV_UI_CORE_TEST(RenderingOptions, NormalsControlsFollowTheNormalsAndTwoColourBoxes)
{
    RenderingOptions panel;
    auto* normals = child<QCheckBox>(&panel, "normals");
    auto* twoColors = child<QCheckBox>(&panel, "twoColors");
    auto* begin = child<ColorEdit>(&panel, "normalColorBegin");
    auto* end = child<ColorEdit>(&panel, "normalColorEnd");
    auto* length = child<QSlider>(&panel, "normalLength");
    QSignalSpy shown(&panel, &RenderingOptions::showNormalsChanged);
    QSignalSpy beginChanged(&panel, &RenderingOptions::normalBeginColorChanged);
    QSignalSpy endChanged(&panel, &RenderingOptions::normalEndColorChanged);

    normals->setChecked(true);
    EXPECT_TRUE(twoColors->isEnabled());
    EXPECT_TRUE(begin->isEnabled());
    EXPECT_TRUE(end->isEnabled());
    EXPECT_TRUE(length->isEnabled());
    ASSERT_EQ(shown.size(), 1);

    // Two different colours are needed here, since otherwise the reported tip colour could not
    // show which of the two was sent. The spies are cleared afterwards so that the counts below do
    // not include these setters.
    panel.setNormalBeginColor(QColor(Qt::red));
    panel.setNormalEndColor(QColor(Qt::yellow));
    EXPECT_EQ(end->color(), QColor(Qt::yellow));
    beginChanged.clear();
    endChanged.clear();

    // One colour: the tip follows the root at once and on every edit.
    twoColors->setChecked(false);
    // With one colour the panel reports red for the tip, but the disabled tip field keeps its own
    // yellow. What is reported and what is shown differ on purpose from here on.
    EXPECT_FALSE(end->isEnabled());
    ASSERT_EQ(endChanged.size(), 1);
    EXPECT_EQ(endChanged.last().at(0).value<QColor>(), QColor(Qt::red));
    endChanged.clear();
    begin->setColor(QColor(Qt::blue));
    // Only the last emission is compared, so the test accepts more than one signal for a single
    // colour change.
    ASSERT_FALSE(beginChanged.isEmpty());
    ASSERT_FALSE(endChanged.isEmpty());
    EXPECT_EQ(beginChanged.last().at(0).value<QColor>(), QColor(Qt::blue));
    EXPECT_EQ(endChanged.last().at(0).value<QColor>(), QColor(Qt::blue));
    // A tip colour pushed in while one colour is used does not reach the field. Yellow is still
    // there, and ticking the box again below reports it.
    panel.setNormalEndColor(QColor(Qt::green));
    EXPECT_EQ(end->color(), QColor(Qt::yellow));

    endChanged.clear();
    twoColors->setChecked(true);
    ASSERT_EQ(endChanged.size(), 1);
    EXPECT_EQ(endChanged.last().at(0).value<QColor>(), QColor(Qt::yellow));

    // The normals box outranks twoColors: the tip field is disabled although two colours are still
    // chosen.
    normals->setChecked(false);
    EXPECT_FALSE(end->isEnabled());
    EXPECT_FALSE(length->isEnabled());
}

QIV_UI_CORE_TEST(RenderingOptions, TheSliderMapsToNormalLengthsFromOneHundredthToTwoAndOneHundredth)
{
    // The length is 2 * position / maximum + 0.01, so position 0 gives 0.01 and position 1000
    // gives 2.01. The offset keeps the length above zero at the left end.
    EXPECT_FLOAT_EQ(RenderingOptions::lengthFromPosition(0, 1000), 0.01f);
    EXPECT_FLOAT_EQ(RenderingOptions::lengthFromPosition(1000, 1000), 2.01f);
    // The way back is (1.0 - 0.01) / 2 * 1000 = 495, and position 495 gives 0.99 + 0.01 = 1.0
    // again.
    EXPECT_EQ(RenderingOptions::positionFromLength(1.0f, 1000), 495);
    EXPECT_EQ(RenderingOptions::positionFromLength(0.01f, 1000), 0);

    RenderingOptions panel;
    auto* slider = child<QSlider>(&panel, "normalLength");
    QSignalSpy lengths(&panel, &RenderingOptions::normalLengthChanged);
    panel.setNormalLength(1.0f);
    EXPECT_EQ(slider->value(), 495);
    ASSERT_EQ(lengths.size(), 1); // not blocked: the slider's signal follows
    EXPECT_FLOAT_EQ(lengths.last().at(0).toFloat(), 2.0f * 495 / 1000 + 0.01f);
    slider->setValue(1000);
    EXPECT_FLOAT_EQ(lengths.last().at(0).toFloat(), 2.01f);
}

QIV_UI_CORE_TEST(RenderingOptions, PushedViewFlagsShowWithoutAnyPanelSignal)
{
    RenderingOptions panel;
    // The spies are connected before the first push, so a signal from any of the three pushes
    // below would be counted.
    PanelSignals all(&panel);
    // One value carries both the shading mode and the option bits. The mode selects the entry of
    // the box, and each option bit ticks its own box.
    panel.setRenderingFlags(RenderingModes(Faceted) | WireframeOverlay);
    EXPECT_EQ(child<QComboBox>(&panel, "renderingMode")->currentText(), QStringLiteral("Faceted"));
    EXPECT_TRUE(child<QCheckBox>(&panel, "wireframeOverlay")->isChecked());
    EXPECT_FALSE(child<QCheckBox>(&panel, "normals")->isChecked());
    EXPECT_TRUE(child<ColorEdit>(&panel, "wireframeColor")->isEnabled());
    // A push replaces the whole state and does not add to the former one. The overlay box is
    // disabled here because of the Wireframe mode.
    panel.setRenderingFlags(RenderingModes(Wireframe) | ShowNormals | DisableTextures);
    EXPECT_EQ(child<QComboBox>(&panel, "renderingMode")->currentText(), QStringLiteral("Wireframe"));
    EXPECT_TRUE(child<QCheckBox>(&panel, "normals")->isChecked());
    EXPECT_TRUE(child<QCheckBox>(&panel, "textures")->isChecked());
    EXPECT_FALSE(child<QCheckBox>(&panel, "wireframeOverlay")->isEnabled());
    EXPECT_TRUE(child<QSlider>(&panel, "normalLength")->isEnabled()); // the widgets' own rules still run
    // With Shaded alone the wireframe colour is disabled, which can only be so if the earlier
    // overlay bit was cleared as well.
    panel.setRenderingFlags(Shaded);
    EXPECT_EQ(child<QComboBox>(&panel, "renderingMode")->currentText(), QStringLiteral("Shaded"));
    EXPECT_FALSE(child<ColorEdit>(&panel, "wireframeColor")->isEnabled());
    EXPECT_EQ(all.total(), 0);
    // Checks that the panel does not stay silenced after a push, since the user's next change
    // would then be shown but reported to nobody.
    EXPECT_FALSE(panel.signalsBlocked());
}

QIV_UI_CORE_TEST(RenderingOptions, QualityGammaAndOcclusionAreSavedAtOnceTheRestIsOnlyReported)
{
    CConfig* config = core()->config();
    RenderingOptions panel;
    // Starts the box from the stored value, so panel and configuration agree before the spies are
    // attached.
    panel.setMultisampling(config->multisampling());
    QSignalSpy samples(config, &CConfig::multisamplingChanged);
    QSignalSpy tableSignal(&panel, &RenderingOptions::showTableChanged);
    QSignalSpy gammaSignal(&panel, &RenderingOptions::gammaCorrectionToggled);
    auto* quality = child<QComboBox>(&panel, "aaBox");

    // Pushed-in states neither save nor emit.
    const QString before = configText();
    // The value is looked up among the item data: 4 samples select the third level, "Normal".
    panel.setMultisampling(4);
    EXPECT_EQ(quality->currentText(), QStringLiteral("Normal"));
    panel.setGammaCorrection(false);
    panel.setSSAO(false);
    EXPECT_FALSE(child<QCheckBox>(&panel, "gammaEnabled")->isChecked());
    EXPECT_TRUE(samples.isEmpty());
    EXPECT_TRUE(gammaSignal.isEmpty());
    // Comparing the whole text of the file shows that none of the three pushes above caused a
    // save.
    EXPECT_EQ(configText(), before);
    // 3 is not one of the offered sample counts 0, 2, 4, 8 and 16, so the box shows no entry
    // instead of the nearest one.
    panel.setMultisampling(3);
    EXPECT_EQ(quality->currentIndex(), -1);

    // A change in the box itself counts as the user's: index 1 carries 2 samples, which go to the
    // configuration and to the file at once.
    quality->setCurrentIndex(1); // Low
    EXPECT_EQ(config->multisampling(), 2);
    EXPECT_TRUE(configText().contains(QStringLiteral("<Multisampling>2</Multisampling>"))) << configText().toStdString();
    // The box was cleared by the push further up. Had it still been ticked, as it is in a new
    // panel, this call would change nothing and no signal would come.
    child<QCheckBox>(&panel, "gammaEnabled")->setChecked(true);
    EXPECT_TRUE(config->gammaCorrection());
    EXPECT_TRUE(configText().contains(QStringLiteral("<GammaCorrection>True</GammaCorrection>")));
    ASSERT_EQ(gammaSignal.size(), 1);
    // The pushed state was off, so the box is ticked first; clearing it is then a real change that
    // has to be saved as False.
    child<QCheckBox>(&panel, "ssaoBox")->setChecked(true);
    child<QCheckBox>(&panel, "ssaoBox")->setChecked(false);
    EXPECT_FALSE(config->ssao());
    EXPECT_TRUE(configText().contains(QStringLiteral("<SSAO>False</SSAO>")));

    const QString saved = configText();
    // These three are view settings: the panel reports them by signals and leaves the file as it
    // was, which the comparison with the saved text confirms.
    child<QCheckBox>(&panel, "showTable")->setChecked(true);
    child<QCheckBox>(&panel, "worldAxes")->setChecked(true);
    child<ColorEdit>(&panel, "wireframeColor")->setColor(QColor(Qt::cyan));
    EXPECT_EQ(tableSignal.size(), 1);
    EXPECT_EQ(configText(), saved);
    panel.setShowTable(true); // already ticked: nothing more
    EXPECT_EQ(tableSignal.size(), 1);
}

// --- Options dialog ---

struct OptionsParts
{
    // The pointers belong to the dialog, so this object must not be used after the dialog is gone.
    explicit OptionsParts(OptionsDialog& d)
        : list(child<QListWidget>(&d, "openWithList"))
        , title(child<QLineEdit>(&d, "title"))
        , desc(child<QLineEdit>(&d, "desc"))
        , exe(child<QLineEdit>(&d, "exe"))
        , args(child<QLineEdit>(&d, "args"))
        , toolbar(child<QCheckBox>(&d, "toolbar"))
        , add(child<QPushButton>(&d, "addBtn"))
        , remove(child<QPushButton>(&d, "removeBtn"))
        , exeBtn(child<QToolButton>(&d, "exeBtn"))
        , buttons(child<QDialogButtonBox>(&d, "buttonBox"))
    {
    }
    QListWidget* list;
    QLineEdit* title;
    QLineEdit* desc;
    QLineEdit* exe;
    QLineEdit* args;
    QCheckBox* toolbar;
    QPushButton* add;
    QPushButton* remove;
    QToolButton* exeBtn;
    QDialogButtonBox* buttons;

    // Sends real key presses because QLineEdit emits textEdited for typing but not for setText().
    // The old text is selected and deleted first, so the new text replaces it, and an empty text
    // simply clears the field. Each character is an edit of its own.
    void typeInto(QLineEdit* edit, const QString& text)
    {
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Backspace);
        QTest::keyClicks(edit, text);
    }
};

CConfig::OpenWithApp entry(const QString& title, const QString& command, bool toolbar = true)
{
    CConfig::OpenWithApp app;
    app.title = title;
    app.description = QStringLiteral("Open with ") + title;
    app.command = command;
    app.params = QStringLiteral("\"%{FilePath}\"");
    app.toolbar = toolbar;
    return app;
}

const QString DefaultArguments = QStringLiteral("\"%{FilePath}\"");

QIV_UI_CORE_TEST(OptionsDialog, ShowsTheStoredListWithTheFirstEntryCurrent)
{
    // The list has to be stored before the dialog is built, because the dialog fills its rows and
    // its working copy from it at that point.
    core()->config()->setOpenWith({entry(QStringLiteral("MeshLab"), QStringLiteral("meshlab")),
                                   entry(QStringLiteral("Blender"), QStringLiteral("/usr/bin/blender"), false)});
    OptionsDialog dialog(nullptr);
    OptionsParts p(dialog);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Options"));
    EXPECT_FALSE(dialog.windowFlags().testFlag(Qt::WindowContextHelpButtonHint));
    ASSERT_EQ(p.list->count(), 2);
    EXPECT_EQ(p.list->item(1)->text(), QStringLiteral("Blender"));
    EXPECT_EQ(p.list->currentRow(), 0);
    EXPECT_EQ(p.title->text(), QStringLiteral("MeshLab"));
    EXPECT_EQ(p.desc->text(), QStringLiteral("Open with MeshLab"));
    EXPECT_EQ(p.exe->text(), QStringLiteral("meshlab"));
    EXPECT_EQ(p.args->text(), DefaultArguments);
    EXPECT_TRUE(p.toolbar->isChecked());
    EXPECT_TRUE(p.remove->isEnabled());
    EXPECT_EQ(p.title->maxLength(), 32);
    EXPECT_EQ(p.exe->placeholderText(), QStringLiteral("start typing application name"));
    for (QAbstractButton* b : p.buttons->buttons())
        EXPECT_EQ(b->minimumWidth(), 106);

    // Changing the current row loads the other entry into the editors, including the toolbar box,
    // which is off for this one.
    p.list->setCurrentRow(1);
    EXPECT_EQ(p.exe->text(), QStringLiteral("/usr/bin/blender"));
    EXPECT_FALSE(p.toolbar->isChecked());
}

QIV_UI_CORE_TEST(OptionsDialog, WithAnEmptyListTheEditorsAreDisabled)
{
    core()->config()->setOpenWith({});
    OptionsDialog dialog(nullptr);
    OptionsParts p(dialog);
    // The list type is spelled out because the members are pointers to different widget classes,
    // and a plain braced list could not settle on one type.
    for (QWidget* w : std::initializer_list<QWidget*>{p.title, p.desc, p.exe, p.exeBtn, p.args, p.toolbar, p.remove})
        EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
    // Even without an entry the arguments field shows the default text, although it cannot be
    // edited.
    EXPECT_EQ(p.args->text(), DefaultArguments);

    // Adding creates an entry with default arguments and the toolbar box ticked, makes it current
    // and enables the editors. "New item" is only the row's label.
    p.add->click();
    ASSERT_EQ(p.list->count(), 1);
    EXPECT_EQ(p.list->item(0)->text(), QStringLiteral("New item"));
    EXPECT_EQ(p.list->currentRow(), 0);
    for (QWidget* w : std::initializer_list<QWidget*>{p.title, p.desc, p.exe, p.exeBtn, p.args, p.toolbar, p.remove})
        EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();
    EXPECT_TRUE(p.toolbar->isChecked());
    EXPECT_EQ(p.args->text(), DefaultArguments);
    ASSERT_EQ(dialog.entries().size(), 1);
    EXPECT_EQ(dialog.entries().at(0).params, DefaultArguments);

    // Removing the only entry leads back to the state of an empty list, with the editors and the
    // remove button disabled.
    p.remove->click();
    EXPECT_EQ(p.list->count(), 0);
    EXPECT_TRUE(dialog.entries().isEmpty());
    EXPECT_FALSE(p.title->isEnabled());
    EXPECT_FALSE(p.remove->isEnabled());
}

QIV_UI_CORE_TEST(OptionsDialog, TheListHoldsAtMostFiftyEntries)
{
    // 50 is the limit itself and 60 a stored list beyond it. The longer list is shown whole and
    // not cut to size; only adding to it is refused.
    for (const int stored : {50, 60}) {
        QList<CConfig::OpenWithApp> list;
        for (int i = 0; i < stored; ++i)
            list << entry(QStringLiteral("App %1").arg(i), QStringLiteral("app%1").arg(i));
        core()->config()->setOpenWith(list);
        OptionsDialog dialog(nullptr);
        OptionsParts p(dialog);
        // The answerer must exist before the click, since the click does not return until the
        // message box has been closed.
        qivtest::ModalAnswerer answerer;
        p.add->click();
        EXPECT_EQ(answerer.titles(), QStringList{QStringLiteral("Maximum items reached")});
        EXPECT_EQ(answerer.texts(), QStringList{QStringLiteral("Sorry, you can add only 50 items.")});
        EXPECT_EQ(p.list->count(), stored);
        EXPECT_EQ(dialog.entries().size(), stored);
    }
}

QIV_UI_CORE_TEST(OptionsDialog, EditsGoToTheCurrentEntryAndApplyCleansTheList)
{
    core()->config()->setOpenWith({entry(QStringLiteral("MeshLab"), QStringLiteral("meshlab"))});
    QSignalSpy changed(core()->config(), &CConfig::openWithChanged);
    OptionsDialog dialog(nullptr);
    OptionsParts p(dialog);

    // An entry left without an executable, and one without a title.
    p.add->click();
    // Row 0 is now MeshLab, row 1 a new entry that stays without an executable, and row 2 the
    // current one that the next lines edit.
    p.add->click();
    p.typeInto(p.exe, QStringLiteral("/opt/My Tools/view.bin"));
    EXPECT_EQ(dialog.entries().at(2).command, QStringLiteral("/opt/My Tools/view.bin"));
    // The arguments have to be typed after the executable, because typing an executable sets them
    // back to the default.
    p.typeInto(p.args, QStringLiteral("--open"));
    EXPECT_EQ(dialog.entries().at(2).params, QStringLiteral("--open"));
    p.toolbar->setChecked(false);
    EXPECT_FALSE(dialog.entries().at(2).toolbar);

    // Editing the title relabels the row; an empty title shows "New item".
    p.list->setCurrentRow(0);
    p.typeInto(p.title, QStringLiteral("Mesh Lab"));
    EXPECT_EQ(p.list->item(0)->text(), QStringLiteral("Mesh Lab"));
    p.typeInto(p.title, QString());
    EXPECT_EQ(p.list->item(0)->text(), QStringLiteral("New item"));
    // The label "New item" is only shown in the row; the stored title is really empty.
    EXPECT_TRUE(dialog.entries().at(0).title.isEmpty());
    // The text has 37 characters and the field takes 32, so typing stops after "A very long title
    // that goes on a".
    p.typeInto(p.title, QStringLiteral("A very long title that goes on and on"));
    EXPECT_EQ(dialog.entries().at(0).title.size(), 32);
    p.typeInto(p.desc, QStringLiteral("Look at it"));
    EXPECT_EQ(dialog.entries().at(0).description, QStringLiteral("Look at it"));

    // Cleared so that the count below covers the Apply click alone. The edits before it went to
    // the dialog's own copy of the list.
    changed.clear();
    QSignalSpy finished(&dialog, &QDialog::finished);
    QTest::mouseClick(p.buttons->button(QDialogButtonBox::Apply), Qt::LeftButton);
    EXPECT_TRUE(finished.isEmpty()); // Apply keeps the dialog open
    EXPECT_EQ(changed.size(), 1);
    const QList<CConfig::OpenWithApp> stored = core()->config()->openWith();
    // Three entries become two. The one without an executable is dropped, and the one with a
    // command but no title is named after its file, "view.bin", with the suffix kept.
    ASSERT_EQ(stored.size(), 2);
    EXPECT_EQ(stored.at(0).title, QStringLiteral("A very long title that goes on a"));
    EXPECT_EQ(stored.at(1).title, QStringLiteral("view.bin"));
    EXPECT_EQ(stored.at(1).command, QStringLiteral("/opt/My Tools/view.bin"));
    EXPECT_EQ(stored.at(1).params, QStringLiteral("--open"));
    EXPECT_FALSE(stored.at(1).toolbar);
    // Rows follow the cleaned list.
    ASSERT_EQ(p.list->count(), 2);
    EXPECT_EQ(p.list->item(1)->text(), QStringLiteral("view.bin"));
    EXPECT_TRUE(configText().contains(QStringLiteral("<Command>/opt/My Tools/view.bin</Command>")))
        << configText().toStdString();

    // Typing an executable puts the default arguments back.
    p.list->setCurrentRow(1);
    p.typeInto(p.exe, QStringLiteral("/opt/other"));
    EXPECT_EQ(p.args->text(), DefaultArguments);
    EXPECT_EQ(dialog.entries().at(1).params, DefaultArguments);

    // Cancel discards what was changed since the last Apply.
    dialog.reject();
    EXPECT_EQ(core()->config()->openWith().at(1).command, QStringLiteral("/opt/My Tools/view.bin"));
}

QIV_UI_CORE_TEST(OptionsDialog, OkAppliesAndRemoveTakesTheCurrentEntry)
{
    core()->config()->setOpenWith({entry(QStringLiteral("One"), QStringLiteral("one")),
                                   entry(QStringLiteral("Two"), QStringLiteral("two")),
                                   entry(QStringLiteral("Three"), QStringLiteral("three"))});
    OptionsDialog dialog(nullptr);
    OptionsParts p(dialog);
    p.list->setCurrentRow(1);
    p.list->clearSelection(); // the current row goes, whatever is selected
    p.remove->click();
    ASSERT_EQ(p.list->count(), 2);
    EXPECT_EQ(p.list->item(1)->text(), QStringLiteral("Three"));
    EXPECT_EQ(dialog.entries().at(1).title, QStringLiteral("Three"));
    // Which row becomes current after a removal is left open here; what counts is that the editors
    // show the entry of that row.
    EXPECT_EQ(p.title->text(), dialog.entries().at(p.list->currentRow()).title);

    QSignalSpy accepted(&dialog, &QDialog::accepted);
    // Ok does both steps of the work: it stores the list as Apply does and then closes the dialog
    // with the accepted result.
    QTest::mouseClick(p.buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
    EXPECT_EQ(accepted.size(), 1);
    ASSERT_EQ(core()->config()->openWith().size(), 2);
    EXPECT_EQ(core()->config()->openWith().at(1).command, QStringLiteral("three"));
}

QIV_UI_CORE_TEST(OptionsDialog, TheResetActionPutsTheDefaultArgumentsBack)
{
    core()->config()->setOpenWith({entry(QStringLiteral("One"), QStringLiteral("one"))});
    OptionsDialog dialog(nullptr);
    OptionsParts p(dialog);
    // The arguments are changed first, since resetting a field that already holds the default
    // would prove nothing.
    p.typeInto(p.args, QStringLiteral("-x"));
    // The reset action has no member in OptionsParts, so it is found by its text among the actions
    // attached to the field.
    QAction* reset = nullptr;
    for (QAction* a : p.args->actions())
        if (a->text() == QStringLiteral("Reset to default arguments"))
            reset = a;
    ASSERT_NE(reset, nullptr);
    // The action has to update the entry as well as the field, otherwise the next Apply would
    // store "-x".
    reset->trigger();
    EXPECT_EQ(p.args->text(), DefaultArguments);
    EXPECT_EQ(dialog.entries().at(0).params, DefaultArguments);
}

QIV_UI_CORE_TEST(OptionsDialog, TheFileButtonSetsTheExecutableAndAlwaysTheTitle)
{
    core()->config()->setOpenWith({entry(QStringLiteral("Old title"), QStringLiteral("old"))});
    OptionsDialog dialog(nullptr);
    OptionsParts p(dialog);
    // The file is created for real, though empty, so that the file dialog has something to select
    // under the typed path.
    const QString program = QDir::tempPath() + QStringLiteral("/Mesh Viewer.bin");
    QFile file(program);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    qivtest::ModalAnswerer answerer;
    // The handler runs while the click below is still waiting in the file dialog. Returning false
    // leaves a widget unanswered, so one that is not a file dialog is not touched.
    answerer.setHandler([&](QWidget* w) {
        auto* fd = qobject_cast<QFileDialog*>(w);
        if (!fd)
            return false;
        EXPECT_EQ(fd->windowTitle(), QStringLiteral("Select executable"));
        qivui::typeIntoFileDialog(fd, program);
        return true;
    });
    QTest::mouseClick(p.exeBtn, Qt::LeftButton);
    // The field shows the path with the platform's separators, while the entry checked below keeps
    // the form with forward slashes.
    EXPECT_EQ(p.exe->text(), QDir::toNativeSeparators(program));
    // The title is the file name without its suffix and replaces the existing "Old title". This
    // differs from Apply, which keeps the suffix when it has to name an entry itself.
    EXPECT_EQ(p.title->text(), QStringLiteral("Mesh Viewer"));
    EXPECT_EQ(dialog.entries().at(0).title, QStringLiteral("Mesh Viewer"));
    EXPECT_EQ(dialog.entries().at(0).command, program);
    EXPECT_EQ(p.list->item(0)->text(), QStringLiteral("Mesh Viewer"));
}

// Applications for the completer: only this test's folders.
void fakeApplications(qivui::ChildSetup& setup)
{
    const std::string apps = setup.home.dataHome() + "/applications";
    std::filesystem::create_directories(apps + "/MeshLab.app");
    std::filesystem::create_directories(apps + "/LabelMaker.app");
    std::filesystem::create_directories(apps + "/Blender.app");
    // This folder is never created, so no installed application can enter the scan and the model
    // ends up with just the three bundles above.
    setup.env.emplace_back("XDG_DATA_DIRS", setup.home.path() + "/none");
}

// Picks a completion the way a user would. It returns false both when the popup does not show
// within five seconds and when the name is not among the offered rows, so callers assert on the
// result.
bool choose(QCompleter* completer, const QString& name)
{
    QAbstractItemView* popup = completer->popup();
    if (!qivui::waitFor([&] { return popup->isVisible(); }, 5000))
        return false;
    for (int i = 0; i < completer->completionModel()->rowCount(); ++i) {
        const QModelIndex index = completer->completionModel()->index(i, 0);
        if (index.data().toString() == name) {
            // The Return key takes the popup's current row, so that row has to be set before the
            // key is sent.
            popup->setCurrentIndex(index);
            QTest::keyClick(popup, Qt::Key_Return);
            return true;
        }
    }
    return false;
}

QIV_UI_CORE_TEST_PREPARED(OptionsDialog, ACompletionFillsTheEmptyFieldsAndTheExecutablePath, fakeApplications(setup))
{
    core()->config()->setOpenWith({});
    OptionsDialog dialog(nullptr);
    OptionsParts p(dialog);
    dialog.show();
    // The completer's popup needs a visible window to open from, so the test waits until the
    // dialog is really on screen.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    auto* model = qobject_cast<ApplicationsModel*>(dialog.completer()->model());
    ASSERT_NE(model, nullptr);
    model->waitForScan();
    // The end of the scan is not enough, because the found items reach the model through the event
    // loop. The wait keeps that loop running until the three rows are there.
    ASSERT_TRUE(qivui::waitFor([&] { return model->rowCount() == 3; }));
    const QString apps = QDir::homePath() + QStringLiteral("/share/applications");

    p.add->click();
    // QLineEdit connects its completer when it receives the focus, so this has to come before the
    // typing.
    p.exe->setFocus();
    QTest::keyClicks(p.exe, QStringLiteral("lab"));
    EXPECT_EQ(dialog.completer()->completionCount(), 2);
    ASSERT_TRUE(choose(dialog.completer(), QStringLiteral("MeshLab")));
    // The new entry had an empty title and description, so both are filled from the chosen name,
    // and the typed "lab" gives way to the bundle's path. The fields and the entry behind them
    // must agree, as the following checks show.
    EXPECT_EQ(p.title->text(), QStringLiteral("MeshLab"));
    EXPECT_EQ(p.desc->text(), QStringLiteral("Open with MeshLab"));
    EXPECT_EQ(p.exe->text(), apps + QStringLiteral("/MeshLab.app"));
    const CConfig::OpenWithApp& first = dialog.entries().at(0);
    EXPECT_EQ(first.title, QStringLiteral("MeshLab"));
    EXPECT_EQ(first.description, QStringLiteral("Open with MeshLab"));
    EXPECT_EQ(first.command, apps + QStringLiteral("/MeshLab.app"));

    // A title already given stays; the empty description takes it.
    p.add->click();
    p.typeInto(p.title, QStringLiteral("Labels"));
    p.exe->setFocus();
    // Upper case finds the same names as the lower case text before. The description is built from
    // the title that was kept, not from the chosen application.
    QTest::keyClicks(p.exe, QStringLiteral("LAB"));
    ASSERT_TRUE(choose(dialog.completer(), QStringLiteral("LabelMaker")));
    EXPECT_EQ(p.title->text(), QStringLiteral("Labels"));
    EXPECT_EQ(p.desc->text(), QStringLiteral("Open with Labels"));
    EXPECT_EQ(dialog.entries().at(1).command, apps + QStringLiteral("/LabelMaker.app"));

    // A description already given stays too.
    p.add->click();
    p.typeInto(p.desc, QStringLiteral("My blender"));
    p.exe->setFocus();
    // Here only the title is empty, so it takes the application's name while the typed description
    // is left alone. Each field is thus decided on its own.
    QTest::keyClicks(p.exe, QStringLiteral("ble"));
    ASSERT_TRUE(choose(dialog.completer(), QStringLiteral("Blender")));
    EXPECT_EQ(p.title->text(), QStringLiteral("Blender"));
    EXPECT_EQ(p.desc->text(), QStringLiteral("My blender"));
}

} // namespace
