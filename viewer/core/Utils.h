#pragma once

#include <QDateTime>
#include <QString>

#include <string>
#include <vector>

// Time stamps, always in the English locale (English day and month names,
// Latin digits) whatever the user's language.
QString get_timestamp(const QDateTime& dateTime, const QString& format);
QString get_timestamp(const QDateTime& dateTime); // "dd.MM.yyyy-hh:mm:ss.zzz"
QString get_timestamp(const QString& format);     // the current local time
QString get_timestamp();                          // now, "dd.MM.yyyy-hh:mm:ss.zzz"
QString get_timestamp_inverted();                 // now, "hh:mm:ss.zzz-dd.MM.yyyy"

// True only when a file (not a folder) exists at the path.
bool file_exists(const QString& path);

// Decimal digits grouped in threes with "." (1234567 -> "1.234.567", -1000 -> "-1.000").
QString get_separated_int(int value);

// path + "/" + fformat; when is_scan, the first "%" field of four characters
// (e.g. "%03d") is replaced by the scan number zero-padded to the field's width.
QString construct_scan_file_name(const QString& fformat, const QString& path, bool is_scan, int scan);

// Splits at each delimiter and reads every piece as a number ("" reads as 0);
// a trailing delimiter adds no piece. Locale-independent.
std::vector<float> split_string(const std::string& text, char delimiter);

// The maker's web site address (a deployment setting).
QString get_linkinfo();

// Free space of the root volume in whole GiB; 0 when unknown.
unsigned get_system_free_hd_space_GB();
int get_system_logical_processors_count();
// Processor frequency in MHz from /proc/cpuinfo; 0 when unknown.
int get_system_processors_frequency_MHz();

namespace utils_detail {
// The first "cpu MHz" figure of /proc/cpuinfo text, truncated; 0 when absent.
int cpuinfo_frequency_MHz(const QString& cpuinfo);
} // namespace utils_detail
