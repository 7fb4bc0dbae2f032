#pragma once

#include <QString>

// Reads the header of a PLY file and tells whether the body can hold what the
// header declares: the element counts times the smallest record the
// properties allow. A header that claims billions of records would otherwise
// make the reader allocate for them before it notices the file is short.
// False only when the header was understood and the file is too small; any
// other file (not PLY, unreadable, unknown types) passes, for the reader to
// judge. Any thread; safe for untrusted files.
bool plyCountsFitFile(const QString& path);
