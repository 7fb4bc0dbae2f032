#pragma once

#include <QSettings>

namespace qiv {

// Whether every value of a settings file decodes. Qt decodes "@Variant(...)"
// values by the sizes they declare, so a damaged file can ask for a container
// of 2^30 elements and the allocation failure then ends the process from
// inside QSettings (also from its destructor, when it writes). Reading all
// keys once under a handler parses the whole file, and Qt keeps the parsed
// file for the other readers while it is unchanged. A file that does not
// decode is reported once per call and must be neither read nor written.
bool settingsDecode(QSettings& settings);

} // namespace qiv
