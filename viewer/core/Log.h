#pragma once

#include <QObject>
#include <QString>

#include <fstream>
#include <memory>
#include <mutex>
#include <streambuf>

class LineStreamBuf;

// The viewer's log "viewer.log": emptied at every start, one banner line, then
// timed lines from Qt messages and direct writes, and the redirected standard
// streams as written. All writers share one lock, so lines never mix.
class Log : public QObject
{
    Q_OBJECT
public:
    Log(const QString& path, QObject* parent);
    ~Log() override;

    // Any thread: appends "hh:mm:ss.zzz message" and flushes.
    void write(const QString& message);

    void setAsQtMessageHandler();
    void setAsCoutMessageHandler();
    void setAsCerrMessageHandler();

    // Writes raw bytes under the log's lock (used by the redirected streams).
    void writeRaw(const char* data, std::streamsize size);

    static constexpr const char* ProgramName = "QIVViewer";
    static constexpr const char* ProgramVersion = "22.04.21.1220";
    static constexpr const char* BuildRevision = "0xe526287b";

private:
    std::mutex m_mutex; // a standard mutex, so thread checkers see the ordering
    std::ofstream m_file;
    std::streambuf* m_prevCout = nullptr;
    std::streambuf* m_prevCerr = nullptr;
    std::unique_ptr<LineStreamBuf> m_coutBuf;
    std::unique_ptr<LineStreamBuf> m_cerrBuf;
};

void qtMessageHandlerHelper(QtMsgType type, const QMessageLogContext& context, const QString& message);
