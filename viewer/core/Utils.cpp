/*
 * Helpers for time stamps, file names, number text and facts about the machine. The shorter
 * get_timestamp overloads and get_timestamp_inverted all end in the two-argument one, which
 * formats through one shared English locale. The disk and frequency queries turn an answer they
 * cannot use into 0 instead of reporting an error, so callers have to treat 0 as unknown.
 */
#include "core/Utils.h"

#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QStorageInfo>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>

#include "core/CommonConfig.h"

namespace {

const QLocale& englishLocale()
{
    static const QLocale locale(QLocale::English, QLocale::AnyCountry);
    return locale;
}

// Lets the log lines below stream a QString as UTF-8. The temporary byte array lives until the
// statement ends, so the pointer stays valid while it is written.
std::ostream& operator<<(std::ostream& os, const QString& s)
{
    return os << s.toUtf8().constData();
}

const QString kDefaultFormat = QStringLiteral("dd.MM.yyyy-hh:mm:ss.zzz");

} // namespace

QString get_timestamp(const QDateTime& dateTime, const QString& format)
{
    return englishLocale().toString(dateTime, format);
}

QString get_timestamp(const QDateTime& dateTime)
{
    return get_timestamp(dateTime, kDefaultFormat);
}

QString get_timestamp(const QString& format)
{
    return get_timestamp(QDateTime::currentDateTime(), format);
}

QString get_timestamp()
{
    return get_timestamp(QDateTime::currentDateTime(), kDefaultFormat);
}

QString get_timestamp_inverted()
{
    return get_timestamp(QDateTime::currentDateTime(), QStringLiteral("hh:mm:ss.zzz-dd.MM.yyyy"));
}

bool file_exists(const QString& path)
{
    // Links are followed: one that points to a file counts as a file, a broken one as missing.
    const QFileInfo info(path);
    return info.exists() && info.isFile();
}

QString get_separated_int(int value)
{
    // Through 64 bits so that the smallest int has a magnitude too.
    const std::int64_t v = value;
    // The digits come from the magnitude and the sign is added at the return, so a minus never
    // counts as a place in the grouping.
    const QString digits = QString::number(v < 0 ? -v : v);
    QString out;
    const int n = digits.size();
    for (int i = 0; i < n; ++i) {
        // A dot goes in when the number of digits still to come is a multiple of three. For
        // 1234567 (n = 7) that is at i = 1 and i = 4; i > 0 keeps 123456 from starting with a dot.
        if (i > 0 && (n - i) % 3 == 0)
            out += QLatin1Char('.');
        out += digits[i];
    }
    return v < 0 ? QLatin1Char('-') + out : out;
}

QString construct_scan_file_name(const QString& fformat, const QString& path, bool is_scan, int scan)
{
    std::cout << "construct file name, fformat: " << fformat << '\n'
              << "construct file name, path: " << path << '\n'
              << "construct file name, is_scan: " << int(is_scan) << '\n'
              << "construct file name, scan: " << scan << std::endl;

    QString name = fformat;
    if (is_scan) {
        const int at = name.indexOf(QLatin1Char('%'));
        // All four characters of the field must be there, otherwise the name stays as it is. With
        // "scan_%03d.png" and scan 7, at is 5, the width digit is name[7] = '3' and the result is
        // "scan_007.png". The width is a minimum: scan 1234 keeps all its digits.
        if (at >= 0 && at + 3 < name.size()) {
            const QChar widthChar = name[at + 2];
            const int width = widthChar.isDigit() ? widthChar.digitValue() : 0;
            name.replace(at, 4, QStringLiteral("%1").arg(scan, width, 10, QLatin1Char('0')));
        }
    }
    const QString result = path + QLatin1Char('/') + name;
    std::cout << "construct file name: " << result << ", [" << name << "]" << std::endl;
    return result;
}

std::vector<float> split_string(const std::string& text, char delimiter)
{
    std::vector<float> out;
    std::istringstream in(text);
    std::string piece;
    // Empty pieces between delimiters count: "1,,2" gives 1, 0, 2. An empty text gives an empty
    // vector.
    while (std::getline(in, piece, delimiter)) {
        // What atof accepts at the front (blanks, a plus sign), read without the C locale.
        const char* first = piece.data();
        const char* last = first + piece.size();
        while (first < last && (*first == ' ' || (*first >= '\t' && *first <= '\r')))
            ++first;
        if (first < last && *first == '+')
            ++first;
        double value = 0.0;
        // Reading stops at the first character that does not fit, so "3.5abc" gives 3.5. No number
        // at all, or one out of range, gives 0.
        if (std::from_chars(first, last, value).ec != std::errc())
            value = 0.0;
        out.push_back(static_cast<float>(value));
    }
    return out;
}

QString get_linkinfo()
{
    return GetCommonConfig()->link_info;
}

unsigned get_system_free_hd_space_GB()
{
    QStorageInfo storage = QStorageInfo::root();
    storage.refresh();
    const qint64 available = storage.bytesAvailable();
    std::cout << "\thd: available bytes " << available << '\n'
              << "\thd: name" << storage.name() << '\n'
              << "\thd: display name " << storage.displayName() << '\n'
              << "\thd: filesystem type " << storage.fileSystemType().constData() << '\n'
              << "\thd: size " << (storage.bytesTotal() >> 30) << " GB" << std::endl;
    // QStorageInfo reports -1 for a volume it cannot query; without this test the cast below would
    // turn that into a huge size.
    if (available <= 0)
        return 0;
    // The shift drops the fraction: 1.9 GiB gives 1, and anything under 1 GiB gives 0.
    return static_cast<unsigned>(available >> 30);
}

int get_system_logical_processors_count()
{
    // The standard library may return 0 here when the count cannot be determined.
    return static_cast<int>(std::thread::hardware_concurrency());
}

int utils_detail::cpuinfo_frequency_MHz(const QString& cpuinfo)
{
    // MultilineOption lets ^ and $ match at each line of the text. The fraction lies outside the
    // captured group, so "cpu MHz : 2399.998" gives 2399.
    static const QRegularExpression line(QStringLiteral("^cpu MHz\\s*:\\s*([0-9]+)(?:\\.[0-9]*)?\\s*$"),
                                         QRegularExpression::MultilineOption);
    const QRegularExpressionMatch m = line.match(cpuinfo);
    if (!m.hasMatch())
        return 0;
    bool ok = false;
    const int mhz = m.captured(1).toInt(&ok, 10);
    // ok is false when the digits do not fit an int.
    return ok ? mhz : 0;
}

int get_system_processors_frequency_MHz()
{
    QFile file(QStringLiteral("/proc/cpuinfo"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return 0;
    return utils_detail::cpuinfo_frequency_MHz(QString::fromLatin1(file.readAll()));
}
