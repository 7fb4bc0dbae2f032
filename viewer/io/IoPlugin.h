#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <exception>

// One file format of a plug-in: its extensions (lower case, without the dot)
// and its display name.
struct SFormat
{
    QStringList extensions;
    QString description;

    // "<description> (*.ext1 *.ext2)", the form file dialogs take as a filter.
    QString getFilterString() const;
};

// A file-format plug-in of the import/export hub. Plug-ins live on the main
// thread; their work runs on the pool and reports through the signals below,
// which the hub relays. A run ends with exactly one finished(); error() as a
// rule precedes finished(false); warning() never stops a run. progress()
// carries 0..100, or -1 for busy without a percentage.
class CIoPlugin : public QObject
{
    Q_OBJECT
public:
    CIoPlugin();

    // True when the lower-cased path ends with one of the extensions of one of
    // the formats (no dot is required before it).
    virtual bool supports(const QString& path) const;
    virtual QList<SFormat> formats() const = 0;
    virtual QString description() const = 0;
    // Asks the running work to stop at its next check; true when the plug-in
    // takes cancel requests.
    virtual bool cancel();

signals:
    void progress(int value);
    void finished(bool result);
    void warning(const QString& msg);
    void error(const QString& msg);
};

class CImportPlugin : public CIoPlugin
{
    Q_OBJECT
public:
    // Main thread: starts the import of `path` off the main thread and returns
    // at once; true when the work was started.
    virtual bool read(const QString& path) = 0;
};

class CExportPlugin : public CIoPlugin
{
    Q_OBJECT
public:
    // Main thread: starts writing the current scene to `path` off the main
    // thread and returns at once; true when the work was started.
    virtual bool write(const QString& path) = 0;
};

// The text of a caught exception for an error line: "not enough memory" for a
// failed allocation, the exception's own text, or "unknown error".
QString exceptionText(std::exception_ptr e);
