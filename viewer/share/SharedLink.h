#pragma once

#include <QString>

// The one rule for the stored links to published models. They come from the
// hosting services and from imported collection files, so they are opened in
// the system browser, or shown as clickable links, only when they are web
// addresses (http or https with a host, without user info, white space,
// control or bidirectional-format characters); anything else is shown as text
// and never opened, with a log line. Main thread (opening goes through
// QDesktopServices); the checks themselves may run on any thread.
namespace SharedLink {

// True for an http or https address with a host and nothing that could make
// it read as another address (user info, white space, control or
// bidirectional-format characters).
bool isWebAddress(const QString& url);

// Opens a web address in the system browser and returns true; any other
// text is logged and not opened (false).
bool open(const QString& url);

// Rich text for a stored link: an anchor to the address with the given text
// (light blue) when it is a web address, else the text alone, escaped (logged).
QString html(const QString& url, const QString& text);

// The value an imported link is stored as: the link itself when it is empty or
// a web address, else an empty text (logged).
QString imported(const QString& url);

} // namespace SharedLink
