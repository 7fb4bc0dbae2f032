// Linux stand-in for "/usr/bin/open -a": desktop entries and direct exec.
#include "ui/OpenWithStandIn.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTextStream>

namespace openwith {

namespace {

// Decodes the value escapes of the entry format: \s \n \t \r \\.
QString unescapeValue(const QString& raw)
{
    QString out;
    out.reserve(raw.size());
    for (int i = 0; i < raw.size(); ++i) {
        const QChar c = raw.at(i);
        // A backslash at the very end has nothing to escape and is kept as an ordinary character.
        if (c != QLatin1Char('\\') || i + 1 == raw.size()) {
            out += c;
            continue;
        }
        const QChar n = raw.at(++i);
        switch (n.unicode()) {
        case 's': out += QLatin1Char(' '); break;
        case 'n': out += QLatin1Char('\n'); break;
        case 't': out += QLatin1Char('\t'); break;
        case 'r': out += QLatin1Char('\r'); break;
        case '\\': out += QLatin1Char('\\'); break;
        default:
            // Unknown escapes keep their backslash, so \" in an Exec value reaches splitExec
            // unchanged and is decoded there by the quoting rules.
            out += QLatin1Char('\\');
            out += n;
        }
    }
    return out;
}

bool isTrue(const QString& value)
{
    // Case-sensitive: "True" or "1" counts as false.
    return value.trimmed() == QLatin1String("true");
}

// Splits by the Exec quoting rules: blanks separate arguments, double quotes
// group, and inside quotes a backslash escapes " ` $ and \ .
bool splitExec(const QString& exec, QStringList& args)
{
    args.clear();
    QString current;
    // Tracked apart from `current`, because a quoted "" is an argument although its text is empty.
    bool inArgument = false;
    bool quoted = false;
    for (int i = 0; i < exec.size(); ++i) {
        const QChar c = exec.at(i);
        if (quoted) {
            if (c == QLatin1Char('"')) {
                // The closing quote does not end the argument, only a blank or the end of the text
                // does: a"b c"d becomes the single argument ab cd.
                quoted = false;
            } else if (c == QLatin1Char('\\') && i + 1 < exec.size() &&
                       QStringLiteral("\"`$\\").contains(exec.at(i + 1))) {
                current += exec.at(++i);
            } else {
                current += c;
            }
        } else if (c == QLatin1Char('"')) {
            quoted = true;
            inArgument = true;
        } else if (c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n')) {
            if (inArgument)
                args << current;
            current.clear();
            inArgument = false;
        } else {
            current += c;
            inArgument = true;
        }
    }
    // An unclosed quote rejects the whole value; `args` may already hold the arguments before it,
    // so callers must not use it after false.
    if (quoted)
        return false;
    if (inArgument)
        args << current;
    return !args.isEmpty();
}

QStringList applicationFolders()
{
    // Qt lists the user's own folder before the system ones, so findDesktopEntry prefers a user's
    // entry over a system entry of the same name.
    return QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation);
}

// An entry of the application folders whose file base name or display name
// equals `name` (case-insensitive); empty when there is none.
QString findDesktopEntry(const QString& name)
{
    const QStringList folders = applicationFolders();
    // First pass: the exact file name, which avoids reading every entry. Only `valid` is required
    // here, so an entry marked NoDisplay can still be started by its file name.
    for (const QString& folder : folders) {
        const QString direct = folder + QLatin1Char('/') + name + QStringLiteral(".desktop");
        if (QFileInfo(direct).isFile() && readDesktopEntry(direct).valid)
            return direct;
    }
    for (const QString& folder : folders) {
        const QFileInfoList files =
            QDir(folder).entryInfoList({QStringLiteral("*.desktop")}, QDir::Files, QDir::Name);
        // Second pass: files are read in name order within a folder, so the first match is
        // predictable, and only listed applications count.
        for (const QFileInfo& file : files) {
            const DesktopEntry entry = readDesktopEntry(file.filePath());
            if (!isListedApplication(entry))
                continue;
            // completeBaseName cuts only the last suffix: org.kde.gwenview.desktop is compared as
            // org.kde.gwenview, where baseName would give just org.
            if (file.completeBaseName().compare(name, Qt::CaseInsensitive) == 0 ||
                entry.name.compare(name, Qt::CaseInsensitive) == 0)
                return file.filePath();
        }
    }
    return QString();
}

bool resolveEntry(const QString& entryPath, const QString& file, QString& program, QStringList& arguments)
{
    const DesktopEntry entry = readDesktopEntry(entryPath);
    // A missing Type is accepted for launching, while isListedApplication insists on
    // "Application".
    if (!entry.valid || (!entry.type.isEmpty() && entry.type != QLatin1String("Application")))
        return false;
    QStringList argv;
    if (!expandExec(entry, entryPath, file, argv))
        return false;
    // takeFirst needs a non-empty list; expandExec returns true only with a non-empty program in
    // front.
    program = argv.takeFirst();
    // A program that is not an absolute path is searched on PATH; when it is not found, `program`
    // becomes empty and the result is false.
    if (!QFileInfo(program).isAbsolute())
        program = QStandardPaths::findExecutable(program);
    arguments = argv;
    return !program.isEmpty();
}

} // namespace

DesktopEntry readDesktopEntry(const QString& path)
{
    DesktopEntry entry;
    QFile file(path);
    // An unreadable file returns the default entry, whose `valid` is still false.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return entry;
    QTextStream in(&file);
    // Without this QTextStream decodes with the locale's codec and could garble non-ASCII names
    // and paths.
    in.setCodec("UTF-8");
    bool inGroup = false;
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            if (inGroup)
                break; // only the first "[Desktop Entry]" group counts
            inGroup = line == QLatin1String("[Desktop Entry]");
            entry.valid = entry.valid || inGroup;
            continue;
        }
        // Keys of groups before "[Desktop Entry]" are skipped; those after it are never reached
        // because the next header ends the loop.
        if (!inGroup)
            continue;
        const int eq = line.indexOf(QLatin1Char('='));
        // Skips lines without "=" and lines with nothing before it.
        if (eq <= 0)
            continue;
        const QString key = line.left(eq).trimmed();
        // Only the first "=" separates, so Exec=env A=1 app keeps the value "env A=1 app".
        // Localised keys such as Name[de] match none of the names below, and a repeated key
        // overwrites the earlier value.
        const QString value = unescapeValue(line.mid(eq + 1).trimmed());
        if (key == QLatin1String("Type"))
            entry.type = value;
        else if (key == QLatin1String("Name"))
            entry.name = value;
        else if (key == QLatin1String("Exec"))
            entry.exec = value;
        else if (key == QLatin1String("Icon"))
            entry.icon = value;
        else if (key == QLatin1String("NoDisplay"))
            entry.noDisplay = isTrue(value);
        else if (key == QLatin1String("Hidden"))
            entry.hidden = isTrue(value);
    }
    return entry;
}

bool isListedApplication(const DesktopEntry& entry)
{
    return entry.valid && entry.type == QLatin1String("Application") && !entry.exec.isEmpty() && !entry.noDisplay &&
           !entry.hidden;
}

bool expandExec(const DesktopEntry& entry, const QString& entryPath, const QString& file, QStringList& argv)
{
    // Splitting comes before expansion, so blanks or quotes in the file path cannot create extra
    // arguments: with /tmp/a b.stl, viewer --open=%f gives the two arguments viewer and
    // --open=/tmp/a b.stl.
    QStringList split;
    if (!splitExec(entry.exec, split))
        return false;
    argv.clear();
    bool fileUsed = false;
    for (const QString& arg : qAsConst(split)) {
        // %i expands to two arguments, so it is handled only when it stands alone; inside a longer
        // argument it falls to the default case and vanishes.
        if (arg == QLatin1String("%i")) {
            if (!entry.icon.isEmpty())
                argv << QStringLiteral("--icon") << entry.icon;
            continue;
        }
        QString out;
        bool onlyCodes = true; // the argument held field codes and nothing else
        bool expandedSomething = false;
        for (int i = 0; i < arg.size(); ++i) {
            const QChar c = arg.at(i);
            // A percent sign at the end of the argument has no code after it and is copied
            // literally.
            if (c != QLatin1Char('%') || i + 1 == arg.size()) {
                out += c;
                onlyCodes = false;
                continue;
            }
            switch (arg.at(++i).unicode()) {
            case 'f': case 'F': case 'u': case 'U':
                out += file;
                fileUsed = true;
                expandedSomething = true;
                break;
            case 'c': out += entry.name; expandedSomething = true; break;
            case 'k': out += entryPath; expandedSomething = true; break;
            case '%': out += QLatin1Char('%'); onlyCodes = false; break;
            default: break; // deprecated (%d %D %n %N %v %m) and unknown codes vanish
            }
        }
        // A lone code that expanded to nothing leaves no empty argument behind.
        if (onlyCodes && (!expandedSomething || out.isEmpty()) && !argv.isEmpty())
            continue;
        argv << out;
    }
    // An empty first argument was kept above to be caught here: "%d app" fails instead of silently
    // running app as the program.
    if (argv.isEmpty() || argv.first().isEmpty())
        return false;
    if (!fileUsed)
        argv << file;
    return true;
}

bool resolve(const QString& application, const QString& file, QString& program, QStringList& arguments)
{
    program.clear();
    arguments.clear();
    if (application.isEmpty())
        return false;
    const QFileInfo info(application);
    // Tested before the executable check, since a desktop entry is a description to be read and
    // not a program to run.
    if (application.endsWith(QLatin1String(".desktop")) && info.isFile())
        return resolveEntry(application, file, program, arguments);
    // A slash makes it a path, and the answer is final: a missing or non-executable file does not
    // fall back to a search by name.
    if (application.contains(QLatin1Char('/'))) {
        if (info.isFile() && info.isExecutable()) {
            program = info.absoluteFilePath();
            arguments << file;
            return true;
        }
        return false;
    }
    QString found = QStandardPaths::findExecutable(application);
    // Program files are usually lower case, so "MeshLab" is tried again as "meshlab".
    if (found.isEmpty())
        found = QStandardPaths::findExecutable(application.toLower());
    if (!found.isEmpty()) {
        program = found;
        arguments << file;
        return true;
    }
    // Comes last because matching a display name may mean reading every entry of the application
    // folders.
    const QString entry = findDesktopEntry(application);
    return !entry.isEmpty() && resolveEntry(entry, file, program, arguments);
}

bool open(const QString& application, const QString& file)
{
    QString program;
    QStringList arguments;
    if (!resolve(application, file, program, arguments)) {
        qDebug() << "open -a: cannot find the application" << application;
        return false;
    }
    qDebug() << "open -a:" << program << arguments;
    // True means only that the process was started; being detached, it outlives the viewer and its
    // exit code is not seen.
    return QProcess::startDetached(program, arguments);
}

} // namespace openwith
