/*
 * Ties the viewer's menus, panels and views to the scene, the settings, the collection database
 * and the upload services. Loading and saving run through the scene's I/O object: a command starts
 * them, ioStarted shows progress and ioFinished brings titles, links and enabled commands up to
 * date. currentModelIndex is the shared state to watch: 0 is the loaded model, 1 the result of a
 * simplification. The share commands first make sure the model is in the collection, because its
 * id is where the resulting links are stored. Several methods run nested event loops, so models
 * and dialogs are fetched or tested again afterwards.
 */
#include "ui/MainWindow.h"
#include "core/SettingsFile.h"

#include <QActionGroup>
#include <QCheckBox>
#include <QApplication>
#include <QCloseEvent>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QEventLoop>
#include <QDockWidget>
#include <QFileInfo>
#include <QFileOpenEvent>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QToolBar>
#include <QToolButton>
#include <QUrl>
#include <QWebEngineCookieStore>
#include <QWebEngineProfile>

#include "collection/QivDatabase.h"
#include "collection/QivInputDialog.h"
#include "core/CommonConfig.h"
#include "core/Config.h"
#include "core/Core.h"
#include "core/Log.h"
#include "core/WebProfile.h"
#include "remesh/Remeshing.h"
#include "scene/Material.h"
#include "ui/ProgressDialog.h"
#include "core/IpcServer.h"
#include "core/OpenFileDialog.h"
#include "core/UserInfo.h"
#include "io/SceneIO.h"
#include "render/Graphics.h"
#include "scene/Camera.h"
#include "scene/Model.h"
#include "scene/Scene.h"
#include "share/CookieJar.h"
#include "share/Facebook.h"
#include "share/OAuth2.h"
#include "share/P3D.h"
#include "share/SharedBar.h"
#include "share/SharedLink.h"
#include "share/Sketchfab.h"
#include "share/SketchfabDialog.h"
#include "ui/MacFileDialogs.h"
#include "ui/OSTools.h"
#include "ui/OptionsDialog.h"
#include "ui/ProgressDialog.h"
#include "ui/RenderingOptions.h"
#include "ui/ToolTip.h"
#include "ui_MainWindow.h"
#include "views/OpenGLWidget.h"
#include "views/ViewUtils.h"
#include "views/ViewWidget.h"

namespace {

// One entry of the language menu. The code is put on the menu action as a property and is also the
// value written to the common settings.
struct Language
{
    const char* label;
    const char* code;
};

// Labels are shown as written, in their own language.
const Language Languages[] = {
    {"English", "en"},
    {"Русский (Russian)", "ru"},
    {"简体中文 (Simplified Chinese)", "zh"},
    {"日本語 (Japanese)", "ja"},
    {"Deutsch (German)", "de"},
    {"Español (Spanish)", "es"},
    {"Française (French)", "fr"},
    {"Italiana (Italian)", "it"},
};

const QString RecentFilesKey = QStringLiteral("recentFiles");

// The scene, or null while there is no core; callers test the result and need not test the core.
CScene* scene()
{
    return core() ? core()->scene() : nullptr;
}

// The model at the front of the scene. This stays the loaded one after a simplification, whereas
// currentModel() then gives the simplified one.
CModel* firstModel()
{
    CScene* s = scene();
    return s && !s->models().empty() ? s->models().front() : nullptr;
}

QString modelPath(const CModel* model)
{
    return model && model->location() ? model->location()->fileName() : QString();
}

// "<prefix>*.ext1 *.ext2 )" over every extension of the formats, then each format's own filter.
QStringList fileFilters(const QList<SFormat>& formats, const QString& prefix)
{
    // With the prefix "All (" and formats for obj and stl, the combined entry is "All (*.obj *.stl
    // )". It is collected during the loop but put at the front, so a dialog offers it first.
    QStringList filters;
    QString all = prefix;
    for (const SFormat& format : formats) {
        filters << format.getFilterString();
        for (const QString& extension : format.extensions)
            all += QStringLiteral("*.") + extension + QLatin1Char(' ');
    }
    all += QLatin1Char(')');
    filters.prepend(all);
    return filters;
}

} // namespace

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent)
    , ui(new Ui_MainWindow)
    , glWidget(new OpenGLWidget(this))
    , renderingOptions(nullptr)
    , m_ipcServer(new IpcServer(this))
    , statusLabel(new QLabel())
    , sharedBar(new SharedBar(this))
    , database(new QivDatabase(this))
    , instancesCounter(nullptr)
    , currentModelIndex(0)
    , powerHandler([](EPowerStatus) {})
{
    addToCollectionError = tr("Fail to add your file to the collection") + QStringLiteral(" [Err. 0x1700:01] ");
    p3dLanguageWarning = tr("The upload to %1 continues in English: parts of the interface will be shown in "
                            "English for a moment.")
                             .arg(SharedBar::p3dSiteName()) +
                         QStringLiteral(" [Err. 0x1700:02] ");

    // Creates the actions, menus and main tool bar; the rest of the constructor reaches them
    // through `ui`, so this has to come first.
    ui->setupUi(this);
    sharedBar->show();
    statusBar()->insertWidget(0, statusLabel, 0);
    setWindowTitle(QGuiApplication::applicationDisplayName());

    setCentralWidget(glWidget);
    sharedBar->raise();
    // Two filters with two purposes: the one on the view reports its size for placing the shared
    // bar, and the one on the application catches file-open events, which are not sent to this
    // window.
    glWidget->installEventFilter(this);
    qApp->installEventFilter(this);

    CConfig* config = core()->config();

    openWithToolBar = addToolBar(tr("Open with toolbar"));
    openWithToolBar->setVisible(config->showOpenWithToolBar());
    ui->actionOpenWithToolbar->setChecked(config->showOpenWithToolBar());
    // The bar can be hidden by its own context menu as well as by the action, so the check mark
    // follows the bar. The settings are saved only when the value differs, which keeps the first
    // show from writing the file.
    connect(openWithToolBar, &QToolBar::visibilityChanged, openWithToolBar, [this](bool visible) {
        ui->actionOpenWithToolbar->setChecked(visible);
        CConfig* c = core()->config();
        if (visible != c->showOpenWithToolBar()) {
            c->setShowOpenWithToolBar(visible);
            c->save();
        }
    });

    ui->mainToolBar->setVisible(config->showMainToolbar());
    ui->actionMainToolbar->setChecked(config->showMainToolbar());
    connect(ui->mainToolBar, &QToolBar::visibilityChanged, ui->mainToolBar, [this](bool visible) {
        ui->actionMainToolbar->setChecked(visible);
        CConfig* c = core()->config();
        if (visible != c->showMainToolbar()) {
            c->setShowMainToolBar(visible);
            c->save();
        }
    });

    // The order counts. The menu set-up fills the Open With tool bar and asks the database for
    // recent files, so both must exist by now. The dock creates the rendering panel, which the
    // onViewChanged call below then brings in line with the first view.
    initMainMenu();
    initStatusBarBtns();
    initDockWidget();

    // Called by hand because the view was activated before the signal is connected below; without
    // it the menus would not show the first view's camera and flags.
    onViewChanged(glWidget->activeView());

    connect(glWidget, &OpenGLWidget::viewChanged, this, &MainWindow::onViewChanged);
    connect(config, &CConfig::multisamplingChanged, glWidget, &OpenGLWidget::setMultisampling);
    CSceneIO* io = core()->sceneIO();
    connect(io, &CSceneIO::started, this, &MainWindow::ioStarted);
    connect(io, &CSceneIO::finished, this, &MainWindow::ioFinished);
    connect(database, &QivDatabase::newname, this, &MainWindow::modelRenamed);
    // Paths sent by another process over the file-open socket.
    connect(m_ipcServer, &IpcServer::fileRequested, io, [io](const QString& path) { io->loadFile(path); });

    initSharedWithBar();
    // The embedded browser's profile (and with it the browser engine) is set
    // up by qivWebProfile() when the first page is made, not here.
}

MainWindow::~MainWindow()
{
    // Removed first, so that events arriving during the teardown no longer reach a half-destroyed
    // window.
    qApp->removeEventFilter(this);
    // The panel is a child of the settings dock. Deleting it here detaches it from the dock, so it
    // is not deleted a second time with the window's children.
    delete renderingOptions;
    renderingOptions = nullptr;
    // This frees the structure of pointers; the widgets and actions it names are children of the
    // window and go with it.
    delete ui;
    ui = nullptr;
}

void MainWindow::setCommandEnabled(QAction* action, bool enabled)
{
    action->setEnabled(enabled);
}

void MainWindow::initMainMenu()
{

    connect(ui->actionFileReset, &QAction::triggered, this, &MainWindow::clearSceneAndResetView);
    connect(ui->actionCollection, &QAction::triggered, this, &MainWindow::openCollection);
    connect(ui->actionOpen, &QAction::triggered, this, &MainWindow::fileOpen);
    connect(ui->actionSave, &QAction::triggered, this, &MainWindow::fileSave);
    connect(ui->actionAddToCollection, &QAction::triggered, this, &MainWindow::addThisToCollection);
    connect(ui->actionImportCollection, &QAction::triggered, this, &MainWindow::importCollection);
    connect(ui->actionExportCollection, &QAction::triggered, this, &MainWindow::exportCollection);
    connect(ui->actionExit, &QAction::triggered, qApp, &QCoreApplication::quit);

    connect(ui->actionSingleView, &QAction::triggered, this, [this] { setViewLayout(SingleView); });
    connect(ui->actionTwinView, &QAction::triggered, this, [this] { setViewLayout(TwinView); });
    connect(ui->actionQuadView, &QAction::triggered, this, [this] { setViewLayout(QuadView); });

    connect(ui->actionMainToolbar, &QAction::triggered, this, [this](bool checked) {
        ui->mainToolBar->setVisible(checked);
    });

    ui->actionMaterial_Editor->setVisible(false);
    ui->actionMaterial_Editor->setEnabled(false);

    connect(core()->config(), &CConfig::openWithChanged, this, &MainWindow::updateOpenWithMenu);
    updateOpenWithMenu();

    connect(ui->actionOptions, &QAction::triggered, this, &MainWindow::showOptions);
    connect(ui->actionRemesh, &QAction::triggered, this, &MainWindow::SimplifySlot);

    // The three layout actions exclude each other, so choosing one unchecks the others without
    // code in setViewLayout.
    auto* layouts = new QActionGroup(this);
    layouts->setExclusive(true);
    layouts->addAction(ui->actionSingleView);
    layouts->addAction(ui->actionTwinView);
    layouts->addAction(ui->actionQuadView);

    initLanguageMenu();

    // A table keeps each action next to its camera mode. The mode is copied before the lambda
    // captures it, because the table is gone when the action is triggered.
    const struct
    {
        QAction* action;
        CameraMode mode;
    } cameras[] = {{ui->actionPerspective, Perspective},
                   {ui->actionOrthographic, Orthographic},
                   {ui->actionTop, Top},
                   {ui->actionFront, Front},
                   {ui->actionLeft, Left}};
    auto* cameraGroup = new QActionGroup(this);
    cameraGroup->setExclusive(true);
    for (const auto& camera : cameras) {
        const CameraMode mode = camera.mode;
        connect(camera.action, &QAction::triggered, this, [this, mode] { setCamera(mode); });
        cameraGroup->addAction(camera.action);
    }

    CConfig* config = core()->config();
    // The actions and the settings are linked in both directions. This does not run in a circle,
    // because setChecked does not emit triggered; a change made in the panel therefore just moves
    // the check mark here.
    connect(ui->actionShowTable, &QAction::triggered, config, &CConfig::setShowTable);
    connect(ui->actionShowWorldAxis, &QAction::triggered, config, &CConfig::setShowWorldAxes);
    connect(config, &CConfig::showTableChanged, ui->actionShowTable, &QAction::setChecked);
    connect(config, &CConfig::showWorldAxesChanged, ui->actionShowWorldAxis, &QAction::setChecked);

    connect(ui->actionShowNormals, &QAction::triggered, this,
            [this](bool checked) { setRenderingOption(ShowNormals, checked); });
    connect(ui->actionWireframeOverlay, &QAction::triggered, this,
            [this](bool checked) { setRenderingOption(WireframeOverlay, checked); });
    connect(ui->actionDisableTextures, &QAction::triggered, this,
            [this](bool checked) { setRenderingOption(DisableTextures, checked); });

    // The same scheme as for the cameras. The lambdas run with the action as sender, so
    // setRenderingMode sees that the choice did not come from the panel and updates the panel too.
    const struct
    {
        QAction* action;
        RenderingMode mode;
    } modes[] = {{ui->actionShaded, Shaded},
                 {ui->actionXRay, XRay},
                 {ui->actionWireframe, Wireframe},
                 {ui->actionFaceted, Faceted}};
    auto* modeGroup = new QActionGroup(this);
    modeGroup->setExclusive(true);
    for (const auto& entry : modes) {
        const RenderingMode mode = entry.mode;
        modeGroup->addAction(entry.action);
        connect(entry.action, &QAction::triggered, this, [this, mode] { setRenderingMode(mode); });
    }

    // Without this role Qt may move an action with such a text into the application menu on macOS;
    // here it stays in the menu where it was designed.
    ui->actionSettings->setMenuRole(QAction::NoRole);
    connect(ui->actionSettings, &QAction::triggered, this, &MainWindow::setShowSettings);
    connect(ui->actionShare_p3din, &QAction::triggered, this, &MainWindow::share_p3din);
    connect(ui->actionShare_with_Sketchfab, &QAction::triggered, this, &MainWindow::shareSketchfab);
    connect(ui->actionShareFacebook, &QAction::triggered, this, &MainWindow::shareFacebook);
    ui->actionAbout->setMenuRole(QAction::NoRole);
    connect(ui->actionAbout, &QAction::triggered, this, &MainWindow::about);
    connect(ui->actionHelp, &QAction::triggered, this, &MainWindow::help);
    connect(ui->actionTermOfUse, &QAction::triggered, this, &MainWindow::termsOfUse);
    connect(ui->action3d_Party_Software, &QAction::triggered, this, &MainWindow::thirdPartySoft);

    // A fixed set of actions is made once and put into the menu. updateRecentFiles later gives
    // them text and path and hides those not needed, so the menu itself is not rebuilt.
    for (int i = 0; i < MaxRecentFiles; ++i) {
        auto* action = new QAction(this);
        recentFileActions.append(action);
        connect(action, &QAction::triggered, this, &MainWindow::openRecent);
    }
    ui->menuRecentFiles->addActions(recentFileActions);
    updateRecentFiles();

    new ToolTip(ui->menuBar);

    // The deployment decides which services are offered. The commands of a service that is
    // switched off are hidden, not disconnected.
    const CCommonConfig* common = GetCommonConfig();
    ui->actionShareFacebook->setVisible(common->enable_facebook);
    ui->actionShare_p3din->setVisible(common->enable_p3din);
    ui->actionShare_with_Sketchfab->setVisible(common->enable_sketchfab);
    ui->menuShare->menuAction()->setVisible(common->enable_facebook || common->enable_p3din);
}

// Builds the language menu and settles which entry is checked, in three steps: an exact match of
// the stored code, then a stored code that begins with a known one, then English. With "de_AT"
// stored, the second step finds "de", checks German and writes "de" back, so the next start
// matches exactly.
void MainWindow::initLanguageMenu()
{
    m_languageGroup = new QActionGroup(this);
    m_languageGroup->setExclusive(true);
    QList<QAction*> actions;
    for (const Language& language : Languages) {
        QAction* action = ui->menuLanguage->addAction(QString::fromUtf8(language.label));
        action->setCheckable(true);
        action->setProperty("language", QString::fromLatin1(language.code));
        m_languageGroup->addAction(action);
        actions << action;
    }

    CCommonConfig* common = GetCommonConfig();
    const QString stored = common->language();
    QAction* chosen = nullptr;
    for (QAction* action : qAsConst(actions)) {
        if (action->property("language").toString() == stored) {
            chosen = action;
            break;
        }
    }
    if (!chosen) {
        for (QAction* action : qAsConst(actions)) {
            const QString code = action->property("language").toString();
            if (stored.startsWith(code)) {
                chosen = action;
                common->setLanguage(code);
                break;
            }
        }
    }
    // The first action stands for English because that entry leads the table; a new language must
    // not be put before it.
    if (!chosen) {
        common->setLanguage(QStringLiteral("en"));
        chosen = actions.first();
    }
    chosen->setChecked(true);

    connect(m_languageGroup, &QActionGroup::triggered, this, &MainWindow::onLanguageSelected);
}

void MainWindow::onLanguageSelected(QAction* a)
{
    if (!a)
        return;
    const QString code = a->property("language").toString();
    CCommonConfig* common = GetCommonConfig();
    // Choosing the language already in use changes nothing and shows no restart message.
    if (code.isEmpty() || code == common->language())
        return;
    // The choice is just stored. Texts already on screen keep their language until the next start,
    // which the message tells the user.
    common->setLanguage(code);
    QMessageBox::warning(this, tr("Restart required"), tr("The language change will take effect after restart."),
                         QMessageBox::Ok);
}

// Mirrors the layout menu as buttons in the status bar. A button takes its menu action as the
// default action, so icon, check mark and enabled state are shared and no extra connections are
// needed.
void MainWindow::initStatusBarBtns()
{
    const QList<QAction*> layouts = ui->menuLayout->actions();
    for (QAction* action : layouts) {
        auto* button = new QToolButton(this);
        button->setDefaultAction(action);
        button->setAutoRaise(true);
        auto* style = new CPreventShiftProxyStyle();
        // setStyle does not take ownership, so the style is made a child of its button and goes
        // with it.
        style->setParent(button);
        button->setStyle(style);
        statusBar()->addPermanentWidget(button, 0);
    }
}

// Builds the settings panel and links it with the settings and the window. The current values are
// put into the panel before its signals are connected, so filling it does not write the same
// values back into the settings.
void MainWindow::initDockWidget()
{
    settingsDock = new QDockWidget(tr("Settings"), this);
    settingsDock->setAllowedAreas(Qt::RightDockWidgetArea);
    settingsDock->setFeatures(QDockWidget::DockWidgetClosable);

    renderingOptions = new RenderingOptions(settingsDock);
    CConfig* config = core()->config();
    renderingOptions->setNormalLength(config->normalLength());
    renderingOptions->setShowTable(config->isTableShown());
    renderingOptions->setShowWorldAxes(config->isWorldAxisShown());
    renderingOptions->setNormalBeginColor(config->normalBeginColor());
    renderingOptions->setNormalEndColor(config->normalEndColor());
    renderingOptions->setWireframeColor(config->wireframeColor());
    renderingOptions->setMultisampling(config->multisampling());
    renderingOptions->setGammaCorrection(config->gammaCorrection());
    renderingOptions->setSSAO(config->ssao());

    // Panel to settings, in memory only (the settings file does not hold these).
    connect(renderingOptions, &RenderingOptions::showTableChanged, config, &CConfig::setShowTable);
    connect(renderingOptions, &RenderingOptions::showWorldAxesChanged, config, &CConfig::setShowWorldAxes);
    connect(renderingOptions, &RenderingOptions::normalBeginColorChanged, config, &CConfig::setNormalBeginColor);
    connect(renderingOptions, &RenderingOptions::normalEndColorChanged, config, &CConfig::setNormalEndColor);
    connect(renderingOptions, &RenderingOptions::normalLengthChanged, config, &CConfig::setNormalLength);
    connect(renderingOptions, &RenderingOptions::wireframeColorChanged, config, &CConfig::setWireframeColor);

    // The opposite direction: changes made by the menu or by other code show up in the panel.
    connect(config, &CConfig::showTableChanged, renderingOptions, &RenderingOptions::setShowTable);
    connect(config, &CConfig::showWorldAxesChanged, renderingOptions, &RenderingOptions::setShowWorldAxes);
    connect(config, &CConfig::normalBeginColorChanged, renderingOptions, &RenderingOptions::setNormalBeginColor);
    connect(config, &CConfig::normalEndColorChanged, renderingOptions, &RenderingOptions::setNormalEndColor);
    connect(config, &CConfig::normalLengthChanged, renderingOptions, &RenderingOptions::setNormalLength);
    connect(config, &CConfig::wireframeColorChanged, renderingOptions, &RenderingOptions::setWireframeColor);
    connect(config, &CConfig::multisamplingChanged, renderingOptions, &RenderingOptions::setMultisampling);

    // The sender is known to be the panel here, so the origin is passed as true, and the flags are
    // not written back into the control the user is just operating.
    connect(renderingOptions, &RenderingOptions::showNormalsChanged, this,
            [this](bool on) { applyRenderingOption(ShowNormals, on, true); });
    connect(renderingOptions, &RenderingOptions::wireframeOverlayChanged, this,
            [this](bool on) { applyRenderingOption(WireframeOverlay, on, true); });
    connect(renderingOptions, &RenderingOptions::disableTexturesChanged, this,
            [this](bool on) { applyRenderingOption(DisableTextures, on, true); });
    connect(renderingOptions, &RenderingOptions::renderingModeChanged, this, &MainWindow::setRenderingMode);
    // Goes straight to the scene, which is looked up on each toggle because there may be none.
    connect(renderingOptions, &RenderingOptions::gammaCorrectionToggled, renderingOptions, [](bool on) {
        if (CScene* s = scene())
            s->setGammaCorrection(on);
    });

    settingsDock->setWidget(renderingOptions);
    addDockWidget(Qt::RightDockWidgetArea, settingsDock);
    // The panel starts hidden. From here on the dock's visibility drives the Settings action, so
    // closing the dock by its own button also clears the check mark.
    settingsDock->close();
    connect(settingsDock, &QDockWidget::visibilityChanged, ui->actionSettings, &QAction::setChecked);
}

// Keeps the link bar and the collection database in step. A changed link reaches the bar only if
// it belongs to the current model's entry, since an upload may end after another model was opened.
// Clearing a link in the bar stores an empty address for the current entry; a model outside the
// collection has no entry to change.
void MainWindow::initSharedWithBar()
{
    sharedBar->installEventFilter(this);
    connect(database, &QivDatabase::p3dUrlChanged, sharedBar, [this](int id, const QString& url) {
        int current = 0;
        if (currentCollectionId(current) && current == id)
            sharedBar->setP3dUrl(url);
    });
    connect(sharedBar, &SharedBar::p3dUrlCleared, sharedBar, [this] {
        int current = 0;
        if (currentCollectionId(current))
            database->setP3DURL(current, QString());
    });
    connect(database, &QivDatabase::sketchfabUrlChanged, sharedBar, [this](int id, const QString& url) {
        int current = 0;
        if (currentCollectionId(current) && current == id)
            sharedBar->setSketchfabUrl(url);
    });
    connect(sharedBar, &SharedBar::sketchfabUrlCleared, sharedBar, [this] {
        int current = 0;
        if (currentCollectionId(current))
            database->setSketchfabURL(current, QString());
    });
}

ProgressDialog* MainWindow::currentProgressDialog() const
{
    return progressDialog.data();
}

// Writes `id` only when it returns true; otherwise the caller's value stays as it was.
bool MainWindow::currentCollectionId(int& id) const
{
    const CModel* model = currentModel();
    if (!model || !model->collectionId())
        return false;
    id = *model->collectionId();
    return true;
}

bool MainWindow::sceneIsEmpty() const
{
    CScene* s = scene();
    return !s || s->models().empty();
}

// The index is checked against the list on each call, because the scene can be cleared or reloaded
// while the index still says 1. Null then means that there is no such model.
CModel* MainWindow::currentModel() const
{
    CScene* s = scene();
    if (!s || currentModelIndex >= s->models().size())
        return nullptr;
    return s->models()[currentModelIndex];
}

// Puts the bar into the lower right corner of the view. The bar is a child of the window, so the
// corner is worked out in view coordinates and then mapped. For a view 800 wide and a bar 200
// wide, the left edge is 600 minus the margin.
void MainWindow::placeSharedBar()
{
    const QPoint corner(glWidget->width() - sharedBar->width() - SharedBarMargin,
                        glWidget->height() - sharedBar->height() - SharedBarMargin);
    sharedBar->move(glWidget->mapTo(this, corner));
}

bool MainWindow::eventFilter(QObject* object, QEvent* event)
{
    // The bar's own size matters too: it grows and shrinks with its content, and its right and
    // lower edges have to stay put.
    if (event->type() == QEvent::Resize && (object == glWidget || object == sharedBar))
        placeSharedBar();
    else if (event->type() == QEvent::FileOpen)
        core()->sceneIO()->loadFile(static_cast<QFileOpenEvent*>(event)->file());
    // Events are observed, not consumed; the base class decides whether they go on to their
    // target.
    return QMainWindow::eventFilter(object, event);
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    event->accept();
}

bool MainWindow::nativeEvent(const QByteArray& eventType, void* message, long* result)
{
    return QWidget::nativeEvent(eventType, message, result);
}

// --- View controls ---

void MainWindow::setViewLayout(LayoutMode mode)
{
    glWidget->setViewLayout(mode);
}

void MainWindow::setCamera(CameraMode mode)
{
    glWidget->setCamera(mode);
}

void MainWindow::setShowSettings(bool show)
{
    settingsDock->setVisible(show);
}

void MainWindow::setRenderingMode(RenderingMode mode)
{
    // sender() is null when the method is called directly and not through a signal, so such a call
    // counts as coming from outside the panel and updates it.
    applyRenderingMode(mode, sender() != nullptr && sender() == renderingOptions);
}

void MainWindow::setRenderingOption(RenderingMode opt, bool value)
{
    applyRenderingOption(opt, value, sender() != nullptr && sender() == renderingOptions);
}

// Applies the mode to the view first and then lets the controls follow. The panel is refreshed
// from the view's own flags unless it was the origin of the change.
void MainWindow::applyRenderingMode(RenderingMode mode, bool fromPanel)
{
    glWidget->setRenderingMode(mode);
    CViewWidget* view = glWidget->activeView();
    if (!fromPanel && view)
        renderingOptions->setRenderingFlags(view->frame().flags);
    const struct
    {
        QAction* action;
        RenderingMode mode;
    } modes[] = {{ui->actionShaded, Shaded},
                 {ui->actionFaceted, Faceted},
                 {ui->actionXRay, XRay},
                 {ui->actionWireframe, Wireframe}};
    // The actions are in an exclusive group, so checking the matching one unchecks the rest.
    for (const auto& entry : modes) {
        if (entry.mode == mode)
            entry.action->setChecked(true);
    }
    updateModeActionStates(mode);
}

// Keeps options disabled that have no meaning in a mode: a pure wireframe has neither surfaces to
// texture nor a use for an overlay, and X-ray loses the texture option alone. In the other modes
// both can be used.
void MainWindow::updateModeActionStates(RenderingMode mode)
{
    if (mode == Wireframe) {
        ui->actionDisableTextures->setEnabled(false);
        ui->actionWireframeOverlay->setEnabled(false);
    } else {
        ui->actionWireframeOverlay->setEnabled(true);
        ui->actionDisableTextures->setEnabled(mode != XRay);
    }
}

void MainWindow::applyRenderingOption(RenderingMode opt, bool value, bool fromPanel)
{
    glWidget->setRenderingOption(opt, value);
    CViewWidget* view = glWidget->activeView();
    if (!view)
        return;
    // Read back from the view after the change, so the menu and the panel show the flags that are
    // really in force and not the value that was asked for.
    const RenderingModes flags = view->frame().flags;
    if (!fromPanel)
        renderingOptions->setRenderingFlags(flags);
    ui->actionWireframeOverlay->setChecked(flags.testFlag(WireframeOverlay));
    ui->actionDisableTextures->setChecked(flags.testFlag(DisableTextures));
    ui->actionShowNormals->setChecked(flags.testFlag(ShowNormals));
}

// Brings menus and panel in line with a view that has become active or got a new frame. It only
// reads from the view; setChecked does not emit triggered, so the mode and camera handlers do not
// run again.
void MainWindow::onViewChanged(CViewWidget* view)
{
    if (!view)
        return;
    const QList<QAction*> cameras = ui->menuCamera->actions();
    // The camera mode is used as a position in the camera menu, so the order of the actions in
    // that menu must match the values of CameraMode. A value outside the menu is ignored.
    const int camera = int(view->cameraMode());
    if (camera >= 0 && camera < cameras.size())
        cameras.at(camera)->setChecked(true);
    const RenderingModes flags = view->frame().flags;
    ui->actionShaded->setChecked(flags.testFlag(Shaded));
    ui->actionFaceted->setChecked(flags.testFlag(Faceted));
    ui->actionXRay->setChecked(flags.testFlag(XRay));
    ui->actionWireframe->setChecked(flags.testFlag(Wireframe));
    ui->actionWireframeOverlay->setChecked(flags.testFlag(WireframeOverlay));
    ui->actionDisableTextures->setChecked(flags.testFlag(DisableTextures));
    ui->actionShowNormals->setChecked(flags.testFlag(ShowNormals));
    // The panel may not exist yet, as the window creates it late in its set-up.
    if (renderingOptions)
        renderingOptions->setRenderingFlags(flags);
}

void MainWindow::showOptions()
{
    OptionsDialog dialog(nullptr);
    dialog.exec();
}

// --- Open With ---

void MainWindow::updateOpenWithMenu()
{
    // The actions belong to the window; the old ones go with the old list.
    qDeleteAll(m_openWithActions);
    // The list held plain pointers to the actions just deleted, so it is emptied before it is
    // filled again.
    m_openWithActions.clear();
    ui->menuOpenWith->clear();
    openWithToolBar->clear();

    const QList<CConfig::OpenWithApp>& list = core()->config()->openWith();
    for (const CConfig::OpenWithApp& entry : list) {
        auto* action = new QAction(entry.title, this);
        action->setToolTip(entry.description);
        const QIcon icon = OSTools::getExeIcon(entry.command);
        action->setIcon(icon);
        // An entry marked for the tool bar is left out there when its program yields no icon; it
        // still appears in the menu.
        if (entry.toolbar && !icon.isNull())
            openWithToolBar->addAction(action);
        // The entry is captured by value, because the settings' list can change while the action
        // exists. The model is looked up when the action is triggered, so the menu need not be
        // rebuilt for a newly loaded file.
        connect(action, &QAction::triggered, action, [entry] {
            const CModel* model = firstModel();
            if (!model)
                return;
            OSTools::OpenWith(entry, modelPath(model));
        });
        ui->menuOpenWith->addAction(action);
        m_openWithActions.append(action);
    }
    // Both a list of programs and a model are needed. ioFinished repeats this decision when the
    // scene changes.
    const bool enabled = !list.isEmpty() && currentModel();
    ui->menuOpenWith->setEnabled(enabled);
    openWithToolBar->setEnabled(enabled);
}

// Tied to the action by Qt's connect-by-name in setupUi. Together with the visibilityChanged
// handler it forms a pair that settles at once: setting the visibility a bar already has changes
// nothing.
void MainWindow::on_actionOpenWithToolbar_toggled(bool arg1)
{
    if (openWithToolBar)
        openWithToolBar->setVisible(arg1);
}

// --- File commands ---

void MainWindow::fileOpen()
{
    const QStringList filters = fileFilters(core()->sceneIO()->importFormats(), tr("All supported formats ("));
    bool addToCollection = false;
    const QString path =
        OpenFileDialog::getOpenFileName(this, tr("Open file"), QString(), filters, addToCollection);
    // A cancelled dialog gives an empty path. The result of the load arrives later, through
    // ioStarted and ioFinished.
    if (!path.isEmpty())
        core()->sceneIO()->loadFile(path);
}

void MainWindow::fileSave()
{
    if (sceneIsEmpty())
        return;
    // The filters are joined with ";;", the separator that the save dialog expects between name
    // filters.
    const QString filter =
        fileFilters(core()->sceneIO()->exportFormats(), tr("Supported formats (")).join(QStringLiteral(";;"));
    const QString path = CMacFileDialogs::getSaveFileName(this, tr("Save file"), QString(), filter);
    // False here means that the save did not start, so no progress dialog is there to show the
    // reason and a message box does it. Errors during the save go to the progress dialog.
    if (!path.isEmpty() && !core()->sceneIO()->saveFile(path))
        QMessageBox::critical(this, msg_Error, core()->sceneIO()->errorString(), QMessageBox::Ok);
}

// Opens a fresh progress dialog for a load or save and wires it to the I/O object. The dialog
// deletes itself when closed, which also removes its connections; code that uses progressDialog
// later must therefore test it first.
void MainWindow::ioStarted()
{
    auto* dialog = new ProgressDialog(this);
    progressDialog = dialog;
    dialog->setMinimumDuration(500);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    const int w = width();
    // The width follows the window: for a window 1000 pixels wide the dialog is at least 618 and
    // at most 950 wide, however long the label is.
    dialog->setMinimumWidth(int(w / 1.61803398875));
    dialog->setMaximumWidth(int(w * 0.95));
    CSceneIO* io = core()->sceneIO();
    // State 1 stands for loading; ioFinished relies on the same value.
    dialog->setLabelText(io->state() == 1 ? tr("Loading model, please wait...") : tr("Saving model, please wait..."));
    dialog->show();

    connect(io, &CSceneIO::progress, dialog, &ProgressDialog::setValue);
    connect(io, &CSceneIO::error, dialog, &ProgressDialog::error);
    connect(io, &CSceneIO::warning, dialog, &ProgressDialog::warning);
    connect(io, &CSceneIO::finished, dialog, &ProgressDialog::done);
    connect(dialog, &ProgressDialog::cancel, dialog, [this] {
        // Nothing changes on screen when the I/O object refuses to cancel. The dialog is tested
        // after the call, because it may have been closed in the meantime.
        if (!core()->sceneIO()->cancel() || !progressDialog)
            return;
        progressDialog->setLabelText(tr("Canceling..."));
        // An empty range turns the bar into a busy indicator, since the remaining time is unknown;
        // the dialog stays until the finished signal.
        progressDialog->setRange(0, 0);
    });
}

// Runs after loads and saves alike, successful or not. Only a successful load changes the current
// file; the enabled states are then worked out from the scene itself, so they are also right after
// a failure that left it empty.
void MainWindow::ioFinished(bool result)
{
    activateWindow();
    if (result && core()->sceneIO()->state() == 1) {
        // A new file makes an earlier simplification result obsolete, so the index goes back to
        // the loaded model before the commands below are judged by it.
        currentModelIndex = 0;
        setCurrentFile(firstModel());
    }
    const bool empty = sceneIsEmpty();
    // A simplified model is not simplified again, hence the test for index 0.
    setCommandEnabled(ui->actionRemesh, !empty && currentModelIndex == 0);
    setCommandEnabled(ui->actionSave, !empty);
    setCommandEnabled(ui->actionShareFacebook, !empty);
    setCommandEnabled(ui->actionShare_p3din, !empty);
    setCommandEnabled(ui->actionShare_with_Sketchfab, !empty);
    ui->menuOpenWith->setEnabled(!empty && !ui->menuOpenWith->actions().isEmpty());
    openWithToolBar->setEnabled(!empty && !openWithToolBar->actions().isEmpty());
    if (empty)
        ui->actionAddToCollection->setEnabled(false);
}

// Makes a model the one the window describes: links, status line, title, camera and recent files.
// Null stands for an emptied scene and ends after the display is cleared, without touching the
// recent files.
void MainWindow::setCurrentFile(CModel* model)
{
    // The links are cleared first, so that a model without uploads does not keep those of its
    // predecessor.
    sharedBar->setP3dUrl(QString());
    sharedBar->setSketchfabUrl(QString());
    displayModelInfo(model);
    if (!model) {
        setWindowTitle(QString());
        return;
    }
    glWidget->resetCamera();

    const QString path = modelPath(model);
    QJsonObject info;
    // A path known to the collection gives the model its id, which the share commands and the link
    // bar depend on. It needs no adding, so that command is disabled; for an unknown path the
    // title is the path and the command is enabled.
    if (database->getInfo(path, info)) {
        model->setCollectionId(info.value(QStringLiteral("id")).toInt());
        setWindowTitle(info.value(QStringLiteral("longname")).toString());
        ui->actionAddToCollection->setEnabled(false);
        sharedBar->setP3dUrl(info.value(QStringLiteral("p3durl")).toString());
        sharedBar->setSketchfabUrl(info.value(QStringLiteral("sketchfaburl")).toString());
    } else {
        setWindowTitle(QDir::toNativeSeparators(path));
        setCommandEnabled(ui->actionAddToCollection, true);
    }

    QSettings settings;
    // If the settings cannot be decoded, the stored list is left alone and the menu keeps its
    // state.
    if (!qiv::settingsDecode(settings))
        return;
    QStringList files = settings.value(RecentFilesKey).toStringList();
    // The path is removed before it is put at the front, so a file appears once: from a, b, c,
    // opening c gives c, a, b. The list is then cut from the old end.
    files.removeAll(path);
    files.prepend(path);
    while (files.size() > MaxRecentFiles)
        files.removeLast();
    settings.setValue(RecentFilesKey, files);
    settings.sync();
    updateRecentFiles();
}

// Rebuilds the recent-files entries from the settings and drops files that no longer exist. It is
// also called after a rename, because files from the collection are shown with their collection
// name.
void MainWindow::updateRecentFiles()
{
    QSettings settings;
    QStringList files = qiv::settingsDecode(settings) ? settings.value(RecentFilesKey).toStringList() : QStringList();
    QStringList present;
    for (const QString& file : qAsConst(files)) {
        if (QFileInfo::exists(file))
            present << file;
    }
    // Written back only when something was dropped. Settings that cannot be decoded give two empty
    // lists of equal size, so the stored value is not overwritten in that case.
    if (present.size() != files.size()) {
        settings.setValue(RecentFilesKey, present);
        files = present;
    }

    const int n = qMin(files.size(), int(MaxRecentFiles));
    for (int i = 0; i < n; ++i) {
        const QString& path = files.at(i);
        QAction* action = recentFileActions.at(i);
        QJsonObject info;
        if (database->getInfo(path, info)) {
            // The first entry reads, for example, "&1 chair", which makes the digit its keyboard
            // mnemonic. Both values go into one arg call, so a "%1" within a name is not replaced.
            action->setText(tr("&%1 %2").arg(QString::number(i + 1), info.value(QStringLiteral("name")).toString()));
            action->setToolTip(tr("File from your collection"));
        } else {
            action->setText(tr("&%1 %2").arg(QString::number(i + 1), QFileInfo(path).fileName()));
            action->setToolTip(QDir::toNativeSeparators(path));
        }
        // openRecent takes the path from here, since the visible text is just a name.
        action->setData(path);
        action->setVisible(true);
    }
    // The actions beyond the list still carry an older path, so they are hidden and cannot be
    // chosen.
    for (int i = n; i < MaxRecentFiles; ++i)
        recentFileActions.at(i)->setVisible(false);
    ui->menuRecentFiles->setEnabled(!files.isEmpty());
}

// Serves all recent-file actions and finds out by sender() which one was triggered, so it works
// only as a slot.
void MainWindow::openRecent()
{
    auto* action = qobject_cast<QAction*>(sender());
    if (!action)
        return;
    const QString path = action->data().toString();
    if (QFileInfo::exists(path)) {
        core()->sceneIO()->loadFile(path);
        return;
    }
    QMessageBox::critical(this, msg_Error, tr("Fail to find file"), QMessageBox::Ok);
    // The file vanished after the menu was filled; the refresh removes its entry.
    updateRecentFiles();
}

// Returns the window to an empty scene with default display settings. The scene is emptied first,
// then the view and the settings are reset, and the commands that need a model are disabled last.
void MainWindow::clearSceneAndResetView()
{
    Graphics* graphics = core()->graphics();
    // OpenGL objects can be released only while their context is current, so the context is held
    // around the clearing. Without a graphics object the scene is still cleared.
    if (graphics)
        graphics->makeCurrent();
    if (CScene* s = scene())
        s->clear();
    if (graphics)
        graphics->doneCurrent();

    CConfig* config = core()->config();
    config->setShowTable(true);
    config->setShowWorldAxes(true);

    glWidget->setViewLayout(SingleView);
    ui->actionSingleView->setChecked(true);
    // The active view is asked for after the switch to the single layout, so the frame is given to
    // the view that remains active.
    if (CViewWidget* view = glWidget->activeView()) {
        SFrame frame;
        frame.camera = CCamera();
        frame.x = frame.y = frame.width = frame.height = 0;
        frame.flags = Shaded;
        view->setFrame(frame);
        // Called by hand so that the camera and mode check marks and the panel follow the new
        // frame.
        onViewChanged(view);
    }
    // onViewChanged sets check marks but not enabled states. Without this call, the overlay and
    // texture options would stay disabled after a reset from wireframe mode.
    updateModeActionStates(Shaded);

    setCurrentFile(nullptr);

    for (QAction* action : {ui->actionRemesh, ui->actionSave, ui->actionShareFacebook, ui->actionShare_p3din,
                            ui->actionShare_with_Sketchfab, ui->actionAddToCollection})
        action->setEnabled(false);
    ui->menuOpenWith->setEnabled(false);
    openWithToolBar->setEnabled(false);
    currentModelIndex = 0;
}

// The recent files are refreshed for a rename of any entry, as it may be listed there. The title
// changes only when the loaded model is the renamed entry; the new name is read from the database,
// which supplies the long form.
void MainWindow::modelRenamed(int id, QString /*name*/)
{
    updateRecentFiles();
    const CModel* model = firstModel();
    if (!model || !model->collectionId() || *model->collectionId() != id)
        return;
    QJsonObject info;
    if (database->getInfo(id, info))
        setWindowTitle(info.value(QStringLiteral("longname")).toString());
}

// Shows size and mesh counts in the status line, or clears it for null. The size moves up one unit
// at a time: 1536 bytes give "1.50 KB" and 5242880 give "5.00 MB". The comparisons are strict, so
// exactly 1024 bytes are still shown as bytes.
void MainWindow::displayModelInfo(CModel* model)
{
    if (!model) {
        statusLabel->setText(QString());
        return;
    }
    // A model without a file counts as zero, and a negative size is raised to zero before it
    // becomes unsigned; it would otherwise turn into a huge number.
    const quint64 size = model->location() ? quint64(qMax<qint64>(0, model->location()->size())) : 0;
    double value = double(size);
    QString unit = tr("Bytes");
    if (size > 1024) {
        unit = tr("KB");
        value /= 1024;
        if (size > 1048576) {
            unit = tr("MB");
            value /= 1024;
            if (size > 1073741824) {
                unit = tr("GB");
                value /= 1024;
            }
        }
    }
    statusLabel->setText(tr("Size: %1 %2 / Verticies: %3 / Faces: %4")
                             .arg(QString::number(value, 'f', 2), unit,
                                  QString::number(quint64(model->verticesCount())),
                                  QString::number(quint64(model->facesCount()))));
}

// --- Sharing commands ---

namespace {

// Gives null for a missing material or map, so callers can pass the result on without a test. The
// shared pointer keeps the file object alive for as long as an upload holds it.
std::shared_ptr<QFile> mapFile(const CMaterial* material, TextureUnit::TextureUnits unit)
{
    if (!material || !material->hasMap(unit))
        return nullptr;
    return material->maps.value(unit).file;
}

// The page of the P3D service where a model is made by hand (deployment setting
// "p3d_new_model_url"; the service's site when it is not set).
QString p3dNewModelPage(const P3DSettings& settings)
{
    QSettings common(CCommonConfig::commonConfigPath(), QSettings::IniFormat);
    if (!qiv::settingsDecode(common))
        return settings.siteAddress;
    common.beginGroup(QStringLiteral("Deployment"));
    const QString page = common.value(QStringLiteral("p3d_new_model_url")).toString().trimmed();
    return page.isEmpty() ? settings.siteAddress : page;
}

} // namespace

// Makes sure that a model has a collection id, asking the user before it is added. True guarantees
// the id, and the share commands read it without a further test. False covers both a refusal and a
// failed import.
bool MainWindow::ensureInCollection(CModel* model, const QString& title)
{
    if (model->collectionId())
        return true;
    if (QMessageBox::question(this, title,
                              tr("Sorry, but we can not upload models not from collection.\nWould you like to add it "
                                 "now?"),
                              QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return false;
    return addToCollection(model) && model->collectionId();
}

// Uploads the current model to P3D after a chain of questions, any of which can end the command.
// The model must have exactly one material and a collection entry; a large one can be simplified
// first. The entry's id is taken before that step, so the link is stored with the entry the user
// started from. Other models are sent to the service's own web page.
void MainWindow::share_p3din()
{
    CModel* model = currentModel();
    if (!model)
        return;
    const P3DSettings settings = P3DSettings::fromDeployment();

    // This also catches models without a material, not just those with several.
    if (model->materialCount() != 1) {
        const QString page = p3dNewModelPage(settings);
        const QString text =
            tr("Models with multiple materials or textures cannot be uploaded via QIV Viewer.<br/><br/>You can use "
               "original ") +
            settings.siteName + tr(" web page: ") + SharedLink::html(page, page) +
            tr("<br/>Should we open p3d web page and folder containing this model for you?");
        if (QMessageBox::question(this, QString(), text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes) {
            QDesktopServices::openUrl(QUrl(page));
            const QString path = modelPath(model);
            // A model without a file has no folder to show, so only the web page is opened then.
            if (!path.isEmpty())
                QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
        }
        return;
    }

    CConfig* config = core()->config();
    // Shown only where the deployment asks for it and the user has not switched it off. The choice
    // is saved at once, so it holds even if the upload is abandoned later.
    if (GetCommonConfig()->enable_warn_english_only && !config->disableP3DWarning()) {
        QMessageBox box(QMessageBox::Warning, QString(), p3dLanguageWarning, QMessageBox::Ok, this);
        auto* dontShow = new QCheckBox(tr("Do not show this message again"));
        box.setCheckBox(dontShow);
        box.exec();
        if (dontShow->isChecked()) {
            config->setDisableP3DWarning(true);
            config->save();
        }
    }

    if (!ensureInCollection(model, QString()))
        return;
    // Fixed here for the rest of the command; the link must reach this entry even if another model
    // is current when the upload ends.
    const int id = *model->collectionId();
    QJsonObject info;
    database->getInfo(id, info);
    const QString link = info.value(QStringLiteral("p3durl")).toString();
    const QString name = info.value(QStringLiteral("name")).toString();

    if (!link.isEmpty()) {
        const QString text = tr("Object is already uploaded to ") + SharedLink::html(link, settings.siteAddress) +
                             tr("<br/>Are you sure you want to upload it again?");
        if (QMessageBox::question(nullptr, QString(), text, QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
            return;
    }

    // Asked silently: a model that cannot be simplified just skips the question and is uploaded as
    // it is.
    if (canRemesh(true)) {
        const qint64 bytes = model->location() ? model->location()->size() : 0;
        // Whole mebibytes, rounded down: 52428800 bytes count as 50, and the text then promises
        // about 50 / 20 = 2 for the reduced model. The second number is an estimate for the user
        // and does not steer the simplification.
        const qint64 size = bytes / 1048576;
        if (size >= ReducedUploadThresholdMiB) {
            const QString text =
                tr("Model size is %1 Mb, would you like to upload a reduced size model - as suggested by ")
                    .arg(size) +
                settings.siteName + tr("?") +
                tr("<br><br>Click 'Yes' to upload reduced size model (ca. %1 Mb); original model will not be "
                   "overwritten by size reduction.")
                    .arg(size / 20) +
                tr("<br><br>Click 'No' to upload the original size model.");
            if (QMessageBox::question(this, QString(), text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes) {
                bool canceled = false;
                // Remesh must run before `canceled` is read, which the order of the && operands
                // ensures. The question appears only for a run that failed without being
                // cancelled.
                if (!Remesh(canceled) && !canceled &&
                    QMessageBox::question(this, QString(),
                                          tr("Model simplification failed. Proceed to uploading of the full size "
                                             "model?"),
                                          QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
                    return;
                // Fetched again, because a successful run makes the simplified model current, and
                // because the scene may have changed while the dialogs were open.
                model = currentModel();
                if (!model)
                    return;
            }
        }
    }

    // Taken from the model that will be uploaded, so after a simplification these are the new
    // textures and not the original ones.
    const CMaterial* material = model->materialCount() > 0 ? model->material(0) : nullptr;
    QString thumbnailPath;
    // Without a thumbnail the path is empty and the upload gets a file object that names no file.
    if (!database->getThumbnail(id, thumbnailPath))
        thumbnailPath.clear();
    auto thumbnail = std::make_shared<QFile>(thumbnailPath);

    QivInputDialog prompt(tr("Enter name to use on ") + settings.siteAddress, name, QString());
    prompt.setMaxInputLength(50);
    // The collection name is offered as a start and selected, so typing replaces it.
    prompt.lineEdit()->selectAll();
    if (prompt.exec() != QDialog::Accepted)
        return;

    auto* upload = new P3D(prompt.text(), model->location(), mapFile(material, TextureUnit::Diffuse),
                           mapFile(material, TextureUnit::Normal), thumbnail, this);
    QivDatabase* db = database;
    // The database is the context object and the id is captured by value, so storing the link
    // depends neither on this method nor on the model that is current by then.
    connect(upload, &P3D::uploaded, db, [db, id](const QString& url) { db->setP3DURL(id, url); });
}

// Prepares the upload form with the data of the collection entry and shows it. The upload itself
// starts from the form's share button, while the form stays open to show progress.
void MainWindow::shareSketchfab()
{
    CModel* model = currentModel();
    if (!model || !ensureInCollection(model, QString()))
        return;
    const int id = *model->collectionId();
    QJsonObject info;
    database->getInfo(id, info);
    const QString link = info.value(QStringLiteral("sketchfaburl")).toString();
    const QString name = info.value(QStringLiteral("name")).toString();

    SketchfabDialog dialog(this);
    dialog.setName(name);
    // Simplifying is offered for the loaded model only, and only when it is suitable; the check is
    // silent because the user has not asked for it yet.
    dialog.setSimplifyEnabled(currentModelIndex == 0 ? canRemesh(true) : false);
    dialog.setUrl(link);
    // A guarded pointer to a dialog on the stack: the share handler runs further event loops and
    // can notice through it that the form has gone.
    const QPointer<SketchfabDialog> form(&dialog);
    connect(&dialog, &SketchfabDialog::shareButtonClicked, this, [this, form, id] { startSketchfabShare(form, id); });
    dialog.exec();
}

// Starts the upload for the form, with an optional simplification before it. The form is tested
// again after each step that runs an event loop, and the model is fetched only after the
// simplification, so the simplified one is uploaded.
void MainWindow::startSketchfabShare(const QPointer<SketchfabDialog>& form, int id)
{
    if (!form)
        return;
    if (form->simplifyChecked()) {
        bool canceled = false;
        if (!Remesh(canceled) && !canceled &&
            QMessageBox::question(form, QString(),
                                  tr("Model simplification failed. Proceed to uploading of the full size model?"),
                                  QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes) {
            // The question above ran its own event loop, so the form may have gone by now; if not,
            // it is closed, as there is nothing left to do.
            if (form)
                form->accept();
            return;
        }
        if (!form)
            return;
    }
    CModel* model = currentModel();
    // The scene may have been emptied during the simplification; the form is closed because no
    // upload will do it.
    if (!model) {
        form->accept();
        return;
    }
    const CMaterial* material = model->materialCount() > 0 ? model->material(0) : nullptr;

    auto* upload = new Sketchfab(nullptr);
    QivDatabase* db = database;
    // Connections that have the form as receiver end with it. The one that stores the link has the
    // database as context, so a link arriving after the form has gone is still kept.
    connect(form, &SketchfabDialog::cancelButtonClicked, upload, &Sketchfab::cancel);
    connect(upload, &Sketchfab::uploaded, db, [db, id](const QString& url) { db->setSketchfabURL(id, url); });
    connect(upload, &Sketchfab::progress, form, &SketchfabDialog::setProgress);
    connect(upload, &Sketchfab::progressFormat, form, &SketchfabDialog::setProgressTitle);
    connect(upload, &Sketchfab::finished, form, &QDialog::accept);
    connect(upload, &Sketchfab::canCancel, form, &SketchfabDialog::setCancelEnabled);
    connect(upload, &Sketchfab::error, this, [this, form](const QString& text) {
        // The form is the better parent while it is open; otherwise the message belongs to the
        // window.
        QWidget* parent = form ? static_cast<QWidget*>(form.data()) : this;
        // The service's own text: shown as plain text, never as markup.
        userinfo::standard_error(parent, text, tr("Error"), QMessageBox::Ok, Qt::PlainText);
    });
    upload->share(form->name(), form->description(), form->tags(), model->location(),
                  mapFile(material, TextureUnit::Diffuse), mapFile(material, TextureUnit::Normal), form);
}

void MainWindow::shareTwitter() {}

// Shares a link to an upload, not the model itself. With links to both services the user picks
// one, with a single link that one is taken, and with none an upload is offered. Links belong to
// the collection entry, so the model must be in the collection first.
void MainWindow::shareFacebook()
{
    CModel* model = firstModel();
    if (!model)
        return;
    const QString title = tr("Share with Facebook");
    if (!ensureInCollection(model, title))
        return;
    QJsonObject info;
    if (!database->getInfo(*model->collectionId(), info))
        return;
    const QString p3d = info.value(QStringLiteral("p3durl")).toString();
    const QString sketchfab = info.value(QStringLiteral("sketchfaburl")).toString();
    qDebug() << "shareFacebook" << "p3d:" << p3d << "sketchfab:" << sketchfab;

    QString link;
    if (!p3d.isEmpty() && !sketchfab.isEmpty()) {
        QMessageBox box(QMessageBox::Question, title,
                        tr("Your model uploaded to both %1 and %2.\nWhich one you would like to use on Facebook?")
                            .arg(SharedLink::html(p3d, QStringLiteral("P3D")),
                                 SharedLink::html(sketchfab, QStringLiteral("Sketchfab"))),
                        QMessageBox::Cancel, this);
        QPushButton* useP3d = box.addButton(tr("Use P3D"), QMessageBox::RejectRole);
        useP3d->setIcon(QIcon(QStringLiteral(":/UI/icons/p3din.png")));
        QPushButton* useSketchfab = box.addButton(tr("Use Sketchfab"), QMessageBox::RejectRole);
        useSketchfab->setIcon(QIcon(QStringLiteral(":/UI/icons/sketchfab.png")));
        box.exec();
        // Both extra buttons have the reject role, so the choice is told by the clicked button and
        // not by the result code. Cancel leaves the link empty, which ends the command below.
        if (box.clickedButton() == useP3d)
            link = p3d;
        else if (box.clickedButton() == useSketchfab)
            link = sketchfab;
        if (link.isEmpty())
            return;
    } else if (!p3d.isEmpty() || !sketchfab.isEmpty()) {
        // Exactly one of the two is set here, since the branch above took the case of both.
        link = p3d.isEmpty() ? sketchfab : p3d;
    } else {
        QMessageBox box(QMessageBox::Question, title,
                        tr("If you want to share your model on Facebook, you have to upload your model to P3D or "
                           "Sketchfab first.\nWhere would you like to upload it now?"),
                        QMessageBox::Cancel, this);
        QPushButton* toP3d = box.addButton(tr("Upload to P3D"), QMessageBox::ApplyRole);
        toP3d->setIcon(QIcon(QStringLiteral(":/UI/icons/p3din.png")));
        QPushButton* toSketchfab = box.addButton(tr("Upload to Sketchfab"), QMessageBox::ApplyRole);
        toSketchfab->setIcon(QIcon(QStringLiteral(":/UI/icons/sketchfab.png")));
        box.exec();
        if (box.clickedButton() == toP3d)
            share_p3din();
        else if (box.clickedButton() == toSketchfab)
            shareSketchfab();
        // An upload started here delivers its link later, so there is nothing to share yet; the
        // user calls the command again once the link is stored.
        return;
    }

    Facebook dialog(link);
    dialog.exec();
}

// --- Help, about and credential reset ---

namespace {

// Reads one value of the deployment group. Settings that cannot be decoded and a missing key both
// give an empty string, which openPage treats as not configured.
QString deploymentSetting(const char* key)
{
    QSettings common(CCommonConfig::commonConfigPath(), QSettings::IniFormat);
    if (!qiv::settingsDecode(common))
        return QString();
    common.beginGroup(QStringLiteral("Deployment"));
    return common.value(QLatin1String(key)).toString().trimmed();
}

// The maker's terms-of-use page with the given fragment.
QUrl termsPage(const QString& fragment)
{
    // Scheme and host come from the configured address; path, query and fragment are replaced. The
    // fragment "seua" thus always leads to "/pages/terms-of-use#seua" on that host, whatever page
    // was configured.
    QUrl page(GetCommonConfig()->link_info.trimmed());
    page.setPath(QStringLiteral("/pages/terms-of-use"));
    page.setQuery(QString());
    page.setFragment(fragment);
    return page;
}

void openPage(const QUrl& url)
{
    // An empty setting or a bare path has no host. It is logged and not handed to the desktop, so
    // a help command without a configured address does nothing visible.
    if (!url.isValid() || url.host().isEmpty()) {
        qDebug() << "openPage: the address is not configured";
        return;
    }
    QDesktopServices::openUrl(url);
}

} // namespace

void MainWindow::help()
{
    openPage(QUrl(deploymentSetting("url_help")));
}

void MainWindow::termsOfUse()
{
    openPage(termsPage(QStringLiteral("seua")));
}

void MainWindow::thirdPartySoft()
{
    openPage(termsPage(QStringLiteral("thirdparty")));
}

void MainWindow::about()
{
    const QString site = GetCommonConfig()->link_info.trimmed();
    QString text = QStringLiteral("<b>%1</b>").arg(QStringLiteral("QIV Viewer"));
    text += tr("<br><br><b>Software:</b>");
    text += tr("<br>Version: %1").arg(QString::fromLatin1(Log::ProgramVersion));
    text += tr("<br>Commit id: %1").arg(QString::fromLatin1(Log::BuildRevision));
    text += QStringLiteral("<br><br>") + SharedLink::html(site, site);

    QMessageBox box;
    const QIcon icon(QStringLiteral(":/UI/icons/application.png"));
    // actualSize gives the largest size the icon has up to 64 x 64, so a smaller picture is not
    // stretched.
    box.setIconPixmap(icon.pixmap(icon.actualSize(QSize(64, 64)), QIcon::Normal, QIcon::Off));
    box.setInformativeText(text);
    box.exec();
}

// Removes the stored sign-in data of the share services and of the embedded browser. A failure
// does not stop the rest; the paths that remain are collected and shown at the end, and success is
// reported only when that list is empty.
void MainWindow::on_actionResetCredentials_triggered()
{
    QStringList failed;
    // A file or folder that is not there counts as removed.
    auto removeFile = [&failed](const QString& path) {
        if (!QFile::remove(path) && QFileInfo(path).exists())
            failed << QDir::toNativeSeparators(path);
    };
    removeFile(CookieJar::storePath());
    removeFile(OAuth2::tokenStorePath());
    // The browser engine can hold cookies in memory, so they are deleted through its profile as
    // well as by removing the folder afterwards.
    if (QWebEngineProfile* profile = qivWebProfile()) {
        QWebEngineCookieStore* cookies = profile->cookieStore();
        cookies->deleteSessionCookies();
        cookies->deleteAllCookies();
    }
    const QString web = CCore::localDataLocation(QString()) + QStringLiteral("web/");
    QDir(web).removeRecursively();
    // Judged by what is left on disk and not by the return value of the removal.
    if (QFileInfo(web).exists())
        failed << QDir::toNativeSeparators(web);

    if (failed.isEmpty()) {
        QMessageBox::information(this, msg_Warning, tr("Credentials cleared!"), QMessageBox::Ok);
        return;
    }
    qDebug() << "resetCredentials: could not remove" << failed;
    QString text = tr("These credentials could not be removed:");
    // The line breaks make the message rich text, so the paths are escaped; a "&" or "<" in a
    // folder name would otherwise be read as markup.
    for (const QString& path : qAsConst(failed))
        text += QStringLiteral("<br>") + path.toHtmlEscaped();
    QMessageBox::warning(this, msg_Warning, text, QMessageBox::Ok);
}

// --- Collection commands ---

void MainWindow::openCollection()
{
    // The current model's id is handed to the selection dialog; -1 says that no entry is open.
    int openId = -1;
    if (const CModel* model = currentModel(); model && model->collectionId())
        openId = *model->collectionId();
    int id = -1;
    QString path;
    QString longName;
    // The path is filled in only when the user chose an entry, so a cancelled dialog loads
    // nothing.
    if (database->selectScan(id, path, longName, openId))
        core()->sceneIO()->loadFile(path);
}

void MainWindow::addThisToCollection()
{
    // Only success is reported here; addToCollection shows its own message when the import fails.
    if (addToCollection(firstModel()))
        QMessageBox::information(this, msg_Information, tr("Model is successfully added to collection!"),
                                 QMessageBox::Ok);
}

// Copies a model into the collection by exporting it as OBJ into a temporary folder, waiting for
// that save, and importing the result with its material, textures and a preview. On success the
// model gets the id of its entry and points to the files of the collection. On failure after the
// export, the Add command is enabled again so the user can retry.
bool MainWindow::addToCollection(CModel* model)
{
    if (!model)
        return false;
    // The folder is deleted when the method returns, so nothing may refer to its files after that;
    // the model's references are therefore moved to the collection before a successful return.
    QTemporaryDir folder;
    if (!folder.isValid())
        return false;
    // The name ends at the first dot: "chair.v2.obj" becomes "chair". A model without a file is
    // imported with an empty name.
    const QString name = model->location() ? QFileInfo(model->location()->fileName()).baseName() : QString();
    const QString target = folder.filePath(QStringLiteral("mesh.obj"));
    qDebug() << "addToCollection" << " Saving to temporary file: " << target;

    // The OBJ export writes every shown model: the others are hidden while it runs.
    QList<CModel*> hidden;
    if (CScene* s = scene()) {
        for (CModel* other : s->models()) {
            if (other != model && other->isShown()) {
                other->hide();
                hidden << other;
            }
        }
    }
    // A hidden model would be left out of the export, so it is shown for the moment. Its own state
    // is remembered separately from the list of the others.
    const bool wasShown = model->isShown();
    model->show();

    QEventLoop loop(this);
    // Connected before the save is started, so that its end is not missed. The result travels as
    // the exit code of the loop.
    connect(core()->sceneIO(), &CSceneIO::finished, &loop, [&loop](bool result) { loop.exit(result ? 1 : 0); });
    int saved = 0;
    if (core()->sceneIO()->saveFile(target)) {
        // ioStarted has opened the progress dialog by now; its text is changed because the user
        // asked for an import and not for a save.
        if (progressDialog)
            progressDialog->setLabelText(tr("Importing to collection"));
        saved = loop.exec();
    } else {
        qDebug() << "addToCollection" << "the save did not start:" << core()->sceneIO()->errorString();
    }
    // The visibility is restored before the result is looked at, so a failed save leaves the scene
    // as it was. Disconnecting first makes sure that later saves no longer address this loop.
    disconnect(core()->sceneIO(), &CSceneIO::finished, &loop, nullptr);
    for (CModel* other : qAsConst(hidden))
        other->show();
    if (!wasShown)
        model->hide();
    // Zero covers both a save that failed and one that did not start.
    if (saved == 0) {
        ui->actionAddToCollection->setEnabled(true);
        return false;
    }

    QString material;
    QStringList textures;
    const QDir dir(folder.path());
    // Sorts the exported files by their ending: "mesh.mtl" is the material, "mesh.obj" is skipped
    // because it is passed as the target, and the rest are textures. The preview is written after
    // this loop and so does not end up among the textures.
    for (const QString& file : dir.entryList(QDir::Files, QDir::Unsorted)) {
        const QString lower = file.toLower();
        if (lower.endsWith(QStringLiteral("mtl")))
            material = dir.filePath(file);
        else if (!lower.endsWith(QStringLiteral("obj")))
            textures << dir.filePath(file);
    }
    const QString preview = folder.filePath(QStringLiteral("preview.png"));
    generatePreview(model).save(preview);

    const int id = database->importScan(target, preview, textures, material, name);
    // Valid ids start at 1.
    if (id < 1) {
        QMessageBox::critical(this, msg_Error, addToCollectionError, QMessageBox::Ok);
        ui->actionAddToCollection->setEnabled(true);
        return false;
    }
    QJsonObject info;
    if (!database->getInfo(id, info)) {
        ui->actionAddToCollection->setEnabled(true);
        return false;
    }
    // Set before the links and titles are used, because ensureInCollection checks this id to tell
    // whether the model can be shared.
    model->setCollectionId(info.value(QStringLiteral("id")).toInt());
    UpdateLocationReferences(model, info.value(QStringLiteral("path")).toString());
    setWindowTitle(info.value(QStringLiteral("longname")).toString());
    ui->actionAddToCollection->setEnabled(false);
    return true;
}

// Draws the model from the default direction into an image of 400 x 300. The frame has its own
// camera, fitted to the model's bounding sphere, so the user's view is not moved. Without a model
// the image is null.
QImage MainWindow::generatePreview(CModel* model)
{
    if (!model)
        return QImage();
    SFrame frame;
    frame.camera = CCamera();
    frame.x = 0;
    frame.y = 0;
    frame.width = 400;
    frame.height = 300;
    frame.flags = Shaded;
    // Has to match the 400 x 300 size above, and is set before the camera is fitted, as the fit
    // depends on the shape of the picture.
    frame.camera.setAspectRatio(4.0f / 3.0f);
    frame.camera.ensureVisible(model->boundingSphere(), 1.138f);
    CConfig* config = core()->config();
    const bool table = config->isTableShown();
    // The table is a global setting and would appear in the picture, so it is switched off for the
    // drawing and then put back to the user's value.
    config->setShowTable(false);
    const QImage image = glWidget->drawToImage(frame);
    config->setShowTable(table);
    return image;
}

void MainWindow::importCollection()
{
    database->importCollection(this);
}

void MainWindow::exportCollection()
{
    database->exportCollection(QList<int>(), this);
}

// Tells whether the loaded model can be simplified: OpenCL is available, there is one mesh at
// most, no normal map, and the file is an OBJ. With `silent` the reason goes to the log alone, for
// callers that merely decide whether to offer the option. A missing model gives false without a
// message in both cases.
bool MainWindow::canRemesh(bool silent)
{
    auto refuse = [this, silent](const QString& text, const char* debugLine) {
        if (!silent)
            QMessageBox::critical(this, tr("Error"), text, QMessageBox::Ok);
        qDebug() << debugLine;
        return false;
    };
    if (!CCore::IsOpenClSupported)
        return refuse(tr("Unable to initialize simplifying module!\nTry to reinstall graphic card driver"),
                      "MainWindow::canRemesh return false: CCore::IsOpenClSupported is false");
    // With the simplified model current there is no candidate, so a result is not simplified
    // again.
    CModel* model = currentModelIndex == 0 ? currentModel() : nullptr;
    if (!model)
        return false;
    if (!model->textures(TextureUnit::Normal).isEmpty())
        return refuse(tr("This model has a normal map and could not be simplified!"),
                      "MainWindow::canRemesh return false: model with normal map");
    if (model->meshCount() >= 2)
        return refuse(tr("This model has more than one mesh and could not be simplified!"),
                      "MainWindow::canRemesh return false: model with more than one mesh");
    const std::shared_ptr<QFile> location = model->location();
    // Compared in lower case, so "CHAIR.OBJ" is accepted too.
    if (!location || !location->fileName().toLower().endsWith(QLatin1String(".obj")))
        return refuse(tr("Sorry, currently only OBJ files can be simplified, please save this model as OBJ or add it "
                         "to collection"),
                      "MainWindow::canRemesh return false: not obj file");
    return true;
}

// Simplifies the loaded model on a worker thread while a modal dialog keeps the window responsive.
// True means that the result is now the current model. On false, `canceled` separates a user's
// cancel from a failure or an unsuitable model, for which canRemesh has already shown the reason.
bool MainWindow::Remesh(bool& canceled)
{
    canceled = false;
    // Kept for the collection id below, because currentModel() gives the new model once the index
    // has moved.
    CModel* source = currentModel();
    if (!canRemesh(false))
        return false;

    ProgressDialog dialog(this);
    dialog.setMinimumWidth(int(width() / 1.61803398875));
    dialog.setMaximumWidth(int(width() * 0.95));
    dialog.setRange(0, 0);

    auto remeshing = std::make_shared<Remeshing>(nullptr);
    Remeshing::Options options;
    options.padding = 16;
    options.textureSize = remeshTextureSize;

    // The flag is connected before the run starts, so a quick success is never read as a failure.
    // It is connected first, so that it is set before the dialog's done ends the modal loop.
    bool success = false;
    connect(remeshing.get(), &Remeshing::done, &dialog, [&success](bool result) { success = result; },
            Qt::QueuedConnection);
    connect(remeshing.get(), &Remeshing::message, &dialog, &ProgressDialog::setLabelText, Qt::QueuedConnection);
    connect(remeshing.get(), &Remeshing::done, &dialog, &ProgressDialog::done, Qt::QueuedConnection);
    connect(remeshing.get(), &Remeshing::error, &dialog, &ProgressDialog::error, Qt::QueuedConnection);
    // Cancelling is a request: the dialog stays open, showing a busy bar, until the task reports
    // that it is done. The lambda holds its own reference to the task.
    connect(&dialog, &ProgressDialog::cancel, &dialog, [&dialog, remeshing] {
        dialog.setLabelText(tr("Canceling..."));
        dialog.setRange(0, 0);
        remeshing->cancel();
    });

    // The task holds its own reference: the object outlives the pool thread's last signal.
    core()->ExecuteInWorkerThread([remeshing, source, options] { remeshing->Remesh(source, options); });
    dialog.exec();

    if (success) {
        // The simplified model is expected as the second one in the scene. The original stays at
        // index 0, where firstModel() still finds it.
        currentModelIndex = 1;
        ui->actionRemesh->setEnabled(false);
        if (CModel* remeshed = currentModel()) {
            // The new model inherits the id, so an upload of it stores its link with the
            // original's collection entry and asks no second time to add it.
            if (source && source->collectionId())
                remeshed->setCollectionId(*source->collectionId());
            displayModelInfo(remeshed);
        }
    }
    // Read after the dialog has closed, so a cancel made during the run is included.
    canceled = remeshing->hasCanceled();
    return success;
}

void MainWindow::SimplifySlot()
{
    // The menu command has nothing to do after a cancel; the variable just satisfies the
    // signature.
    bool canceled = false;
    Remesh(canceled);
}
