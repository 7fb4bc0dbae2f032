#include "io/IoPlugin.h"

QString SFormat::getFilterString() const
{
    QStringList patterns;
    for (const QString& extension : extensions)
        patterns << QStringLiteral("*.") + extension;
    return QStringLiteral("%1 (%2)").arg(description, patterns.join(QLatin1Char(' ')));
}

CIoPlugin::CIoPlugin()
    : QObject(nullptr)
{
}

bool CIoPlugin::supports(const QString& path) const
{
    const QString lower = path.toLower();
    const QList<SFormat> list = formats();
    for (const SFormat& format : list) {
        for (const QString& extension : format.extensions) {
            if (lower.endsWith(extension, Qt::CaseSensitive))
                return true;
        }
    }
    return false;
}

bool CIoPlugin::cancel()
{
    return false;
}
