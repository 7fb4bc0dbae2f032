// Message boxes and their log records.
#include <gtest/gtest.h>

#include <ostream>

#include <QApplication>
#include <QTimer>

#include <iostream>
#include <sstream>

#include "core/UserInfo.h"
#include "testing/ModalAnswerer.h"
#include "testing/StreamCapture.h"

namespace {

// Builds the one QApplication that the tests share, on first use. The comma expression sets the
// platform before the constructor runs, since the constructor reads it. argc and argv are static
// because QApplication keeps referring to them for as long as it lives, and the object is never
// deleted.
QApplication* app()
{
    static int argc = 1;
    static char name[] = "core_userinfo_tests";
    static char* argv[] = {name, nullptr};
    // Boxes need no real display here.
    static QApplication* a = (qputenv("QT_QPA_PLATFORM", "offscreen"), new QApplication(argc, argv));
    return a;
}

} // namespace

struct BoxCase
{
    const char* name;
    // A plain function pointer, so only lambdas without captures fit. The lambdas are needed
    // because a pointer to the userinfo functions would lose their default arguments.
    int (*show)(const QString&, const QString&);
    QMessageBox::StandardButton answer;
    const char* calledLine;
    // The name of the button the call reports, which can differ from the answer given: Escape on a
    // Yes/No question comes back as "No".
    const char* pressed;
    QMessageBox::Icon icon;
    bool rich = true; // the message's markup is rendered
};

std::ostream& operator<<(std::ostream& os, const BoxCase& c)
{
    return os << c.name;
}


class Boxes : public ::testing::TestWithParam<BoxCase>
{
};

TEST_P(Boxes, ShowsTheBoxAndRecordsCallTimeAndButton)
{
    app();
    const BoxCase& c = GetParam();
    // Has to exist before the box is shown, because show() returns only once the box has been
    // answered.
    qivtest::ModalAnswerer answerer(c.answer);
    QMessageBox::Icon seenIcon = QMessageBox::NoIcon;
    int result;
    qivtest::StreamCapture capture(std::cout);
    {
        QTimer watch;
        // While show() blocks, this timer fires from the box's own event loop, the one moment when
        // the box is the active modal widget and its icon can be read.
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
                seenIcon = box->icon();
        });
        watch.start(5);
        result = c.show(QStringLiteral("Grüße <b>bold</b>"), QStringLiteral("The title"));
    }
    EXPECT_EQ(userinfo::convert_hex_to_string(static_cast<QMessageBox::StandardButton>(result)), c.pressed);
    EXPECT_EQ(answerer.answered(), 1);
    ASSERT_EQ(answerer.texts().size(), 1);
    EXPECT_EQ(answerer.texts()[0], QStringLiteral("Grüße <b>bold</b>"));
    EXPECT_EQ(answerer.titles()[0], QStringLiteral("The title"));
    EXPECT_EQ(answerer.richTexts(), QList<bool> {c.rich});
    // The box may be answered before the 5 ms timer has fired. The icon then stays NoIcon and is
    // not compared.
    if (seenIcon != QMessageBox::NoIcon) {
        EXPECT_EQ(seenIcon, c.icon);
    }
    // The record has three lines: the call with message and title, the whole seconds the box was
    // open, and the button. The seconds are 0 because the box is answered in well under a second.
    const std::string expected = std::string(c.calledLine) + "Grüße <b>bold</b>, title: The title\n" +
                                 "g_seconds_in_popup: 0\n" + "User pressed: " + c.pressed + "\n";
    // Compares the whole captured text, so one extra line on std::cout fails the case as well.
    EXPECT_EQ(capture.text(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    UserInfo, Boxes,
    ::testing::Values(
        BoxCase{"info", [](const QString& m, const QString& t) { return userinfo::standard_info(nullptr, m, t); },
                QMessageBox::Ok, "CALLED: userinfo::standard_info, msg: ", "Ok", QMessageBox::Information},
        BoxCase{"error",
                [](const QString& m, const QString& t) {
                    return userinfo::standard_error(nullptr, m, t, QMessageBox::Retry | QMessageBox::Cancel);
                },
                QMessageBox::Retry, "CALLED: userinfo::standard_error, msg: ", "Retry", QMessageBox::Critical},
        BoxCase{"warn", [](const QString& m, const QString& t) { return userinfo::standard_warn(nullptr, m, t); },
                QMessageBox::Ok, "CALLED: userinfo::standard_warn, msg: ", "Ok", QMessageBox::Warning},
        BoxCase{"questionYes",
                [](const QString& m, const QString& t) { return userinfo::standard_question(nullptr, m, t); },
                QMessageBox::Yes, "CALLED: userinfo::standard_question, msg: ", "Yes", QMessageBox::Question},
        // Escape on a Yes/No question gives No.
        BoxCase{"questionEscape",
                [](const QString& m, const QString& t) { return userinfo::standard_question(nullptr, m, t); },
                QMessageBox::Escape, "CALLED: userinfo::standard_question, msg: ", "No", QMessageBox::Question},
        BoxCase{"questionButtons",
                [](const QString& m, const QString& t) {
                    // The answer Discard can be pressed only because this call asks for that
                    // button.
                    return userinfo::standard_question(nullptr, m, t, QMessageBox::Save | QMessageBox::Discard);
                },
                QMessageBox::Discard, "CALLED: userinfo::standard_question, msg: ", "Discard",
                QMessageBox::Question},
        // Texts from outside: the same box and record, the markup shown as text.
        BoxCase{"infoPlain",
                [](const QString& m, const QString& t) {
                    return userinfo::standard_info(nullptr, m, t, QMessageBox::Ok, Qt::PlainText);
                },
                QMessageBox::Ok, "CALLED: userinfo::standard_info, msg: ", "Ok", QMessageBox::Information, false},
        BoxCase{"errorPlain",
                [](const QString& m, const QString& t) {
                    return userinfo::standard_error(nullptr, m, t, QMessageBox::Retry | QMessageBox::Cancel,
                                                    Qt::PlainText);
                },
                QMessageBox::Retry, "CALLED: userinfo::standard_error, msg: ", "Retry", QMessageBox::Critical, false},
        BoxCase{"warnPlainEscape",
                [](const QString& m, const QString& t) {
                    // Ok is the only button here, and Qt lets Escape press a single button, so the
                    // expected name is "Ok".
                    return userinfo::standard_warn(nullptr, m, t, QMessageBox::Ok, Qt::PlainText);
                },
                QMessageBox::Escape, "CALLED: userinfo::standard_warn, msg: ", "Ok", QMessageBox::Warning, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UserInfo, EmptyTitleIsRecordedAsNothing)
{
    app();
    qivtest::ModalAnswerer answerer(QMessageBox::Ok);
    qivtest::StreamCapture capture(std::cout);
    userinfo::standard_info(nullptr, QStringLiteral("m"), QString());
    // Only the first line, with its newline, is compared. The seconds and the button that follow
    // are covered by the Boxes cases.
    EXPECT_EQ(capture.text().substr(0, capture.text().find('\n') + 1),
              "CALLED: userinfo::standard_info, msg: m, title: \n");
}

TEST(UserInfo, SecondsInPopupAreTruncated)
{
    qivtest::StreamCapture capture(std::cout);
    // Moves the stored start 2700 ms into the past. measure_after() then finds 2.7 seconds and has
    // to record 2, where rounding would give 3.
    userinfo::_tb = GetProcClock()->now() - std::chrono::milliseconds(2700);
    userinfo::measure_after();
    EXPECT_EQ(g_seconds_in_popup, 2);
    EXPECT_EQ(capture.text(), "g_seconds_in_popup: 2\n");
}

TEST(UserInfo, ProcClockIsMillisecondsSinceItsMark)
{
    using namespace std::chrono;
    const auto epochNow = duration_cast<milliseconds>(system_clock::now().time_since_epoch());
    const auto fromClock = duration_cast<milliseconds>(GetProcClock()->now());
    EXPECT_LE(std::llabs((fromClock - epochNow).count()), 1000); // the global clock counts from the epoch
    // The reading is in system_clock ticks but must fall on a whole millisecond. With nanosecond
    // ticks, for example, it has to be a multiple of 1,000,000.
    EXPECT_EQ(GetProcClock()->now().count() % duration_cast<system_clock::duration>(milliseconds(1)).count(), 0);
    proc_clock local;
    // Marking makes the present moment the zero point, so the next reading is a few milliseconds
    // instead of the time since the epoch.
    local.mark_start_tp();
    EXPECT_LT(duration_cast<milliseconds>(local.now()).count(), 1000);
}

TEST(UserInfo, ButtonNames)
{
    // The values are plain integers because some of them name no button. FlagMask 0x300 is Default
    // and Escape together, and -769 is its bitwise complement, ButtonMask. The last two match no
    // enumerator and must reach the fallback text.
    const std::pair<int, const char*> table[] = {
        {0, "NoButton"}, {0x100, "Default"}, {0x200, "Escape"}, {0x300, "FlagMask"}, {0x400, "Ok"},
        {0x800, "Save"}, {0x1000, "SaveAll"}, {0x2000, "Open"}, {0x4000, "Yes"}, {0x8000, "YesToAll"},
        {0x10000, "No"}, {0x20000, "NoToAll"}, {0x40000, "Abort"}, {0x80000, "Retry"}, {0x100000, "Ignore"},
        {0x200000, "Close"}, {0x400000, "Cancel"}, {0x800000, "Discard"}, {0x1000000, "Help"},
        {0x2000000, "Apply"}, {0x4000000, "Reset"}, {0x8000000, "RestoreDefaults"}, {-769, "ButtonMask"},
        {0x3, "Undefined button"}, {0x10000000, "Undefined button"}};
    for (const auto& [value, name] : table)
        EXPECT_EQ(userinfo::convert_hex_to_string(static_cast<QMessageBox::StandardButton>(value)), name) << value;
}
