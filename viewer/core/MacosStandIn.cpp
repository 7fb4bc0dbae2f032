// Linux stand-ins for the macOS AppKit and Core Foundation helpers.
#include "core/MacosStandIn.h"
#include "core/SettingsFile.h"

#include <QApplication>
#include <QColorDialog>
#include <QDialog>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <QStorageInfo>
#include <QXmlStreamReader>

namespace macos {

void removeMacosSpecificMenuItems() {}

void adjustColorPickerPosition()
{
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // This is the whole screen, including any space taken by panels, not just the available area.
    const QRect area = screen->geometry();
    const auto widgets = QApplication::topLevelWidgets();
    for (QWidget* widget : widgets) {
        auto* dialog = qobject_cast<QColorDialog*>(widget);
        if (!dialog || !dialog->isVisible())
            continue;
        const QSize size = dialog->frameGeometry().size();
        // move() places the window frame, which is why the size comes from frameGeometry(). On a
        // 1920 x 1080 screen at (0, 0), a 600 x 400 frame goes to (660, 340); area.x() and
        // area.y() matter when the primary screen does not start at the origin.
        dialog->move(area.x() + (area.width() - size.width()) / 2, area.y() + (area.height() - size.height()) / 2);
    }
}

void fixModalDialogClose(QDialog* dialog, bool resizable)
{
    if (!dialog)
        return;
    // Read before setWindowFlags() below, which hides the dialog and would lose the answer.
    const bool visible = dialog->isVisible();
    Qt::WindowFlags flags = dialog->windowFlags();
    // CustomizeWindowHint switches off the default title bar hints, so the ones listed here decide
    // what the title bar offers.
    flags |= Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
             Qt::WindowSystemMenuHint;
    flags &= ~Qt::FramelessWindowHint;
    if (resizable) {
        flags |= Qt::WindowMaximizeButtonHint;
        // Lifts the limits that an earlier call with `resizable` false left behind, since
        // setFixedSize() pins both minimum and maximum.
        dialog->setMinimumSize(0, 0);
        dialog->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    } else {
        flags &= ~(Qt::WindowMaximizeButtonHint | Qt::WindowMinimizeButtonHint);
        // A dialog not yet shown may not have its final size, so each dimension takes the larger
        // of hint and current size: a hint of 400 x 300 and a size of 640 x 200 give 640 x 300.
        const QSize size = visible ? dialog->size() : dialog->sizeHint().expandedTo(dialog->size());
        dialog->setFixedSize(size);
    }
    dialog->setSizeGripEnabled(resizable);
    dialog->setWindowFlags(flags);
    // Changing the flags hides a shown window.
    if (visible)
        dialog->show();
}

namespace {

// "CFBundleIconFile" of an XML property list; empty when absent.
QString plistIconFile(const QString& plistPath)
{
    QFile file(plistPath);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QXmlStreamReader xml(&file);
    bool nextIsIcon = false;
    while (!xml.atEnd() && !xml.hasError()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == QLatin1String("key")) {
            // readElementText() reads past the key's end tag, so the next start element is the
            // key's value. The key CFBundleIconFile followed by the string app.icns therefore
            // returns "app.icns".
            nextIsIcon = xml.readElementText() == QLatin1String("CFBundleIconFile");
        } else if (nextIsIcon) {
            if (xml.name() == QLatin1String("string"))
                return xml.readElementText();
            // The value was not a string; disarm the flag so that a later, unrelated string is not
            // taken for the icon.
            nextIsIcon = false;
        }
    }
    return QString();
}

} // namespace

std::string getAppIcon(const std::string& bundlePath)
{
    if (bundlePath.empty())
        return std::string();
    const QString path = QString::fromStdString(bundlePath);
    const QFileInfo info(path);

    if (info.isDir()) {
        const QString icon = plistIconFile(path + QStringLiteral("/Contents/Info.plist"));
        if (icon.isEmpty())
            return std::string();
        // The path is only put together here, with no check that the file exists; the ".desktop"
        // branch below does check.
        return (path + QStringLiteral("/Contents/Resources/") + icon).toStdString();
    }

    if (info.isFile() && path.endsWith(QLatin1String(".desktop"))) {
        QSettings entry(path, QSettings::IniFormat);
        // Has to come before any value is read, as a file that does not decode must not be touched
        // further.
        if (!qiv::settingsDecode(entry))
            return std::string();
        entry.beginGroup(QStringLiteral("Desktop Entry"));
        const QString icon = entry.value(QStringLiteral("Icon")).toString();
        // A bare theme name such as "text-editor" is not absolute, so it falls through to the
        // empty result.
        if (!icon.isEmpty() && QFileInfo(icon).isAbsolute() && QFileInfo(icon).isFile())
            return icon.toStdString();
    }
    return std::string();
}

bool isNetworkPath(const std::string& path)
{
    const QStorageInfo storage(QString::fromStdString(path));
    if (!storage.isValid())
        return false;
    const QByteArray type = storage.fileSystemType();
    static const char* const network[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "afs", "9p", "ceph",
                                          "glusterfs", "fuse.sshfs", "fuse.glusterfs", "fuse.cephfs", "davfs",
                                          "fuse.davfs2", "fuse.smbnetfs", "lustre", "gfs2", "ocfs2"};
    // Names must match in full, so "nfs4" needs its own entry beside "nfs", and FUSE mounts are
    // listed with their "fuse." prefix. A type not listed, such as "ext4", counts as local.
    for (const char* name : network) {
        if (type == name)
            return true;
    }
    return false;
}

} // namespace macos
