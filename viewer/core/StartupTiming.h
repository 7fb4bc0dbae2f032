#pragma once

#include <QString>

// Where start-up time goes: one debug-level log line per step,
// "start-up: <step> <ms since process start> ms (+<ms since the previous step> ms)".
// Steps marked before the log exists are kept and written once it does
// (flush()). Main thread only.
namespace StartupTiming {

// Starts the clock at the entry of main, counting the time the process spent
// before it (loading and linking), and forgets earlier marks.
void begin();

// Records a step that just ended; written at once when the log is up.
void mark(const QString& step);

// Writes the steps kept so far; every later mark is written directly.
void flush();

// Milliseconds from process start to now (the time before main included when
// the system tells it).
double sinceProcessStart();

// The lines written or kept so far, in order (for tests).
QStringList lines();

} // namespace StartupTiming
