#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include "io/IoPlugin.h"

// The import/export hub: picks the first registered plug-in whose extension
// test accepts a path, starts it and relays its signals under its own name.
// state() is 0 when idle, 1 while a load runs and 2 while a save runs, from
// started() until the finished() handlers have returned. One operation runs
// at a time: a load or save requested meanwhile is refused. Main thread only.
class CSceneIO : public QObject
{
    Q_OBJECT
public:
    explicit CSceneIO(QObject* parent);
    ~CSceneIO() override;

    // The hub owns the plug-in from here on; null and repeats are ignored.
    void registerImportPlugin(CImportPlugin* plugin);
    void registerExportPlugin(CExportPlugin* plugin);

    // False when no plug-in accepts the path, another operation runs or the
    // plug-in refuses to start; errorString() then tells why.
    bool loadFile(const QString& path);
    bool saveFile(const QString& path);
    // The running plug-in's cancel(); false when nothing runs.
    bool cancel();

    int state() const { return m_state; }
    QString errorString() const { return m_errorString; }

    QList<SFormat> importFormats() const;
    QList<SFormat> exportFormats() const;

    CImportPlugin* getImportPlugin(const QString& path) const;
    CExportPlugin* getExportPlugin(const QString& path) const;

    void makeConnections(CIoPlugin* plugin);
    void onFinished(bool result);
    void onStarted();

signals:
    void started();
    void progress(int value);
    void finished(bool result);
    void warning(const QString& message);
    void error(const QString& message);

private:
    bool refuseWhileBusy(const QString& path);

    int m_state = 0;
    QList<CImportPlugin*> m_importPlugins;
    QList<CExportPlugin*> m_exportPlugins;
    CIoPlugin* m_running = nullptr;
    QString m_errorString;
};
