/*
 * Turns a standard exception thrown while parsing a settings file, such as std::bad_alloc, into a
 * logged warning and a false result.
 */
#include "core/SettingsFile.h"

#include <QDebug>

#include <exception>

namespace qiv {

bool settingsDecode(QSettings& settings)
{
    try {
        (void)settings.allKeys();
        return true;
    } catch (const std::exception&) {
        qWarning().noquote() << "settings file" << settings.fileName()
                             << "holds a value that does not decode; it is ignored and left unchanged";
        return false;
    }
}

} // namespace qiv
