/*
 * Holds the shared parts of the format plug-ins: the dialog filter text, the default match of a
 * path by its ending, and the wording of exceptions.
 */
#include "io/IoPlugin.h"

#include <new>
#include <stdexcept>

QString SFormat::getFilterString() const
{
    QStringList patterns;
    for (const QString& extension : extensions)
        patterns << QStringLiteral("*.") + extension;
    // Extensions "obj" and "mtl" with description "Mesh" give "Mesh (*.obj *.mtl)".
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
            // Only the path is lowered, so an extension containing capitals would never match.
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

QString exceptionText(std::exception_ptr e)
{
    try {
        std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception and must be caught first to get its own text.
        return QStringLiteral("not enough memory");
    } catch (const std::exception& ex) {
        return QString::fromUtf8(ex.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}
