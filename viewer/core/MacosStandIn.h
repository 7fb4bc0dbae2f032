#pragma once

#include <string>

class QDialog;

// Linux stand-ins for the macOS AppKit and Core Foundation helpers.
namespace macos {

// The macOS system menu items have no Linux counterpart: nothing to remove.
void removeMacosSpecificMenuItems();

// Centres the open colour dialog (Qt's own; there is no shared system panel
// here) on the primary screen; nothing happens when none is shown.
void adjustColorPickerPosition();

// Gives the dialog a title bar with a close button, and lets it be resized
// only when `resizable` is true.
void fixModalDialogClose(QDialog* dialog, bool resizable);

// The icon file of an application: for an application bundle folder the file
// named by "CFBundleIconFile" in its Contents/Info.plist (as written, under
// Contents/Resources/); for a ".desktop" file its "Icon" when that is an
// absolute path. Empty when there is none.
std::string getAppIcon(const std::string& bundlePath);

// Whether the path lies on a network file system (NFS, SMB/CIFS, SSHFS, ...);
// false when that cannot be told.
bool isNetworkPath(const std::string& path);

} // namespace macos
