#pragma once

#include <QIcon>
#include <QString>

#include "core/Config.h"

// Platform helpers of the Open With feature. Stateless; main thread, except
// getExeIcon, which the application scan also calls on its pool thread.
class OSTools
{
public:
    // The icon of an application bundle or desktop entry; empty for a bare
    // application name or a path without an icon.
    static QIcon getExeIcon(const QString& path);
    // Starts the entry's application on `filePath`, detached, with the path as
    // one whole argument (no shell, no splitting, no placeholder expansion).
    // Whether the process could be started.
    static bool OpenWith(const CConfig::OpenWithApp& entry, const QString& filePath);
    // The default arguments of every executable: "%{FilePath}" in double quotes.
    static QString getExeArguments(const QString& executable);
    // No lookup is made: always empty.
    static QString findSimplify3D();
    // Whether the path holds "://" (a URL rather than a file path).
    static bool isNetworkPath(const QString& path);
};
