#pragma once

#include <QImage>
#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QSet>
#include <QString>

#include "core/ApplicationInstancesCounter.h"
#include "core/MacSysPowerHandler.h"
#include "render/Frame.h"
#include "views/ViewModes.h"

class CModel;
class CViewWidget;
class IpcServer;
class OpenGLWidget;
class ProgressDialog;
class QActionGroup;
class QDockWidget;
class QLabel;
class QToolBar;
class QivDatabase;
class RenderingOptions;
class SharedBar;
class SketchfabDialog;
class Ui_MainWindow;

// The viewer's only top-level window: the 3D view host in the middle, the
// menus and tool bars of the form, the Settings dock with the rendering
// options, the share bar over the view, the status line, and the file
// commands with their progress dialog. It listens to the import/export hub,
// so every load and save (menu, recent files, file-open server, drops,
// open-document events, command line) is shown the same way. Main thread.
class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    static constexpr int MaxRecentFiles = 5;
    // Gap between the share bar and the 3D view's lower right corner.
    static constexpr int SharedBarMargin = 21;
    // From this model file size on (whole MiB) an upload to P3D offers a simplified model.
    static constexpr qint64 ReducedUploadThresholdMiB = 11;

    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // The scene's model at currentModelIndex; null when there is none.
    CModel* currentModel() const;
    // Makes `model` (or none) the shown model: links, status, cameras, title,
    // collection id and recent files.
    void setCurrentFile(CModel* model);
    void updateRecentFiles();
    void displayModelInfo(CModel* model);
    // Saves the model as OBJ into a new scan of the collection with a rendered
    // preview and points the model at the scan's files; true on success.
    bool addToCollection(CModel* model);
    // The model drawn shaded at 400 x 300 without the table; empty for null.
    QImage generatePreview(CModel* model);

    Ui_MainWindow* form() const { return ui; }
    OpenGLWidget* viewHost() const { return glWidget; }
    RenderingOptions* renderingOptionsPanel() const { return renderingOptions; }
    QDockWidget* settingsDockWidget() const { return settingsDock; }
    IpcServer* ipcServer() const { return m_ipcServer; }
    ProgressDialog* currentProgressDialog() const;
    const QList<QAction*>& recentFiles() const { return recentFileActions; }
    QLabel* statusTextLabel() const { return statusLabel; }
    SharedBar* shareBar() const { return sharedBar; }
    QivDatabase* collection() const { return database; }
    QToolBar* openWithBar() const { return openWithToolBar; }
    QActionGroup* languageGroup() const { return m_languageGroup; }
    quint32 currentIndex() const { return currentModelIndex; }
    const ApplicationInstancesCounter& instances() const { return instancesCounter; }
    const CMacSysPowerHandler& power() const { return powerHandler; }

protected:
    bool eventFilter(QObject* object, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool nativeEvent(const QByteArray& eventType, void* message, long* result) override;

private slots:
    void fileOpen();
    void fileSave();
    void clearSceneAndResetView();
    void onViewChanged(CViewWidget* view);
    void share_p3din();
    void shareFacebook();
    void shareSketchfab();
    void shareTwitter();
    void setShowSettings(bool show);
    void ioStarted();
    void ioFinished(bool result);
    void openRecent();
    void on_actionResetCredentials_triggered();
    void help();
    void termsOfUse();
    void thirdPartySoft();
    void about();
    void openCollection();
    void setRenderingMode(RenderingMode mode);
    void setRenderingOption(RenderingMode opt, bool value);
    void setCamera(CameraMode mode);
    void setViewLayout(LayoutMode mode);
    void importCollection();
    void exportCollection();
    void addThisToCollection();
    void showOptions();
    void modelRenamed(int id, QString name);
    void updateOpenWithMenu();
    void on_actionOpenWithToolbar_toggled(bool arg1);
    void onLanguageSelected(QAction* a);
    void SimplifySlot();

public slots:
    // Whether the current model can be simplified; with `silent` false a refusal shows its reason.
    bool canRemesh(bool silent);

public:
    // Simplifies the current model behind a modal progress dialog with cancel; true when the new model
    // was added. `canceled` tells whether the user cancelled.
    bool Remesh(bool& canceled);
    // Side of the baked maps (2048); tests bake smaller maps.
    void setRemeshTextureSize(int size) { remeshTextureSize = size; }

private:
    void initMainMenu();
    void initLanguageMenu();
    void initStatusBarBtns();
    void initDockWidget();
    void initSharedWithBar();

    void applyRenderingMode(RenderingMode mode, bool fromPanel);
    void applyRenderingOption(RenderingMode opt, bool value, bool fromPanel);
    void updateModeActionStates(RenderingMode mode);
    void placeSharedBar();
    // True when the model is in the collection, after asking to add it when it is not.
    bool ensureInCollection(CModel* model, const QString& title);
    // The share handler of the Sketchfab form: simplifies when asked, then starts the upload.
    void startSketchfabShare(const QPointer<SketchfabDialog>& form, int id);
    // The collection id of the current model, when it has one.
    bool currentCollectionId(int& id) const;
    bool sceneIsEmpty() const;
    // Enables or disables a command's action.
    void setCommandEnabled(QAction* action, bool enabled);

    Ui_MainWindow* ui = nullptr;
    OpenGLWidget* glWidget = nullptr;
    RenderingOptions* renderingOptions = nullptr;
    QDockWidget* settingsDock = nullptr;
    IpcServer* m_ipcServer = nullptr;
    QPointer<ProgressDialog> progressDialog;
    QList<QAction*> recentFileActions;
    QLabel* statusLabel = nullptr;
    SharedBar* sharedBar = nullptr;
    QivDatabase* database = nullptr;
    QToolBar* openWithToolBar = nullptr;
    ApplicationInstancesCounter instancesCounter;
    quint32 currentModelIndex = 0;
    int remeshTextureSize = 2048;
    CMacSysPowerHandler powerHandler;
    QString addToCollectionError;
    QString p3dLanguageWarning;

    QActionGroup* m_languageGroup = nullptr;
    QList<QAction*> m_openWithActions;
};
