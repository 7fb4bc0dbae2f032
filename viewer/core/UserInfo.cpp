/*
 * Shows message boxes and records how long they stay open. The standard_* functions go through
 * show(), which prints the text, stores the opening time in _tb, runs the box, and then reports
 * the seconds and the pressed button on standard output. Code with a box of its own can get the
 * same timing by calling measure_before() ahead of it and measure_after() once it closes. The
 * start time and the result are process-wide variables without a lock.
 */
#include "core/UserInfo.h"

#include <iostream>

// The clock is built on the first call and lives until the process ends; callers share this one
// instance and must not delete it.
proc_clock* GetProcClock()
{
    static proc_clock clock;
    return &clock;
}

// Holds the latest measurement only: measure_after() overwrites it and does not add up.
int g_seconds_in_popup = 0;

namespace userinfo {

proc_clock::duration _tb{};

namespace {

using BoxFunction = QMessageBox::StandardButton (*)(QWidget*, const QString&, const QString&,
                                                    QMessageBox::StandardButtons, QMessageBox::StandardButton);

// A box like the static ones, with its text in the given format.
QMessageBox::StandardButton formattedBox(QMessageBox::Icon icon, QWidget* parent, const QString& title,
                                         const QString& message, QMessageBox::StandardButtons buttons,
                                         Qt::TextFormat format)
{
    QMessageBox box(icon, title, message, buttons, parent);
    box.setTextFormat(format);
    // Follows the convention of Qt's static boxes, where -1 from exec() counts as Cancel, so
    // callers get the same kind of result on both routes.
    if (box.exec() == -1)
        return QMessageBox::Cancel;
    return box.standardButton(box.clickedButton());
}

// The static box functions take no text format, so they serve only AutoText, the format a message
// box uses by default; another format needs the box built by hand. `name` is used just for the
// printed line, and `icon` just for the hand-built box.
int show(const char* name, BoxFunction box, QMessageBox::Icon icon, QWidget* parent, const QString& message,
         const QString& title, QMessageBox::StandardButtons buttons, Qt::TextFormat format = Qt::AutoText)
{
    std::cout << "CALLED: userinfo::" << name << ", msg: " << message.toUtf8().constData()
              << ", title: " << title.toUtf8().constData() << std::endl;
    // Taken right before the box opens, since both routes block until it closes and
    // measure_after() counts from here.
    _tb = GetProcClock()->now();
    const QMessageBox::StandardButton result = format == Qt::AutoText
                                                   ? box(parent, title, message, buttons, QMessageBox::NoButton)
                                                   : formattedBox(icon, parent, title, message, buttons, format);
    measure_after();
    log_user_pressed(result);
    return result;
}

} // namespace

int standard_info(QWidget* parent, const QString& message, const QString& title, QMessageBox::StandardButtons buttons,
                  Qt::TextFormat format)
{
    return show("standard_info", &QMessageBox::information, QMessageBox::Information, parent, message, title, buttons,
                format);
}

int standard_error(QWidget* parent, const QString& message, const QString& title, QMessageBox::StandardButtons buttons,
                   Qt::TextFormat format)
{
    return show("standard_error", &QMessageBox::critical, QMessageBox::Critical, parent, message, title, buttons,
                format);
}

int standard_warn(QWidget* parent, const QString& message, const QString& title, QMessageBox::StandardButtons buttons,
                  Qt::TextFormat format)
{
    return show("standard_warn", &QMessageBox::warning, QMessageBox::Warning, parent, message, title, buttons, format);
}

int standard_question(QWidget* parent, const QString& message, const QString& title)
{
    // Passing the buttons explicitly selects the four-argument overload, which does the work.
    return standard_question(parent, message, title, QMessageBox::Yes | QMessageBox::No);
}

int standard_question(QWidget* parent, const QString& message, const QString& title,
                      QMessageBox::StandardButtons buttons)
{
    return show("standard_question", &QMessageBox::question, QMessageBox::Question, parent, message, title, buttons);
}

void measure_before()
{
    _tb = GetProcClock()->now();
}

void measure_after()
{
    const auto open = GetProcClock()->now() - _tb;
    // Whole seconds, rounded down: a box open for 2999 ms gives 2.
    g_seconds_in_popup = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(open).count());
    std::cout << "g_seconds_in_popup: " << g_seconds_in_popup << std::endl;
}

void log_user_pressed(QMessageBox::StandardButton button)
{
    std::cout << "User pressed: " << convert_hex_to_string(button) << std::endl;
}

// Matches single values only: a combination such as Yes with No, 0x14000, gives "Undefined
// button".
std::string convert_hex_to_string(QMessageBox::StandardButton button)
{
    switch (static_cast<int>(button)) {
    case 0: return "NoButton";
    case 0x100: return "Default";
    case 0x200: return "Escape";
    case 0x300: return "FlagMask";
    case 0x400: return "Ok";
    case 0x800: return "Save";
    case 0x1000: return "SaveAll";
    case 0x2000: return "Open";
    case 0x4000: return "Yes";
    case 0x8000: return "YesToAll";
    case 0x10000: return "No";
    case 0x20000: return "NoToAll";
    case 0x40000: return "Abort";
    case 0x80000: return "Retry";
    case 0x100000: return "Ignore";
    case 0x200000: return "Close";
    case 0x400000: return "Cancel";
    case 0x800000: return "Discard";
    case 0x1000000: return "Help";
    case 0x2000000: return "Apply";
    case 0x4000000: return "Reset";
    case 0x8000000: return "RestoreDefaults";
    // ButtonMask is the complement of FlagMask: ~0x300 is -769 as a signed int, which is why the
    // switch works on an int.
    case -769: return "ButtonMask";
    default: return "Undefined button";
    }
}

} // namespace userinfo
