#include "core/StartupTiming.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QStringList>

#include <ctime>

#include <unistd.h>

namespace {

struct State
{
    QElapsedTimer clock;
    double beforeMain = 0;   // ms from process start to begin()
    double previous = 0;     // ms of the previous mark
    bool flushed = false;
    QStringList kept;        // lines not yet written
    QStringList all;
};

State& state()
{
    static State s;
    return s;
}

// The process start from /proc (in clock ticks since boot) against the boot
// clock now; 0 when either is unavailable.
double msBeforeMain()
{
    QFile stat(QStringLiteral("/proc/self/stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    // The command name may hold blanks and parentheses: fields count from the last ')'.
    const int close = text.lastIndexOf(')');
    if (close < 0)
        return 0;
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    // starttime is field 22 of the line, the 20th after the name.
    if (fields.size() < 20)
        return 0;
    bool ok = false;
    const qulonglong ticks = fields.at(19).toULongLong(&ok);
    const long hz = sysconf(_SC_CLK_TCK);
    timespec now{};
    if (!ok || hz <= 0 || clock_gettime(CLOCK_BOOTTIME, &now) != 0)
        return 0;
    const double ms = (double(now.tv_sec) + double(now.tv_nsec) * 1e-9 - double(ticks) / double(hz)) * 1000.0;
    return ms > 0 ? ms : 0;
}

void write(const QString& line)
{
    qDebug().noquote() << line;
}

} // namespace

namespace StartupTiming {

void begin()
{
    State& s = state();
    s.beforeMain = msBeforeMain();
    s.clock.start();
    s.previous = 0;
    s.flushed = false;
    s.kept.clear();
    s.all.clear();
    mark(QStringLiteral("process start to main"));
}

double sinceProcessStart()
{
    const State& s = state();
    if (!s.clock.isValid())
        return 0;
    return s.beforeMain + double(s.clock.nsecsElapsed()) / 1e6;
}

void mark(const QString& step)
{
    State& s = state();
    const double now = sinceProcessStart();
    const QString line = QStringLiteral("start-up: %1 %2 ms (+%3 ms)")
                             .arg(step)
                             .arg(now, 0, 'f', 1)
                             .arg(now - s.previous, 0, 'f', 1);
    s.previous = now;
    s.all.append(line);
    if (s.flushed)
        write(line);
    else
        s.kept.append(line);
}

void flush()
{
    State& s = state();
    for (const QString& line : std::as_const(s.kept))
        write(line);
    s.kept.clear();
    s.flushed = true;
}

QStringList lines()
{
    return state().all;
}

} // namespace StartupTiming
