#pragma once

#include <QLocale>
#include <QObject>
#include <QString>

#include "core/Scheduler.h"

class Graphics;
class CScene;
class CSceneIO;
class CConfig;
class Log;

// The viewer's service hub: one per process, reached through core(). Owns the
// long-lived services and, between initialize() and cleanup(), the OpenGL side.
class CCore : public QObject
{
    Q_OBJECT
public:
    static void create();
    static void release();

    // Viewer data folder ("<generic data>/Mardoxa/QIV/viewer/") followed by sub; created when missing.
    static QString localDataLocation(const QString& sub);
    // Common data folder ("<generic data>/Mardoxa/QIV/common/") followed by sub; created when missing.
    static QString commonDataLocation(const QString& sub);
    static bool clearDirectory(const QString& path);

    void loadTranslation(const QLocale& locale);

    // Main thread, with the view's OpenGL context current.
    bool initialize();
    bool isInitialized() const { return m_initialized; }
    void cleanup();
    bool initializeGlew();
    bool initializeRender();
    bool initializeScene();

    // Runs the task on the main thread: at once when called there, else posted.
    void ExecuteInMainThread(Task task);
    // Runs the task on the main thread and blocks until it ran, threw (rethrown
    // here) or was destroyed unrun at shutdown. Returns whether it ran.
    bool ExecuteInMainThreadAndWait(Task task);
    void ExecuteInWorkerThread(Task task);
    void ExecuteInWorkerThreadAndWait(Task task);

    Graphics* graphics() const { return m_graphics; }
    CScene* scene() const { return m_scene; }
    Scheduler* scheduler() const { return m_scheduler; }
    CSceneIO* sceneIO() const { return m_sceneIO; }
    CConfig* config() const { return m_config; }
    Log* log() const { return m_log; }

    bool isMainThread() const;

    static bool IsOpenClSupported;

private:
    CCore();
    ~CCore() override;

    Graphics* m_graphics = nullptr;
    CScene* m_scene = nullptr;
    Scheduler* m_scheduler = nullptr;
    CSceneIO* m_sceneIO = nullptr;
    CConfig* m_config = nullptr;
    Log* m_log = nullptr;
    bool m_initialized = false;
};

CCore* core();
