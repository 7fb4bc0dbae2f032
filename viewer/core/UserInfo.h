#pragma once

#include <QMessageBox>
#include <QString>

#include <string>

#include "core/ProcClock.h"

// Standard message boxes that leave a record of each call in the log: the
// message and title, the seconds the box was open and the button pressed.
// Main thread only. The message comes before the title in every call. A
// message that carries text from outside (a service's answer, a file) is shown
// with Qt::PlainText so that it can never be markup.
namespace userinfo {

int standard_info(QWidget* parent, const QString& message, const QString& title,
                  QMessageBox::StandardButtons buttons = QMessageBox::Ok, Qt::TextFormat format = Qt::AutoText);
int standard_error(QWidget* parent, const QString& message, const QString& title,
                   QMessageBox::StandardButtons buttons = QMessageBox::Ok, Qt::TextFormat format = Qt::AutoText);
int standard_warn(QWidget* parent, const QString& message, const QString& title,
                  QMessageBox::StandardButtons buttons = QMessageBox::Ok, Qt::TextFormat format = Qt::AutoText);
int standard_question(QWidget* parent, const QString& message, const QString& title);
int standard_question(QWidget* parent, const QString& message, const QString& title,
                      QMessageBox::StandardButtons buttons);

void measure_before();
void measure_after();
void log_user_pressed(QMessageBox::StandardButton button);
std::string convert_hex_to_string(QMessageBox::StandardButton button);

extern proc_clock::duration _tb;

} // namespace userinfo

extern int g_seconds_in_popup;
