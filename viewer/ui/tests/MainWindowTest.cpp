// The main window's frame, driven as a user would: the form, the language
// menu, the tool bars, the settings dock, the view controls, the share bar
// and the Open With commands. Each test runs in a child on the X server.
#include <gtest/gtest.h>

#include <QActionGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDockWidget>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSettings>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QToolBar>
#include <QToolButton>

#include <filesystem>

#include "collection/QivDatabase.h"
#include "core/CommonConfig.h"
#include "core/Config.h"
#include "core/IpcServer.h"
#include "share/SharedBar.h"
#include "ui/OptionsDialog.h"
#include "ui/RenderingOptions.h"
#include "ui/ToolTip.h"
#include "views/ViewWidget.h"
#include "WindowTestSupport.h"

namespace {

// The lambda runs while this constant is initialised, ahead of any test body, so the platform name
// is already set when the first child is started. The bool exists only to give the call an
// initialiser to run in.
const bool platform = [] {
    qivui::setChildPlatform("xcb");
    return true;
}();

using qivui::WindowSession;

// "&Open..." | "-" for a separator | ">Recent &Files" for a submenu.
QStringList entries(QMenu* menu)
{
    QStringList out;
    // actions() also returns hidden and disabled actions, so a command can be in this list without
    // being offered. "&Material Editor" is expected in the Edit menu although its action is
    // checked to be invisible further down.
    for (QAction* a : menu->actions()) {
        if (a->isSeparator())
            out << QStringLiteral("-");
        else if (a->menu())
            out << QStringLiteral(">") + a->text();
        else
            out << a->text();
    }
    return out;
}

// Reads the file from disk at every call, so a test sees what has been saved and not what the
// config object holds in memory. A file that can't be opened gives an empty string, which makes
// the contains() checks fail instead of stopping the test.
QString configText()
{
    QFile file(core()->config()->path());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QIV_UI_CORE_TEST(MainWindowForm, MenusActionsAndToolBarAreAsTheFormDeclares)
{
    // The arrow operator reaches the main window itself, while dot calls such as ui(), view() and
    // load() go to the session's own helpers.
    WindowSession w;
    Ui_MainWindow* ui = w.ui();
    EXPECT_EQ(w->objectName(), QStringLiteral("MainWindow"));
    EXPECT_EQ(w->windowTitle(), QStringLiteral("QIV Viewer"));
    EXPECT_EQ(w->centralWidget(), w.view());

    QStringList bar;
    for (QAction* a : ui->menuBar->actions())
        bar << a->text();
    // The texts are compared with their "&" mnemonics and in order, so moving a menu or changing
    // its access key fails here as well as renaming it.
    EXPECT_EQ(bar, (QStringList{"&File", "&Edit", "&View", "&Rendering", "S&cenery", "&Share", "&Help"}));
    EXPECT_EQ(entries(ui->menuFile),
              (QStringList{"Open &Collection", "&Open...", ">Recent &Files", "&Save As...", "-", "&Reset", "-",
                           "&Add This Model to Collection", "&Import Collection...", "&Export Collection...", "-",
                           "E&xit"}));
    EXPECT_EQ(entries(ui->menuEdit),
              (QStringList{"Simplify Model", "&Material Editor", ">Open &With", "-", "&Options"}));
    EXPECT_EQ(entries(ui->menuView), (QStringList{">&Layout", ">&Camera", "-", "Main Toolbar", "Open With Toolbar", "-",
                                                  ">Language"}));
    EXPECT_EQ(entries(ui->menuLayout), (QStringList{"&Single", "&Twin", "&Quad"}));
    EXPECT_EQ(entries(ui->menuCamera),
              (QStringList{"&Perspective", "&Orthographic", "&Top", "&Front", "&Left"}));
    EXPECT_EQ(entries(ui->menuRendering),
              (QStringList{"&Shaded", "&Faceted", "&X-Ray", "&Wireframe", "-", "Show &Normals", "Wireframe &Overlay",
                           "Disable &Textures", "-", "&Settings"}));
    EXPECT_EQ(entries(ui->menuScenery), (QStringList{"Show &Table", "Show World &Axes"}));
    EXPECT_EQ(entries(ui->menuShare), (QStringList{"Share with &P3D", "Share with Sketchfab", "Share with &Facebook",
                                                   "&Reset credentials"}));
    EXPECT_EQ(entries(ui->menuHelp), (QStringList{"&Help", "Terms of Use", "3rd Party Software", "-", "&About"}));
    EXPECT_EQ(entries(ui->menuLanguage),
              (QStringList{"English", "Русский (Russian)", "简体中文 (Simplified Chinese)", "日本語 (Japanese)",
                           "Deutsch (German)", "Español (Spanish)", "Française (French)", "Italiana (Italian)"}));
    EXPECT_EQ(ui->menuRecentFiles->toolTip(), QStringLiteral("List of recently opened files"));
    EXPECT_EQ(ui->menuOpenWith->toolTip(), QStringLiteral("List of external programs to view the opened 3d model"));
    // QMenu doesn't show the tool tips of its actions unless told to. The comparison on the next
    // statement expects true for eleven of these menus and false for the language menu alone.
    for (QMenu* menu : {ui->menuFile, ui->menuRecentFiles, ui->menuEdit, ui->menuOpenWith, ui->menuView,
                        ui->menuLayout, ui->menuCamera, ui->menuLanguage, ui->menuRendering, ui->menuScenery,
                        ui->menuShare, ui->menuHelp})
        EXPECT_EQ(menu->toolTipsVisible(), menu != ui->menuLanguage) << menu->objectName().toStdString();
    EXPECT_NE(ui->menuBar->findChild<ToolTip*>(), nullptr);

    QStringList tools;
    for (QAction* a : ui->mainToolBar->actions())
        tools << (a->isSeparator() ? QStringLiteral("-") : a->objectName());
    // The bar is compared by object name, which doesn't depend on the visible texts.
    // actionShareFacebook is listed even though it is hidden by default, because hiding an action
    // doesn't take it off the bar.
    EXPECT_EQ(tools, (QStringList{"actionCollection", "actionOpen", "actionSave", "-", "actionShare_p3din",
                                  "actionShare_with_Sketchfab", "actionShareFacebook"}));
    EXPECT_FALSE(ui->mainToolBar->isMovable());
    EXPECT_FALSE(ui->mainToolBar->isFloatable());
    EXPECT_EQ(w->toolBarArea(ui->mainToolBar), Qt::TopToolBarArea);
    EXPECT_EQ(w->openWithBar()->windowTitle(), QStringLiteral("Open with toolbar"));

    EXPECT_EQ(ui->actionOpen->shortcut(), QKeySequence(QStringLiteral("Ctrl+O")));
    EXPECT_EQ(ui->actionSave->shortcut(), QKeySequence(QStringLiteral("Ctrl+S")));
    EXPECT_EQ(ui->actionExit->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));
    EXPECT_EQ(ui->actionOpen->toolTip(), QStringLiteral("Open file from disk"));
    EXPECT_EQ(ui->actionShowWorldAxis->toolTip(), QStringLiteral("Show 3D Axes of the world (X, Y, Z)"));
    EXPECT_EQ(ui->actionRemesh->toolTip(), QStringLiteral("Create low-poly model and bake details in normal map"));
    EXPECT_EQ(ui->actionShare_with_Sketchfab->toolTip(),
              QStringLiteral("Share the opened 3d model with Sketchfab platform"));
    // Rendering a 16 by 16 pixmap proves that the image behind the icon can really be loaded; an
    // icon whose image is missing gives a null pixmap.
    for (QAction* a : {ui->actionOpen, ui->actionSave, ui->actionSingleView, ui->actionTwinView, ui->actionQuadView,
                       ui->actionFileReset, ui->actionShare_p3din, ui->actionCollection, ui->actionShareFacebook,
                       ui->actionShare_with_Sketchfab})
        EXPECT_FALSE(a->icon().pixmap(16, 16).isNull()) << a->objectName().toStdString();
    // By default Qt guesses a role from an action's text, and on macOS moves the likes of About,
    // Settings and Options into the application menu. NoRole keeps them in the menus where the
    // form puts them.
    for (QAction* a : {ui->actionAbout, ui->actionSettings, ui->actionOptions})
        EXPECT_EQ(a->menuRole(), QAction::NoRole) << a->objectName().toStdString();

    // Initial states.
    for (QAction* a : {ui->actionSave, ui->actionShare_p3din, ui->actionShareFacebook, ui->actionShare_with_Sketchfab,
                       ui->actionAddToCollection, ui->actionRemesh, ui->actionMaterial_Editor})
        EXPECT_FALSE(a->isEnabled()) << a->objectName().toStdString();
    // Invisible as well as disabled: the two states are separate in QAction, and the loop above
    // has tested only the second.
    EXPECT_FALSE(ui->actionMaterial_Editor->isVisible());
    EXPECT_FALSE(ui->menuOpenWith->isEnabled());
    EXPECT_FALSE(w->openWithBar()->isEnabled());
    for (QAction* a : {ui->actionSingleView, ui->actionPerspective, ui->actionShaded, ui->actionShowTable,
                       ui->actionShowWorldAxis, ui->actionMainToolbar, ui->actionOpenWithToolbar})
        EXPECT_TRUE(a->isChecked()) << a->objectName().toStdString();
    for (QAction* a : {ui->actionTwinView, ui->actionFaceted, ui->actionShowNormals, ui->actionSettings})
        EXPECT_FALSE(a->isChecked()) << a->objectName().toStdString();
    // Agrees with actionSettings being unchecked just above; the dock and its action have to start
    // in the same state, or the first trigger would toggle the wrong way.
    EXPECT_FALSE(w->settingsDockWidget()->isVisible());
    EXPECT_TRUE(ui->actionOpen->isEnabled());
    EXPECT_TRUE(ui->actionFileReset->isEnabled());
    EXPECT_TRUE(ui->actionOptions->isEnabled());
    // The collection, help and credential commands are offered without a model.
    for (QAction* a : {ui->actionCollection, ui->actionImportCollection, ui->actionExportCollection, ui->actionHelp,
                       ui->actionTermOfUse, ui->action3d_Party_Software, ui->actionAbout, ui->actionResetCredentials})
        EXPECT_TRUE(a->isEnabled()) << a->objectName().toStdString();

    // Default switches: Facebook off, P3D and Sketchfab on.
    EXPECT_TRUE(ui->menuShare->menuAction()->isVisible());
    EXPECT_FALSE(ui->actionShareFacebook->isVisible());
    EXPECT_TRUE(ui->actionShare_p3din->isVisible());
    EXPECT_TRUE(ui->actionShare_with_Sketchfab->isVisible());

    // Status bar: the model text first, then one flat button per layout.
    EXPECT_EQ(w->statusTextLabel()->parentWidget(), w->statusBar());
    QStringList layoutButtons;
    for (QToolButton* b : w->statusBar()->findChildren<QToolButton*>()) {
        // Only buttons bound to an action are layout buttons; any other tool button in the status
        // bar is passed over so that it can't upset the list compared below.
        if (!b->defaultAction())
            continue;
        layoutButtons << b->defaultAction()->objectName();
        EXPECT_TRUE(b->autoRaise());
        // A shift of zero in both directions keeps the icon from moving while the button is
        // pressed. The button is passed along because a style may answer differently for each
        // widget.
        EXPECT_EQ(b->style()->pixelMetric(QStyle::PM_ButtonShiftHorizontal, nullptr, b), 0);
        EXPECT_EQ(b->style()->pixelMetric(QStyle::PM_ButtonShiftVertical, nullptr, b), 0);
    }
    // Names are collected in the order of the status bar's children, so this also fixes the order
    // single, twin, quad.
    EXPECT_EQ(layoutButtons, (QStringList{"actionSingleView", "actionTwinView", "actionQuadView"}));
}

QIV_UI_CORE_TEST(MainWindowForm, WithOnlySketchfabSwitchedOnTheShareMenuIsHidden)
{
    // The switches are set before the session builds the window, so they are in place when the
    // share commands are set up.
    CCommonConfig* common = GetCommonConfig();
    common->enable_facebook = false;
    common->enable_p3din = false;
    common->enable_sketchfab = true;
    WindowSession w;
    // A menu's place in the menu bar is shown or hidden through its menuAction(). The QMenu itself
    // is a popup and isn't visible until opened, so asking it directly would prove nothing.
    EXPECT_FALSE(w.ui()->menuShare->menuAction()->isVisible());
    EXPECT_FALSE(w.ui()->actionShare_p3din->isVisible());
    EXPECT_FALSE(w.ui()->actionShareFacebook->isVisible());
    EXPECT_TRUE(w.ui()->actionShare_with_Sketchfab->isVisible());
    // ...and reached from the main tool bar.
    QWidget* button = w.ui()->mainToolBar->widgetForAction(w.ui()->actionShare_with_Sketchfab);
    // widgetForAction() gives null when the action isn't on the bar, so this has to hold before
    // the button is used.
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(button->isVisible());
}

// --- Languages ---

void storeLanguage(qivui::ChildSetup& setup, const std::string& code)
{
    // Replaces the whole common config with one key, before the window exists. QSettings reads
    // keys of the INI section [General] without a group prefix, which is why storedLanguage() asks
    // for plain "Language".
    qivtest::writeFile(setup.commonConfigPath(), "[General]\nLanguage=" + code + "\n");
}

// Goes through its own QSettings object and not through GetCommonConfig(), so the stored value is
// checked apart from the one held in memory. A missing key gives an empty string.
QString storedLanguage()
{
    return QSettings(CCommonConfig::commonConfigPath(), QSettings::IniFormat).value(QStringLiteral("Language")).toString();
}

// Each language action carries its code in the dynamic property "language", since its text is a
// display name such as "Deutsch (German)". With nothing checked the result is empty and matches no
// expected code.
QString checkedLanguage(WindowSession& w)
{
    QAction* checked = w->languageGroup()->checkedAction();
    return checked ? checked->property("language").toString() : QString();
}

QIV_UI_CORE_TEST_PREPARED(MainWindowLanguage, AStoredOfferedLanguageIsCheckedAndKept, storeLanguage(setup, "ja"))
{
    WindowSession w;
    EXPECT_EQ(checkedLanguage(w), QStringLiteral("ja"));
    EXPECT_EQ(storedLanguage(), QStringLiteral("ja"));
    // One action for each of the eight entries expected in the language menu.
    EXPECT_EQ(w->languageGroup()->actions().size(), 8);
    EXPECT_TRUE(w->languageGroup()->isExclusive());
}

QIV_UI_CORE_TEST_PREPARED(MainWindowLanguage, ARegionalCodeIsCutToItsLanguage, storeLanguage(setup, "zh_CN"))
{
    WindowSession w;
    EXPECT_EQ(checkedLanguage(w), QStringLiteral("zh"));
    // The stored value is rewritten too: the file starts with "zh_CN" and holds "zh" once the
    // window is up, so the cut code is what later starts will read.
    EXPECT_EQ(storedLanguage(), QStringLiteral("zh"));
}

QIV_UI_CORE_TEST_PREPARED(MainWindowLanguage, AnUnofferedCodeFallsBackToEnglish, storeLanguage(setup, "pt"))
{
    WindowSession w;
    EXPECT_EQ(checkedLanguage(w), QStringLiteral("en"));
    // The fallback isn't limited to the check mark. "pt" is replaced in the file, so a code
    // without a menu entry doesn't outlive the first start.
    EXPECT_EQ(storedLanguage(), QStringLiteral("en"));
}

QIV_UI_CORE_TEST_PREPARED(MainWindowLanguage, CodesAreComparedCaseSensitively, storeLanguage(setup, "EN"))
{
    WindowSession w;
    EXPECT_EQ(checkedLanguage(w), QStringLiteral("en"));
    // The file began with "EN", so finding "en" shows that the stored spelling was replaced and
    // not just the menu entry checked.
    EXPECT_EQ(storedLanguage(), QStringLiteral("en"));
}

QIV_UI_CORE_TEST_PREPARED(MainWindowLanguage, ChoosingAnotherLanguageStoresItAndAsksForARestart,
                          storeLanguage(setup, "en"))
{
    WindowSession w;
    QAction* german = nullptr;
    QAction* english = nullptr;
    // The actions are found by their code, so the test doesn't depend on the order of the menu.
    for (QAction* a : w->languageGroup()->actions()) {
        if (a->property("language") == QStringLiteral("de"))
            german = a;
        if (a->property("language") == QStringLiteral("en"))
            english = a;
    }
    // Both pointers are triggered below, so a missing entry must end the test here.
    ASSERT_TRUE(german && english);
    english->trigger(); // the stored one: nothing
    EXPECT_TRUE(w.answerer.texts().isEmpty());
    german->trigger();
    EXPECT_EQ(w.answerer.titles(), QStringList{QStringLiteral("Restart required")});
    EXPECT_EQ(w.answerer.texts(), QStringList{QStringLiteral("The language change will take effect after restart.")});
    // The choice has to reach both the file and the live config object at once, even though the
    // window keeps its old texts until a restart.
    EXPECT_EQ(storedLanguage(), QStringLiteral("de"));
    EXPECT_EQ(GetCommonConfig()->language(), QStringLiteral("de"));
    // German is by now the stored language, so choosing it again counts as no change and the
    // number of messages stays at one.
    german->trigger();
    EXPECT_EQ(w.answerer.texts().size(), 1);
    EXPECT_EQ(w.ui()->menuFile->title(), QStringLiteral("&File")); // nothing re-translated meanwhile
}

// --- Tool bars and the settings dock ---

QIV_UI_CORE_TEST(MainWindowToolBars, HidingEitherToolBarAnyWayIsStored)
{
    WindowSession w;
    QToolBar* openWith = w->openWithBar();
    QToolBar* main = w.ui()->mainToolBar;
    ASSERT_TRUE(openWith->isVisible());
    ASSERT_TRUE(main->isVisible());

    // Through the View menu.
    w.ui()->actionOpenWithToolbar->trigger();
    // One trigger has to change four things together: the bar, the check mark, the config object
    // and the file. The file is read straight away, so saving can't be put off until the window
    // closes.
    EXPECT_FALSE(openWith->isVisible());
    EXPECT_FALSE(w.ui()->actionOpenWithToolbar->isChecked());
    EXPECT_FALSE(core()->config()->showOpenWithToolBar());
    EXPECT_TRUE(configText().contains(QStringLiteral("<ShowOpenWithToolbar>False</ShowOpenWithToolbar>")))
        << configText().toStdString();

    // Through the tool bars' own context menu.
    main->toggleViewAction()->trigger();
    // toggleViewAction() belongs to QToolBar and is a different object from actionMainToolbar. The
    // next check therefore shows that the menu entry follows the bar however it was hidden.
    EXPECT_FALSE(main->isVisible());
    EXPECT_FALSE(w.ui()->actionMainToolbar->isChecked());
    EXPECT_TRUE(configText().contains(QStringLiteral("<ShowMainToolbar>False</ShowMainToolbar>")));

    w.ui()->actionMainToolbar->trigger();
    EXPECT_TRUE(main->isVisible());
    EXPECT_TRUE(w.ui()->actionMainToolbar->isChecked());
    EXPECT_TRUE(configText().contains(QStringLiteral("<ShowMainToolbar>True</ShowMainToolbar>")));
}

void hiddenToolBars(qivui::ChildSetup& setup)
{
    // Has to be in place before the config is loaded. The values are spelled "False", the same
    // spelling the tests above find in a saved file.
    qivtest::writeFile(setup.configPath(), "<?xml version=\"1.0\"?>\n<Config>\n<ShowMainToolbar>False</ShowMainToolbar>\n"
                                           "<ShowOpenWithToolbar>False</ShowOpenWithToolbar>\n</Config>\n");
}

QIV_UI_CORE_TEST_PREPARED(MainWindowToolBars, StoredHiddenToolBarsStartHidden, hiddenToolBars(setup))
{
    // Confirms that the prepared file was really read. Without this, a file that failed to load
    // would look like a fault in the window.
    ASSERT_FALSE(core()->config()->showMainToolbar()) << configText().toStdString();
    WindowSession w;
    EXPECT_FALSE(w.ui()->mainToolBar->isVisible());
    EXPECT_FALSE(w->openWithBar()->isVisible());
    EXPECT_FALSE(w.ui()->actionMainToolbar->isChecked());
    EXPECT_FALSE(w.ui()->actionOpenWithToolbar->isChecked());
}

QIV_UI_CORE_TEST(MainWindowDock, TheSettingsDockHoldsThePanelAndFollowsItsAction)
{
    WindowSession w;
    QDockWidget* dock = w->settingsDockWidget();
    EXPECT_EQ(dock->windowTitle(), QStringLiteral("Settings"));
    EXPECT_EQ(dock->allowedAreas(), Qt::RightDockWidgetArea);
    // Closable is the only feature, so the dock can be neither moved nor floated; together with
    // the single allowed area this pins it to the right side.
    EXPECT_EQ(dock->features(), QDockWidget::DockWidgetClosable);
    EXPECT_EQ(dock->widget(), w->renderingOptionsPanel());
    EXPECT_EQ(w->dockWidgetArea(dock), Qt::RightDockWidgetArea);

    w.ui()->actionSettings->trigger();
    EXPECT_TRUE(qivui::waitFor([&] { return dock->isVisible(); }, 3000));
    dock->close();
    // Closing the dock directly must clear the action's check mark. If it stayed checked, the next
    // trigger would uncheck it instead of bringing the dock back.
    EXPECT_TRUE(qivui::waitFor([&] { return !w.ui()->actionSettings->isChecked(); }, 3000));
    w.ui()->actionSettings->trigger();
    EXPECT_TRUE(qivui::waitFor([&] { return dock->isVisible(); }, 3000));
    EXPECT_TRUE(w.ui()->actionSettings->isChecked());

    // The panel starts from the settings and changes them in memory only.
    RenderingOptions* panel = w->renderingOptionsPanel();
    auto* table = panel->findChild<QCheckBox*>(QStringLiteral("showTable"));
    auto* quality = panel->findChild<QComboBox*>(QStringLiteral("aaBox"));
    EXPECT_TRUE(table->isChecked());
    // The combo box keeps the multisampling value as item data, so the comparison doesn't rely on
    // the row or the displayed text.
    EXPECT_EQ(quality->currentData().toInt(), core()->config()->multisampling());
    // Taken before any change and compared twice below, once after a change from the panel and
    // once after changes from the menu. Unlike the tool bar switches, these settings must not
    // touch the file when toggled.
    const QString saved = configText();
    table->setChecked(false);
    EXPECT_FALSE(core()->config()->isTableShown());
    EXPECT_FALSE(w.ui()->actionShowTable->isChecked());
    EXPECT_EQ(configText(), saved);
    // The panel has just switched the table off, so this one trigger turns it on again, and both
    // the config and the check box have to follow.
    w.ui()->actionShowTable->trigger();
    EXPECT_TRUE(core()->config()->isTableShown());
    EXPECT_TRUE(table->isChecked());
    // The axes are shown at the start, so a single trigger switches them off.
    w.ui()->actionShowWorldAxis->trigger();
    EXPECT_FALSE(panel->findChild<QCheckBox*>(QStringLiteral("worldAxes"))->isChecked());
    EXPECT_FALSE(core()->config()->isWorldAxisShown());
    EXPECT_EQ(configText(), saved);
}

// --- View controls ---

RenderingModes activeFlags(WindowSession& w)
{
    // Reads the view that is active at the moment of the call, so a result kept from before a
    // change of mode or of active view is out of date; the tests call this afresh each time.
    return w.view()->activeView()->frame().flags;
}

QIV_UI_CORE_TEST(MainWindowView, ShadingModesDecideWhichOptionsAreOffered)
{
    WindowSession w;
    Ui_MainWindow* ui = w.ui();
    auto* mode = w->renderingOptionsPanel()->findChild<QComboBox*>(QStringLiteral("renderingMode"));

    ui->actionWireframe->trigger();
    EXPECT_TRUE(activeFlags(w).testFlag(Wireframe));
    // Wireframe is the mode that rules out both options. X-Ray below rules out only the texture
    // switch, and the shaded and faceted modes rule out neither.
    EXPECT_FALSE(ui->actionDisableTextures->isEnabled());
    EXPECT_FALSE(ui->actionWireframeOverlay->isEnabled());
    EXPECT_TRUE(ui->actionWireframe->isChecked());
    EXPECT_EQ(mode->currentText(), QStringLiteral("Wireframe"));

    ui->actionXRay->trigger();
    EXPECT_TRUE(activeFlags(w).testFlag(XRay));
    // The shading modes replace one another: choosing X-Ray has to clear the Wireframe flag and
    // not just add its own.
    EXPECT_FALSE(activeFlags(w).testFlag(Wireframe));
    EXPECT_FALSE(ui->actionDisableTextures->isEnabled());
    EXPECT_TRUE(ui->actionWireframeOverlay->isEnabled());
    EXPECT_EQ(mode->currentText(), QStringLiteral("X-Ray"));

    // The order matters. Faceted comes last, and the checks on the combo box and on the Faceted
    // flag below rely on it still being the current mode.
    for (QAction* a : {ui->actionShaded, ui->actionFaceted}) {
        a->trigger();
        EXPECT_TRUE(ui->actionDisableTextures->isEnabled());
        EXPECT_TRUE(ui->actionWireframeOverlay->isEnabled());
    }
    EXPECT_EQ(mode->currentText(), QStringLiteral("Faceted"));

    // Options from the menu reach the view and the panel.
    ui->actionShowNormals->trigger();
    ui->actionWireframeOverlay->trigger();
    EXPECT_TRUE(activeFlags(w).testFlag(ShowNormals));
    EXPECT_TRUE(activeFlags(w).testFlag(WireframeOverlay));
    // Normals and overlay are flags added to the shading mode, so switching them on has to leave
    // the mode itself alone.
    EXPECT_TRUE(activeFlags(w).testFlag(Faceted));
    EXPECT_TRUE(w->renderingOptionsPanel()->findChild<QCheckBox*>(QStringLiteral("normals"))->isChecked());

    // The panel's choices reach the view and the menu.
    mode->setCurrentIndex(mode->findData(int(XRay)));
    // The combo row was looked up by the value of the mode, so the order of the rows is free to
    // change.
    EXPECT_TRUE(ui->actionXRay->isChecked());
    EXPECT_TRUE(activeFlags(w).testFlag(XRay));
    w->renderingOptionsPanel()->findChild<QCheckBox*>(QStringLiteral("normals"))->setChecked(false);
    EXPECT_FALSE(activeFlags(w).testFlag(ShowNormals));
    EXPECT_FALSE(ui->actionShowNormals->isChecked());
    // The box named "textures" works the other way round from its name: ticking it sets
    // DisableTextures.
    w->renderingOptionsPanel()->findChild<QCheckBox*>(QStringLiteral("textures"))->setChecked(true);
    EXPECT_TRUE(activeFlags(w).testFlag(DisableTextures));
    // The mode is X-Ray here, for which the menu entry was found disabled above; its check mark
    // still has to follow the panel.
    EXPECT_TRUE(ui->actionDisableTextures->isChecked());
}

QIV_UI_CORE_TEST(MainWindowView, LayoutsAndCamerasFollowTheActiveView)
{
    WindowSession w;
    Ui_MainWindow* ui = w.ui();
    ui->actionTwinView->trigger();
    ASSERT_EQ(w.view()->viewCount(), 2);
    EXPECT_EQ(w.view()->viewLayout(), TwinView);
    // The active view of the twin layout looks from the top.
    EXPECT_TRUE(ui->actionTop->isChecked());

    ui->actionWireframe->trigger();
    EXPECT_FALSE(ui->actionWireframeOverlay->isEnabled());
    // Activate the other view (shaded): checks follow, enabled states stay.
    CViewWidget* other = w.view()->view(1);
    ASSERT_NE(other, nullptr);
    QTest::mouseClick(other, Qt::LeftButton, Qt::NoModifier, other->rect().center());
    // The other view becomes active by way of the click, so the checks below must wait for the
    // switch or they would still describe the first view.
    ASSERT_TRUE(qivui::waitFor([&] { return w.view()->activeView() == other; }, 3000));
    EXPECT_TRUE(ui->actionShaded->isChecked());
    // The two views keep their own cameras: the first looks from the top and this one is in
    // perspective, so the camera menu has to change along with the active view.
    EXPECT_TRUE(ui->actionPerspective->isChecked());
    EXPECT_FALSE(ui->actionWireframeOverlay->isEnabled());
    EXPECT_EQ(w->renderingOptionsPanel()->findChild<QComboBox*>(QStringLiteral("renderingMode"))->currentText(),
              QStringLiteral("Shaded"));

    ui->actionFront->trigger();
    // Camera commands act on the active view, which since the click is this one.
    EXPECT_EQ(other->cameraMode(), Front);
    EXPECT_TRUE(ui->actionFront->isChecked());

    ui->actionQuadView->trigger();
    EXPECT_EQ(w.view()->viewCount(), 4);
    // Going back to one view first makes the later click on the twin button count, as it has to
    // take the number of views from 1 to 2.
    ui->actionSingleView->trigger();
    EXPECT_EQ(w.view()->viewCount(), 1);
    // The status-bar buttons carry the same actions.
    QToolButton* twin = nullptr;
    for (QToolButton* b : w->statusBar()->findChildren<QToolButton*>())
        if (b->defaultAction() == ui->actionTwinView)
            twin = b;
    ASSERT_NE(twin, nullptr);
    QTest::mouseClick(twin, Qt::LeftButton);
    EXPECT_EQ(w.view()->viewCount(), 2);
    EXPECT_TRUE(ui->actionTwinView->isChecked());
}

// --- Share bar ---

QPoint barCornerGap(WindowSession& w)
{
    SharedBar* bar = w->shareBar();
    // The view's corner is mapped into window coordinates, the system in which the bar's pos() is
    // already given because the window is its parent. With the view's corner at (800, 500) and a
    // bar of 200 by 48 at (579, 431), the bar ends at (779, 479) and the gap is (21, 21). Positive
    // values mean that the bar ends inside the view.
    const QPoint viewCorner = w.view()->mapTo(w.window.get(), QPoint(w.view()->width(), w.view()->height()));
    const QPoint barCorner = bar->pos() + QPoint(bar->width(), bar->height());
    return viewCorner - barCorner;
}

QIV_UI_CORE_TEST(MainWindowShareBar, TheBarSitsAtTheViewsLowerRightCorner)
{
    WindowSession w;
    SharedBar* bar = w->shareBar();
    // barCornerGap() depends on this parent: with another one, pos() would be measured from a
    // different origin.
    EXPECT_EQ(bar->parentWidget(), w.window.get());
    bar->setP3dUrl(QStringLiteral("https://p3d.example/m/1"));
    ASSERT_EQ(bar->height(), 48);
    EXPECT_EQ(barCornerGap(w), QPoint(21, 21));
    bar->setSketchfabUrl(QStringLiteral("https://sketchfab.example/m/2"));
    // Each link takes 48 pixels of height, so two make 96. As the gap at the lower corner stays
    // the same, the bar has to grow upwards.
    EXPECT_EQ(bar->height(), 96);
    EXPECT_EQ(barCornerGap(w), QPoint(21, 21));
    w->resize(800, 560);
    ASSERT_TRUE(qivui::waitFor([&] { return w->size() == QSize(800, 560); }, 3000));
    // The window may have its new size before all the events that follow from it are handled.
    // Running the queue lets the view and the bar settle before the gap is measured.
    QCoreApplication::processEvents();
    EXPECT_EQ(barCornerGap(w), QPoint(21, 21));
    w.ui()->actionSettings->trigger(); // the dock narrows the view
    ASSERT_TRUE(qivui::waitFor([&] { return w->settingsDockWidget()->isVisible(); }, 3000));
    QCoreApplication::processEvents();
    EXPECT_EQ(barCornerGap(w), QPoint(21, 21));
    EXPECT_TRUE(bar->isVisible());
}

QIV_UI_CORE_TEST(MainWindowShareBar, LinksOfTheShownScanComeAndGoWithTheCollection)
{
    WindowSession w;
    QivDatabase* db = w->collection();
    const int id = db->importScan(qivui::sampleScanPath(), QString(), {}, QString(), QStringLiteral("bunny"));
    ASSERT_GT(id, 0);
    QJsonObject info;
    ASSERT_TRUE(db->getInfo(id, info));
    // The path recorded in the collection is loaded, not that of the sample file, because the
    // window is expected to recognise the model as scan `id`.
    const QString mesh = info.value(QStringLiteral("path")).toString();
    // Stored before loading, so the first button has to come from the load itself. The Sketchfab
    // link further down is set afterwards and tests the update of a scan already on show.
    db->setP3DURL(id, QStringLiteral("https://p3d.example/bunny"));

    ASSERT_TRUE(w.load(mesh));
    EXPECT_EQ(w->windowTitle(), info.value(QStringLiteral("longname")).toString());
    // The id is optional and is dereferenced on the next line, so a model without one must end the
    // test here.
    ASSERT_TRUE(w.firstModel()->collectionId().has_value());
    EXPECT_EQ(*w.firstModel()->collectionId(), id);
    // The model is in the collection already, so adding it again isn't offered.
    EXPECT_FALSE(w.ui()->actionAddToCollection->isEnabled());
    SharedBar* bar = w->shareBar();
    EXPECT_TRUE(bar->p3dButton()->isVisible());
    EXPECT_FALSE(bar->sketchfabButton()->isVisible());
    // The entry shows the name given at import and not the file name, after a digit that serves as
    // its access key.
    EXPECT_EQ(w->recentFiles().at(0)->text(), QStringLiteral("&1 bunny"));
    EXPECT_EQ(w->recentFiles().at(0)->toolTip(), QStringLiteral("File from your collection"));

    // A link stored for the shown scan appears; one for another scan does not.
    db->setSketchfabURL(id, QStringLiteral("https://sketchfab.example/bunny"));
    // Appears without the model being loaded again: the window has to react to the change in the
    // collection.
    EXPECT_TRUE(bar->sketchfabButton()->isVisible());
    EXPECT_EQ(bar->height(), 96);
    const int other = db->importScan(qivui::sampleScanPath(), QString(), {}, QString(), QStringLiteral("other"));
    ASSERT_GT(other, 0);
    // Clears the link of a scan that isn't shown. A window that ignored the id would hide the P3D
    // button here.
    db->setP3DURL(other, QString());
    EXPECT_TRUE(bar->p3dButton()->isVisible());

    // "Remove ... from collection" clears the stored link, which hides the button.
    emit bar->p3dUrlCleared();
    // info is a copy made earlier, so it has to be fetched again to see the cleared link.
    ASSERT_TRUE(db->getInfo(id, info));
    EXPECT_TRUE(info.value(QStringLiteral("p3durl")).toString().isEmpty());
    EXPECT_FALSE(bar->p3dButton()->isVisible());
    // Only the Sketchfab link is left, so the bar shrinks from 96 to 48 and has to be moved to
    // keep its corner in place.
    EXPECT_EQ(bar->height(), 48);
    EXPECT_EQ(barCornerGap(w), QPoint(21, 21));

    // A new name: the title and the Recent Files text follow.
    ASSERT_TRUE(db->renameScan(id, QStringLiteral("bunny two")));
    ASSERT_TRUE(db->getInfo(id, info));
    EXPECT_EQ(w->windowTitle(), info.value(QStringLiteral("longname")).toString());
    EXPECT_EQ(w->recentFiles().at(0)->text(), QStringLiteral("&1 bunny two"));
    // Kept so that renaming the scan that isn't shown can be proved to leave the title alone.
    const QString title = w->windowTitle();
    ASSERT_TRUE(db->renameScan(other, QStringLiteral("renamed other")));
    EXPECT_EQ(w->windowTitle(), title);
}

// --- Open With ---

QString recorderScript(const QString& folder, const QString& out)
{
    const QString path = folder + QStringLiteral("/record");
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    // The script writes one argument per line to a ".tmp" file and then renames it. The final name
    // appears only once the content is complete, so a test that waits for the file to exist can't
    // read half of it.
    file.write("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out.toUtf8() + ".tmp'\nmv '" +
               out.toUtf8() + ".tmp' '" + out.toUtf8() + "'\n");
    file.close();
    // The script is started as a program, which needs the execute permission.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

QIV_UI_CORE_TEST(MainWindowOpenWith, TheMenuStartsTheProgramOnTheShownModel)
{
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("args.txt"));
    const QString recorder = recorderScript(dir.path(), out);
    const QString icon = dir.filePath(QStringLiteral("icon.png"));
    QImage image(8, 8, QImage::Format_ARGB32);
    image.fill(Qt::green);
    image.save(icon);
    const QString desktop = dir.filePath(QStringLiteral("viewer.desktop"));
    {
        QFile entry(desktop);
        entry.open(QIODevice::WriteOnly);
        // The extra "--desktop" argument marks this route, so the recorded output tells a start
        // through the desktop entry from a direct one. In such entries %f stands for a single
        // file.
        entry.write("[Desktop Entry]\nType=Application\nName=Viewer\nExec=\"" + recorder.toUtf8() + "\" --desktop %f\n"
                    "Icon=" + icon.toUtf8() + "\n");
    }
    // Names the script itself as the command. The quotes around %{FilePath} keep a path with
    // spaces together as one argument.
    CConfig::OpenWithApp plain{QStringLiteral("Recorder"), QStringLiteral("Record the path"), recorder,
                               QStringLiteral("\"%{FilePath}\""), true};
    // Here the command is the desktop entry, whose Exec line supplies the program and its
    // arguments and whose Icon line supplies the picture for the tool bar.
    CConfig::OpenWithApp entry{QStringLiteral("Viewer"), QStringLiteral("Open with Viewer"), desktop,
                               QStringLiteral("\"%{FilePath}\""), true};
    core()->config()->setOpenWith({plain, entry});

    WindowSession w;
    QMenu* menu = w.ui()->menuOpenWith;
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_EQ(menu->actions().at(0)->text(), QStringLiteral("Recorder"));
    EXPECT_EQ(menu->actions().at(0)->toolTip(), QStringLiteral("Record the path"));
    // Only an entry with an icon goes onto the tool bar.
    ASSERT_EQ(w->openWithBar()->actions().size(), 1);
    EXPECT_EQ(w->openWithBar()->actions().at(0)->text(), QStringLiteral("Viewer"));
    EXPECT_FALSE(menu->isEnabled()); // nothing shown yet
    menu->actions().at(0)->trigger();
    // Nothing should happen, and that can't be waited for, so a program started by mistake is
    // given 300 ms to leave its file.
    QTest::qWait(300);
    EXPECT_FALSE(QFile::exists(out));

    // A model in a folder whose name needs care.
    const QString model = qivui::writeTriangle(dir.filePath(QStringLiteral("my \"scans\" 100%/tri $x.obj")));
    ASSERT_TRUE(w.load(model));
    EXPECT_TRUE(menu->isEnabled());
    EXPECT_TRUE(w->openWithBar()->isEnabled());
    menu->actions().at(0)->trigger();
    ASSERT_TRUE(qivui::waitFor([&] { return QFile::exists(out); }, 10000));
    QFile recorded(out);
    ASSERT_TRUE(recorded.open(QIODevice::ReadOnly));
    // The path contains spaces, double quotes, a percent sign and a dollar sign. An exact match
    // with one line break at the end shows that it arrived as a single argument, neither split nor
    // expanded.
    EXPECT_EQ(QString::fromUtf8(recorded.readAll()), model + QLatin1Char('\n'));
    recorded.close();
    // The file has to go before the second start, or the next wait would end at once on the old
    // output.
    QFile::remove(out);

    w->openWithBar()->actions().at(0)->trigger();
    ASSERT_TRUE(qivui::waitFor([&] { return QFile::exists(out); }, 10000));
    ASSERT_TRUE(recorded.open(QIODevice::ReadOnly));
    // Exactly two arguments are expected: the path takes the place of %f and isn't added a second
    // time from the entry's own argument template.
    EXPECT_EQ(QString::fromUtf8(recorded.readAll()), QStringLiteral("--desktop\n") + model + QLatin1Char('\n'));

    // A changed list rebuilds the menu at once.
    core()->config()->setOpenWith({plain});
    // The same window is still open, so it has to follow the config by itself. The remaining entry
    // has no icon, which leaves the tool bar empty.
    EXPECT_EQ(menu->actions().size(), 1);
    EXPECT_TRUE(w->openWithBar()->actions().isEmpty());
}

QIV_UI_CORE_TEST(MainWindowOpenWith, TheOptionsDialogEditsTheListBehindTheMenu)
{
    // Starting from an empty list means that the single entry found at the end can only have come
    // from the dialog.
    core()->config()->setOpenWith({});
    WindowSession w;
    EXPECT_TRUE(w.ui()->menuOpenWith->actions().isEmpty());
    bool seen = false;
    // Must be set before the Options command is triggered, since the dialog is dealt with during
    // that call. Returning false passes on widgets that aren't the options dialog; true reports
    // the dialog as handled.
    w.dialogHandler = [&](QWidget* widget) {
        auto* dialog = qobject_cast<OptionsDialog*>(widget);
        if (!dialog)
            return false;
        seen = true;
        EXPECT_EQ(dialog->parentWidget(), nullptr);
        dialog->findChild<QPushButton*>(QStringLiteral("addBtn"))->click();
        auto* title = dialog->findChild<QLineEdit*>(QStringLiteral("title"));
        // Typing sends real key events, so the field also emits textEdited(), which a plain
        // setText() would not do.
        QTest::keyClicks(title, QStringLiteral("Mesh tool"));
        auto* exe = dialog->findChild<QLineEdit*>(QStringLiteral("exe"));
        QTest::keyClicks(exe, QStringLiteral("/usr/bin/true"));
        dialog->accept();
        return true;
    };
    w.ui()->actionOptions->trigger();
    // The checks inside the handler count only if it ran, so this proves that the dialog did
    // appear.
    EXPECT_TRUE(seen);
    ASSERT_EQ(w.ui()->menuOpenWith->actions().size(), 1);
    EXPECT_EQ(w.ui()->menuOpenWith->actions().at(0)->text(), QStringLiteral("Mesh tool"));
    EXPECT_TRUE(configText().contains(QStringLiteral("<Command>/usr/bin/true</Command>")));
}

// --- The file-open server is part of the window ---

QIV_UI_CORE_TEST(MainWindowFrame, TheWindowServesFileRequestsAndHoldsTheInstanceCount)
{
    WindowSession w;
    ASSERT_NE(w->ipcServer(), nullptr);
    // As a child of the window, the server is destroyed along with it.
    EXPECT_EQ(w->ipcServer()->parent(), w.window.get());
    EXPECT_TRUE(w->ipcServer()->isListening());
    // The count is raised in the background, so it can't be relied on until the increment is
    // reported as finished.
    EXPECT_TRUE(qivui::waitFor([&] { return w->instances().isIncrementFinished(); }, 10000));
    EXPECT_EQ(w->instances().count(), 1);
    EXPECT_EQ(w->currentIndex(), 0u);
    // Closing accepts at once and asks nothing.
    QCloseEvent close;
    // sendEvent() delivers the event before it returns, so the answer can be read from the local
    // object straight away.
    QCoreApplication::sendEvent(w.window.get(), &close);
    EXPECT_TRUE(close.isAccepted());
    EXPECT_TRUE(w.answerer.texts().isEmpty());
}

} // namespace
