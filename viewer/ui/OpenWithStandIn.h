#pragma once

#include <QString>
#include <QStringList>

// Linux stand-in for the platform's document-opening tool ("/usr/bin/open -a
// <application> <file>"): the application is resolved here and started
// directly with an argument list, never through a shell, and the file always
// travels as one whole argument.
namespace openwith {

// The "[Desktop Entry]" group of a freedesktop ".desktop" file, as far as
// launching and listing need it (unlocalised keys, value escapes decoded).
struct DesktopEntry
{
    bool valid = false; // the file could be read and has the group
    QString type;
    QString name;
    QString exec;
    QString icon;
    bool noDisplay = false;
    bool hidden = false;
};

DesktopEntry readDesktopEntry(const QString& path);

// Whether the entry names an application that should be offered to the user.
bool isListedApplication(const DesktopEntry& entry);

// Splits an Exec value into arguments by the entry's quoting rules and
// expands its field codes: %f %F %u %U become `file` (appended as the last
// argument when the value has none of them), %c the name, %k the entry's
// path, %i "--icon <icon>", %% a percent sign; deprecated and unknown codes
// vanish. False for an empty value or unbalanced quotes.
bool expandExec(const DesktopEntry& entry, const QString& entryPath, const QString& file, QStringList& argv);

// The program and arguments that open `file` with `application`: a
// ".desktop" file (its Exec), an executable file, or a bare name (a program
// on PATH, else an entry of the XDG application folders by file or display
// name). False when nothing can be started.
bool resolve(const QString& application, const QString& file, QString& program, QStringList& arguments);

// Resolves and starts the program detached; false when it cannot be resolved
// or started.
bool open(const QString& application, const QString& file);

} // namespace openwith
