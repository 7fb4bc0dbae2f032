/*
 * Static helpers behind the Open With feature: icons come from the macos layer, launching goes to
 * openwith::open, and the others return fixed answers or test plain text.
 */
#include "ui/OSTools.h"

#include <QDebug>

#include "core/MacosStandIn.h"
#include "ui/OpenWithStandIn.h"

QIcon OSTools::getExeIcon(const QString& path)
{
    const std::string icon = macos::getAppIcon(path.toLocal8Bit().toStdString());
    if (icon.empty())
        return QIcon();
    const QString file = QString::fromLocal8Bit(icon.c_str());
    qDebug() << file;
    return QIcon(file);
}

bool OSTools::OpenWith(const CConfig::OpenWithApp& entry, const QString& filePath)
{
    // Logs the command line of the platform tool; the launch below is made by openwith::open.
    qDebug() << "/usr/bin/open" << QStringList{QStringLiteral("-a"), entry.command, filePath};
    return openwith::open(entry.command, filePath);
}

QString OSTools::getExeArguments(const QString& /*executable*/)
{
    return QStringLiteral("\"%{FilePath}\"");
}

QString OSTools::findSimplify3D()
{
    return QString();
}

bool OSTools::isNetworkPath(const QString& path)
{
    return path.contains(QLatin1String("://"));
}
