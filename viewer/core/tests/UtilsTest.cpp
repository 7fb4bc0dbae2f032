// Utility functions: English time stamps, file test, digit grouping, scan file
// names, number lists, and system figures checked against the system's own.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>

#include <clocale>
#include <cmath>
#include <fstream>
#include <limits>
#include <string>

#include <sys/statvfs.h>
#include <sys/sysinfo.h>

#include "core/Utils.h"
#include "testing/TempHome.h"

// Checks the utility functions against fixed tables where the result is known, and against Qt,
// /proc/cpuinfo or system calls where it depends on the machine. Tests that depend on a locale
// change it for the whole process, so they put it back afterwards; NumericLocale does this for
// number formatting. Functions that also print have their standard output captured around the call
// and checked together with the result. This PrintTo lets GoogleTest show a QString as readable
// text in failures, and it stands in the global namespace because GoogleTest finds it through the
// namespace of QString.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// Sets LC_NUMERIC for its scope and puts the previous one back when the scope ends, also on the
// early return of a failed assertion.
class NumericLocale
{
public:
    explicit NumericLocale(const char* name)
    {
        // A null name only asks for the current locale. The returned text may be overwritten by
        // the next setlocale call, so it is copied into m_saved before the locale changes.
        const char* current = std::setlocale(LC_NUMERIC, nullptr);
        m_saved = current ? current : "C";
        // setlocale returns null for a locale that is not installed and leaves the current one in
        // force, so isSet() tells whether the change took effect.
        m_set = std::setlocale(LC_NUMERIC, name) != nullptr;
    }
    ~NumericLocale() { std::setlocale(LC_NUMERIC, m_saved.c_str()); }
    // A copy would restore the locale a second time, at the end of its own scope, so copying is
    // ruled out.
    NumericLocale(const NumericLocale&) = delete;
    NumericLocale& operator=(const NumericLocale&) = delete;

    bool isSet() const { return m_set; }

private:
    std::string m_saved;
    bool m_set = false;
};

} // namespace

TEST(Utils, TimestampsAreEnglishWhateverTheLocale)
{
    const QLocale saved;
    // With German as the default, a stamp that followed the locale would read "Freitag" and "März"
    // in the checks below.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    const QDateTime t(QDate(2021, 3, 5), QTime(14, 7, 9, 42));
    EXPECT_EQ(get_timestamp(t), QStringLiteral("05.03.2021-14:07:09.042"));
    EXPECT_EQ(get_timestamp(t, QStringLiteral("dddd d MMMM yyyy, ap")), QStringLiteral("Friday 5 March 2021, pm"));
    EXPECT_EQ(get_timestamp(t, QStringLiteral("dd.MM.yyyy-HH.mm.ss.zzz")), QStringLiteral("05.03.2021-14.07.09.042"));
    const QDateTime before = QDateTime::currentDateTime();
    const QString now = get_timestamp();
    const QDateTime parsed = QDateTime::fromString(now, QStringLiteral("dd.MM.yyyy-hh:mm:ss.zzz"));
    ASSERT_TRUE(parsed.isValid()) << now.toStdString();
    EXPECT_LE(std::llabs(parsed.msecsTo(before)), 2000);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d{3}-\\d\\d\\.\\d\\d\\.\\d{4}$"))
                    .match(get_timestamp_inverted())
                    .hasMatch());
    // The second comparison covers a date that changes between the two calls: a stamp taken on 31
    // March and compared on 1 April matches through yesterday's month.
    EXPECT_TRUE(get_timestamp(QStringLiteral("MMMM")) == QLocale::c().monthName(QDate::currentDate().month()) ||
                get_timestamp(QStringLiteral("MMMM")) ==
                    QLocale::c().monthName(QDate::currentDate().addDays(-1).month()));
    QLocale::setDefault(saved);
}

TEST(Utils, FileExistsOnlyForFiles)
{
    qivtest::TempHome home;
    const std::string file = home.path() + "/f.txt";
    ASSERT_TRUE(qivtest::writeFile(file, "x"));
    EXPECT_TRUE(file_exists(QString::fromStdString(file)));
    // The directory exists, so this fails for a test of mere existence that does not ask for a
    // file.
    EXPECT_FALSE(file_exists(QString::fromStdString(home.path())));
    EXPECT_FALSE(file_exists(QString::fromStdString(home.path() + "/missing")));
    EXPECT_FALSE(file_exists(QString()));
}

TEST(Utils, SeparatedInt)
{
    // -123456 has a full group right after the sign, where no point may appear. The smallest int
    // has no positive counterpart in int, so simply negating it would overflow.
    const std::pair<int, const char*> cases[] = {
        {0, "0"},           {123, "123"},         {1000, "1.000"},          {-1000, "-1.000"},
        {1234567, "1.234.567"}, {-123456, "-123.456"}, {-12, "-12"},
        {std::numeric_limits<int>::max(), "2.147.483.647"}, {std::numeric_limits<int>::min(), "-2.147.483.648"},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(get_separated_int(value), QString::fromLatin1(expected)) << value;
}

TEST(Utils, ScanFileName)
{
    struct Case
    {
        const char* format;
        bool isScan;
        int scan;
        const char* expected;
    };
    // The width is a minimum: 7 becomes 007, while 1234 keeps all four digits. With isScan false
    // the field stays in the name as it is.
    const Case cases[] = {
        {"scan_%03d.xyz", true, 7, "/data/scan_007.xyz"},
        {"scan_%03d.xyz", true, 1234, "/data/scan_1234.xyz"},
        {"scan_%03d.xyz", false, 7, "/data/scan_%03d.xyz"},
        {"%05d_%02d.ply", true, 42, "/data/00042_%02d.ply"}, // only the first field
        {"plain.obj", true, 3, "/data/plain.obj"},              // no field: unchanged
        {"end%0", true, 3, "/data/end%0"},                      // a field cut short: unchanged
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        const QString got = construct_scan_file_name(QString::fromLatin1(c.format), QStringLiteral("/data"), c.isScan,
                                                     c.scan);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(got, QString::fromLatin1(c.expected)) << c.format;
        EXPECT_NE(out.find(std::string("construct file name, fformat: ") + c.format + "\n"), std::string::npos);
        EXPECT_NE(out.find("construct file name, is_scan: " + std::to_string(int(c.isScan)) + "\n"),
                  std::string::npos);
        // Only the start of this line is checked, up to the opening bracket.
        EXPECT_NE(out.find(std::string("construct file name: ") + c.expected + ", ["), std::string::npos) << out;
    }
}

TEST(Utils, SplitString)
{
    struct Case
    {
        const char* text;
        char delimiter;
        std::vector<float> expected;
    };
    // A piece that is empty or not a number reads as 0, and one with trailing letters keeps its
    // leading number, so "7abc" gives 7. "," gives a single 0: the empty piece before the
    // delimiter counts, the one after it does not.
    const Case cases[] = {
        {"1.5,,2", ',', {1.5f, 0.0f, 2.0f}},
        {"1,2,", ',', {1.0f, 2.0f}},      // a trailing delimiter adds nothing
        {"", ',', {}},
        {",", ',', {0.0f}},
        {" -3.25e2;+4;x;7abc", ';', {-325.0f, 4.0f, 0.0f, 7.0f}}, // what atof would read
        {"0.1 0.2 0.3", ' ', {0.1f, 0.2f, 0.3f}},
    };
    // Under a locale with a decimal comma the pieces still read with a point.
    const NumericLocale german("de_DE.UTF-8");
    // Without the comma locale the test would prove little. Under it, atof stops at the point and
    // reads "1.5" as 1.
    ASSERT_TRUE(german.isSet()) << "de_DE.UTF-8 is not installed (scripts/install-deps makes it)";
    for (const Case& c : cases) {
        const std::vector<float> got = split_string(c.text, c.delimiter);
        // Stops at a wrong length, so the loop below cannot index past the expected values.
        ASSERT_EQ(got.size(), c.expected.size()) << c.text;
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_FLOAT_EQ(got[i], c.expected[i]) << c.text << " #" << i;
    }
}

// The guard puts LC_NUMERIC back however its scope is left, the early return of a failed assertion
// included, and leaves it alone for a locale that is not installed.
TEST(Utils, NumericLocaleGuardPutsTheLocaleBack)
{
    const std::string before = std::setlocale(LC_NUMERIC, nullptr);
    [] { // a failed ASSERT_* returns from this function
        const NumericLocale german("de_DE.UTF-8");
        ASSERT_TRUE(german.isSet()) << "de_DE.UTF-8 is not installed (scripts/install-deps makes it)";
        // Shows that the locale is really in force inside the scope, so the comparison after the
        // lambda tests an actual restore.
        ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    }();
    EXPECT_EQ(std::setlocale(LC_NUMERIC, nullptr), before);
    {
        const NumericLocale missing("xx_NOWHERE.UTF-8");
        EXPECT_FALSE(missing.isSet());
        EXPECT_EQ(std::setlocale(LC_NUMERIC, nullptr), before);
    }
    EXPECT_EQ(std::setlocale(LC_NUMERIC, nullptr), before);
}

TEST(Utils, CpuInfoFrequency)
{
    using utils_detail::cpuinfo_frequency_MHz;
    // The first "cpu MHz" line counts and its fraction is cut off, so 2445.406 gives 2445 and the
    // 3000.0 is ignored.
    EXPECT_EQ(cpuinfo_frequency_MHz(QStringLiteral("processor\t: 0\ncpu MHz\t\t: 2445.406\ncpu MHz\t\t: 3000.0\n")),
              2445);
    EXPECT_EQ(cpuinfo_frequency_MHz(QStringLiteral("cpu MHz : 800\n")), 800);
    EXPECT_EQ(cpuinfo_frequency_MHz(QStringLiteral("processor\t: 0\nBogoMIPS\t: 48.00\n")), 0); // e.g. many ARM boards
    EXPECT_EQ(cpuinfo_frequency_MHz(QStringLiteral("cpu MHz\t\t: fast\n")), 0);
    EXPECT_EQ(cpuinfo_frequency_MHz(QString()), 0);

    // The live figure agrees with an independent reading of /proc/cpuinfo.
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    // Stays 0 when /proc/cpuinfo has no such line, which is also what the function gives for text
    // without one.
    int expected = 0;
    while (std::getline(in, line)) {
        if (line.rfind("cpu MHz", 0) == 0) {
            expected = int(std::stod(line.substr(line.find(':') + 1)));
            break;
        }
    }
    EXPECT_EQ(get_system_processors_frequency_MHz(), expected);
}

TEST(Utils, SystemFigures)
{
    EXPECT_EQ(get_system_logical_processors_count(), get_nprocs());

    struct statvfs vfs {};
    ASSERT_EQ(::statvfs("/", &vfs), 0);
    // Blocks open to ordinary users times the block size gives bytes, and the shift by 30 turns
    // them into whole units of 2^30. For example, 5,000,000 blocks of 4096 bytes are
    // 20,480,000,000 bytes, which gives 19. The cast makes the product 64 bits wide.
    const unsigned expected = unsigned((unsigned long long)vfs.f_bavail * vfs.f_frsize >> 30);
    testing::internal::CaptureStdout();
    const unsigned got = get_system_free_hd_space_GB();
    const std::string out = testing::internal::GetCapturedStdout();
    // Free space can change between the two readings, so a difference of 1 is accepted. The larger
    // value comes first because an unsigned subtraction below zero would wrap around.
    EXPECT_LE(got > expected ? got - expected : expected - got, 1u);
    // rfind with position 0 matches only at the very start, so this line has to be printed first.
    EXPECT_EQ(out.rfind("\thd: available bytes ", 0), 0u) << out;
    for (const char* label : {"\n\thd: name", "\n\thd: display name ", "\n\thd: filesystem type ", "\n\thd: size "})
        EXPECT_NE(out.find(label), std::string::npos) << label;
    EXPECT_NE(out.find(" GB\n"), std::string::npos);
}
