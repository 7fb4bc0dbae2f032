/*
 * Fills a list of installed applications from a pool thread while the model stays usable on its
 * own thread. The constructor takes the platform's application folders and starts the walk; an
 * accepted entry becomes an item that travels through the queued newItem signal, so rows are
 * appended on the model's thread. The set of names already seen belongs to one scan and is passed
 * down by reference, so it needs no lock. Completer later reads the path stored with an item.
 */
#include "ui/ApplicationsModel.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QtConcurrent>

#include "ui/OSTools.h"
#include "ui/OpenWithStandIn.h"

namespace {

// The file name up to its first dot (a bundle "Slicer.Pro.app" is "Slicer").
QString baseName(const QString& fileName)
{
    return fileName.section(QLatin1Char('.'), 0, 0);
}

} // namespace

ApplicationsModel::ApplicationsModel(QObject* parent)
    : QStandardItemModel(parent)
{
    // Connected before the scan starts, so that an early item already has its receiver. The
    // connection is queued because the signal is emitted on a pool thread.
    connect(this, &ApplicationsModel::newItem, this, QOverload<QStandardItem*>::of(&QStandardItemModel::appendRow),
            Qt::QueuedConnection);
    const QStringList folders = QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation);
    m_future = QtConcurrent::run([this, folders] { scan(folders); });
}

ApplicationsModel::~ApplicationsModel()
{
    // The pool task holds a plain `this`, so the object must outlive it; the wait also means that
    // no further item can be posted after the next call.
    m_future.waitForFinished();
    // Items still on their way are taken in, so the model frees them.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

QVariant ApplicationsModel::data(const QModelIndex& index, int role) const
{
    if (role == Qt::ToolTipRole)
        return QStandardItemModel::data(index, Qt::UserRole);
    return QStandardItemModel::data(index, role);
}

void ApplicationsModel::scan(const QStringList& folders)
{
    QSet<QString> seen;
    for (const QString& folder : folders)
        processFolder(folder, seen);
}

void ApplicationsModel::found(const QString& name, const QString& path, QSet<QString>& seen)
{
    // A name that begins with a dot has an empty base name and is dropped here.
    if (name.isEmpty() || seen.contains(name))
        return;
    seen.insert(name);
    auto* item = new QStandardItem(name);
    const QString native = QDir::toNativeSeparators(path);
    item->setData(native, Qt::UserRole);
    item->setData(OSTools::getExeIcon(native), Qt::DecorationRole);
    emit newItem(item);
}

void ApplicationsModel::processFolder(const QString& folder, QSet<QString>& seen)
{
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::Files | QDir::Dirs | QDir::Drives | QDir::NoDotAndDotDot, QDir::Unsorted);
    // The order of the tests matters. An ".app" bundle is a folder, but is listed and not walked,
    // and a link to a folder ends in the link branch, so links cannot lead the recursion into a
    // circle. A shortcut "Editor.lnk" to "edit.exe" is listed as "Editor" with the path of the
    // program.
    for (const QFileInfo& entry : entries) {
        const QString fileName = entry.fileName();
        if (fileName.endsWith(QLatin1String(".app"))) {
            found(baseName(fileName), entry.absoluteFilePath(), seen);
        } else if (fileName.endsWith(QLatin1String(".desktop")) && entry.isFile()) {
            // The freedesktop form of an installed application.
            const openwith::DesktopEntry desktop = openwith::readDesktopEntry(entry.absoluteFilePath());
            if (openwith::isListedApplication(desktop))
                found(desktop.name.isEmpty() ? entry.completeBaseName() : desktop.name, entry.absoluteFilePath(),
                      seen);
        } else if (entry.isSymLink()) {
            const QFileInfo target(entry.symLinkTarget());
            if (!fileName.contains(QLatin1String("uninst"), Qt::CaseInsensitive) &&
                target.suffix().toLower() == QLatin1String("exe"))
                found(baseName(fileName), target.absoluteFilePath(), seen);
        } else if (entry.isDir()) {
            processFolder(entry.absoluteFilePath(), seen);
        }
    }
}

Completer::Completer(QObject* parent)
    : QCompleter(parent)
{
}

QString Completer::pathFromIndex(const QModelIndex& index) const
{
    if (!index.model())
        return QString();
    return index.data(Qt::UserRole).toString();
}
