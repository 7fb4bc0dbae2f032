#include "core/Log.h"

#include <QDateTime>
#include <QSysInfo>

#include <iostream>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

// Stream buffer behind the redirected std::cout / std::cerr. Each thread
// collects its own text until a line end (or a flush) and hands whole lines to
// the log under its lock, so lines from several threads never interleave.
class LineStreamBuf : public std::streambuf
{
public:
    explicit LineStreamBuf(Log* log);
    ~LineStreamBuf() override;

    void emitPending(std::string& pending);

protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

private:
    std::string& pending();
    void emitCompleteLines(std::string& buffer);

    Log* m_log;
};

namespace {

// Registry of live buffers, so a thread that ends with an unfinished line can
// still deliver it without touching a destroyed buffer.
std::mutex g_registryMutex;
std::unordered_set<LineStreamBuf*>& registry()
{
    static std::unordered_set<LineStreamBuf*> live;
    return live;
}

// Set once this thread's pending text is gone (thread or process exit); the
// streams may still be flushed after that, and then write straight through.
thread_local bool t_pendingGone = false;

struct ThreadPending
{
    std::unordered_map<LineStreamBuf*, std::string> text;
    ~ThreadPending()
    {
        t_pendingGone = true;
        std::lock_guard<std::mutex> lock(g_registryMutex);
        for (auto& [buf, str] : text) {
            if (!str.empty() && registry().count(buf)) {
                // The thread ends mid-line: close the line, so the next writer starts its own.
                str.push_back('\n');
                buf->emitPending(str);
            }
        }
    }
};

thread_local ThreadPending t_pending;

Log* g_messageLog = nullptr;

} // namespace

LineStreamBuf::LineStreamBuf(Log* log)
    : m_log(log)
{
    std::lock_guard<std::mutex> lock(g_registryMutex);
    registry().insert(this);
}

LineStreamBuf::~LineStreamBuf()
{
    std::lock_guard<std::mutex> lock(g_registryMutex);
    registry().erase(this);
}

std::string& LineStreamBuf::pending()
{
    return t_pending.text[this];
}

void LineStreamBuf::emitPending(std::string& text)
{
    m_log->writeRaw(text.data(), static_cast<std::streamsize>(text.size()));
    text.clear();
}

void LineStreamBuf::emitCompleteLines(std::string& buffer)
{
    const auto end = buffer.rfind('\n');
    if (end == std::string::npos)
        return;
    m_log->writeRaw(buffer.data(), static_cast<std::streamsize>(end + 1));
    buffer.erase(0, end + 1);
}

LineStreamBuf::int_type LineStreamBuf::overflow(int_type ch)
{
    if (traits_type::eq_int_type(ch, traits_type::eof()))
        return traits_type::not_eof(ch);
    if (t_pendingGone) {
        const char c = traits_type::to_char_type(ch);
        m_log->writeRaw(&c, 1);
        return ch;
    }
    std::string& buffer = pending();
    buffer.push_back(traits_type::to_char_type(ch));
    if (ch == '\n')
        emitCompleteLines(buffer);
    return ch;
}

std::streamsize LineStreamBuf::xsputn(const char* s, std::streamsize n)
{
    if (t_pendingGone) {
        m_log->writeRaw(s, n);
        return n;
    }
    std::string& buffer = pending();
    buffer.append(s, static_cast<size_t>(n));
    emitCompleteLines(buffer);
    return n;
}

// A flush hands over complete lines only: std::cerr flushes after every
// insertion, and an early partial line would let other threads cut into it.
// The rest follows with its line end, or when the thread or the log ends.
int LineStreamBuf::sync()
{
    if (t_pendingGone)
        return 0;
    emitCompleteLines(pending());
    return 0;
}

Log::Log(const QString& path, QObject* parent)
    : QObject(parent)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_file.open(path.toUtf8().toStdString(), std::ios::out | std::ios::trunc);
    const QString banner = QStringLiteral("%1 Starting %2 %3 on %4 build from %5")
                               .arg(QDateTime::currentDateTime().toString(QStringLiteral("dd.MM.yy hh:mm:ss")),
                                    QString::fromLatin1(ProgramName), QString::fromLatin1(ProgramVersion),
                                    QSysInfo::prettyProductName(), QString::fromLatin1(BuildRevision));
    m_file << banner.toUtf8().constData() << '\n';
    m_file.flush();
}

Log::~Log()
{
    for (LineStreamBuf* buf : {m_coutBuf.get(), m_cerrBuf.get()}) {
        if (buf && !t_pendingGone) {
            auto it = t_pending.text.find(buf);
            if (it != t_pending.text.end() && !it->second.empty())
                buf->emitPending(it->second);
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_coutBuf) {
            std::cout.flush();
            std::cout.rdbuf(m_prevCout);
        }
        if (m_cerrBuf) {
            std::cerr.flush();
            std::cerr.rdbuf(m_prevCerr);
        }
        if (g_messageLog == this) {
            qInstallMessageHandler(nullptr);
            g_messageLog = nullptr;
        }
    }
    m_coutBuf.reset();
    m_cerrBuf.reset();
    m_file.close();
}

void Log::write(const QString& message)
{
    const QString line = QStringLiteral("%1 %2").arg(QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz")),
                                                      message);
    const QByteArray bytes = line.toUtf8();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_file.write(bytes.constData(), bytes.size());
    m_file.put('\n');
    m_file.flush();
}

void Log::writeRaw(const char* data, std::streamsize size)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_file.write(data, size);
    m_file.flush();
}

void Log::setAsQtMessageHandler()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    g_messageLog = this;
    qInstallMessageHandler(qtMessageHandlerHelper);
}

void Log::setAsCoutMessageHandler()
{
    auto buf = std::make_unique<LineStreamBuf>(this); // registers itself; not under our lock
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_coutBuf)
        return;
    m_coutBuf = std::move(buf);
    m_prevCout = std::cout.rdbuf(m_coutBuf.get());
    std::cout.clear();
}

void Log::setAsCerrMessageHandler()
{
    auto buf = std::make_unique<LineStreamBuf>(this); // registers itself; not under our lock
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_cerrBuf)
        return;
    m_cerrBuf = std::move(buf);
    m_prevCerr = std::cerr.rdbuf(m_cerrBuf.get());
    std::cerr.clear();
}

void qtMessageHandlerHelper(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (Log* log = g_messageLog)
        log->write(qFormatLogMessage(type, context, message));
}
