#pragma once

// The process set-up the io benchmarks share: a temporary per-user data root,
// the application object, the core with its GL side on an off-screen context,
// and helpers to run the hub and to read memory figures.

#include <QString>

#include <functional>
#include <string>

namespace iobench {

// False (with a message) when the GL side cannot be set up.
bool setUp(int& argc, char** argv);
// A scratch folder that lives as long as the process.
QString scratch();

// Runs loadFile / saveFile through the core's hub and waits for finished;
// false when it did not start or finished(false).
bool load(const QString& path);
bool save(const QString& path);

// Resets the peak resident size of the process and reads it, in bytes.
void resetPeakMemory();
long long peakMemory();
long long currentMemory();

} // namespace iobench
