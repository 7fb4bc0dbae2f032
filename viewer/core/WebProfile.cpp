/*
 * Sets one folder as both storage and cache of the default web profile and returns that profile.
 */
#include "core/WebProfile.h"

#include <QStandardPaths>
#include <QString>

#ifdef QT_WEBENGINEWIDGETS_LIB
#include <QWebEngineProfile>
#endif

QWebEngineProfile* qivWebProfile()
{
#ifdef QT_WEBENGINEWIDGETS_LIB
    // The static initializer runs once, so both paths are set before any caller gets the pointer.
    static QWebEngineProfile* const profile = [] {
        const QString web = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                            QStringLiteral("/Mardoxa/QIV/viewer/web/");
        QWebEngineProfile* p = QWebEngineProfile::defaultProfile();
        p->setPersistentStoragePath(web);
        p->setCachePath(web);
        return p;
    }();
    return profile;
#else
    return nullptr;
#endif
}
