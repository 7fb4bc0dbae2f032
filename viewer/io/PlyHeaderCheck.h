#pragma once

#include <QString>

// Reads the header of a PLY file and tells whether the body can hold what the
// header declares. Binary files: the element counts times the smallest record
// the properties allow must fit in the bytes after the header; a header that
// claims billions of records would otherwise make the reader allocate for
// them before it notices the file is short. ASCII files: besides that bound,
// the body must hold a line for every declared record (one record per line,
// as writers put them) and the last record whole (one value per property, a
// list's count followed by that many values): a text file cut anywhere
// before its last value is refused, since the reader would take it as a
// smaller model without a word. Values are only counted, not parsed; a file
// whose last line has no line end is accepted when its values are all there.
// False only when the header was understood and the file holds too little;
// any other file (not PLY, unreadable, unknown types) passes, for the reader
// to judge. Any thread; safe for untrusted files.
bool plyCountsFitFile(const QString& path);
