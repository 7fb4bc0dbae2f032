// The OpenCL device chooser: the ranking over a fake platform list (ties,
// failures, infinities, NaN), the read-back checks, and the real benchmark on
// PoCL's processor device, which stands in for a GPU only with "gpu_allow_cpu".
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSettings>
#include <QString>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "core/CommonConfig.h"
#include "core/Core.h"
#include "core/GraphicCard.h"
#include "core/gpu_helper_base.h"
#include "testing/Scenario.h"
#include "testing/TempHome.h"

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
// Every ordered comparison with NaN is false, so a ranking by "greater than" can never pick it.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The score is handed back unchanged as the benchmark result, so a case can use values no real
// device would give.
struct FakeDevice
{
    std::string name;
    float score;
};
// The position in the devices vector is the device index, and it starts at 0 again for each
// platform.
struct FakePlatform
{
    std::string name;
    std::vector<FakeDevice> devices;
};

// The chooser over a fake runtime. Built in read mode on a settings file
// without keys, so the constructor touches no OpenCL at all; the test then runs
// the scan or the read-back itself.
class FakeChooser : public gpu_helper_base
{
public:
    // While the base constructor runs, virtual calls still reach the versions of gpu_helper_base,
    // not the overrides below. The fake list therefore only takes effect for calls made after
    // construction.
    explicit FakeChooser(std::vector<FakePlatform> platforms, bool queryFails = false)
        : gpu_helper_base(false)
        , m_platforms(std::move(platforms))
        , m_queryFails(queryFails)
    {
    }

    // Platform and device index of each benchmark in call order; it stays empty when a scan stops
    // early or only a read-back runs.
    std::vector<std::pair<int, int>> benchmarked;

protected:
    bool query_platforms(std::vector<std::string>& names) override
    {
        names.clear();
        for (const FakePlatform& p : m_platforms)
            names.push_back(p.name);
        // The names are filled in even when the query is set to fail, so the caller has to go by
        // the return value and not by the list.
        return !m_queryFails;
    }
    // An index outside the list yields 0 devices instead of reading past the vector.
    int query_devices(int platform) override
    {
        return platform >= 0 && platform < int(m_platforms.size()) ? int(m_platforms[size_t(platform)].devices.size())
                                                                   : 0;
    }
    // Stores the pair unchecked. get_device_readable_name tolerates a bad pair, but
    // get_performance does not.
    void select_device(int platform, int device) override
    {
        m_p = platform;
        m_d = device;
    }
public:
    std::string get_device_readable_name() const override
    {
        // Covers the initial -1 pair as well as indexes past the end, so the name can be asked for
        // before anything is selected.
        if (m_p < 0 || m_p >= int(m_platforms.size()) || m_d < 0 ||
            m_d >= int(m_platforms[size_t(m_p)].devices.size()))
            return "unknown device";
        return m_platforms[size_t(m_p)].devices[size_t(m_d)].name;
    }

protected:
    float get_performance() override
    {
        benchmarked.emplace_back(m_p, m_d);
        // Indexes without a range check, so select_device must have been called with a valid pair
        // first; the initial -1 would become a huge size_t.
        return m_platforms[size_t(m_p)].devices[size_t(m_d)].score;
    }

private:
    std::vector<FakePlatform> m_platforms;
    bool m_queryFails;
    int m_p = -1;
    int m_d = -1;
};

// The path is asked for on each call and not cached, because some tests create another home inside
// a loop and must then use that home's file.
QString iniPath()
{
    return CCommonConfig::commonConfigPath();
}

// present is true only when all four keys exist. A missing number reads as 0, which is also a
// valid index, so check present before relying on the ids.
struct Stored
{
    bool present;
    int platformId;
    std::string platformName;
    int deviceId;
    std::string deviceName;
};

Stored stored()
{
    QSettings s(iniPath(), QSettings::IniFormat);
    Stored r{s.contains("gpu_platform_id") && s.contains("gpu_platform_name") && s.contains("gpu_device_id") &&
                 s.contains("gpu_device_name"),
             s.value("gpu_platform_id").toInt(), s.value("gpu_platform_name").toString().toStdString(),
             s.value("gpu_device_id").toInt(), s.value("gpu_device_name").toString().toStdString()};
    return r;
}

void writeIni(const std::string& text)
{
    // ASSERT_TRUE leaves only this helper, not the calling test, which carries on after the
    // failure is recorded.
    ASSERT_TRUE(qivtest::writeFile(iniPath().toStdString(), text));
}

// PoCL fixes its kernel cache folder on first use; the per-test homes come and
// go, so give it one folder for the whole run (and for the child processes).
const bool kPoclCacheSet = [] {
    ::setenv("POCL_CACHE_DIR", QIV_POCL_CACHE_DIR, 0);
    // The returned value only gives the constant an initializer, so that setenv runs during static
    // initialization, before main. Its last argument 0 keeps a POCL_CACHE_DIR that is already set.
    return true;
}();

// Each test gets its own home, and SetUp calls initProxyCL before the body, since a chooser
// refuses to work in a process where that was not done.
class GpuChooser : public ::testing::Test
{
protected:
    void SetUp() override { initProxyCL(); }
    qivtest::TempHome home;
};

} // namespace

TEST_F(GpuChooser, RankingOverFakePlatforms)
{
    struct Case
    {
        const char* what;
        std::vector<FakePlatform> platforms;
        bool found;
        // The two indexes and the name are compared only when found is true; the other cases fill
        // them with placeholders.
        int platform;
        int device;
        std::string deviceName;
    };
    // The expected winners fit a strict comparison that starts at zero. Scores 5, 5, 5 keep the
    // first device, and 2, infinity, infinity keep "b", because an equal score does not replace
    // the best. -1, 0 and NaN never exceed zero, so a list with nothing else finds no device.
    const Case cases[] = {
        {"ties: first in platform then device order",
         {{"P0", {{"a", 5.0f}, {"b", 5.0f}}}, {"P1", {{"c", 5.0f}}}}, true, 0, 0, "a"},
        {"failures and zero never win", {{"P0", {{"a", -1.0f}, {"b", 0.0f}, {"c", 3.0f}}}}, true, 0, 2, "c"},
        {"infinity wins unless an earlier device scored it too",
         {{"P0", {{"a", 2.0f}, {"b", kInf}}}, {"P1", {{"c", kInf}}}}, true, 0, 1, "b"},
        {"NaN never wins", {{"P0", {{"a", kNaN}, {"b", 1e-6f}}}}, true, 0, 1, "b"},
        {"device index restarts per platform",
         {{"P0", {{"a", 1.0f}}}, {"empty", {}}, {"P2", {{"b", 0.5f}, {"c", 7.0f}}}}, true, 2, 1, "c"},
        {"nothing above zero", {{"P0", {{"a", -1.0f}, {"b", kNaN}}}, {"P1", {}}}, false, 0, 0, ""},
        {"negative infinity", {{"P0", {{"a", -kInf}}}}, false, 0, 0, ""},
    };
    for (const Case& c : cases) {
        // A new home per case keeps the keys stored by one winner out of the next case; otherwise
        // the cases without a winner would still find all four.
        qivtest::TempHome fresh;
        initProxyCL();
        FakeChooser chooser(c.platforms);
        EXPECT_FALSE(chooser.has_gpu());
        // Capture starts after construction, so the text holds the scan's own lines and the check
        // on how it begins can work.
        testing::internal::CaptureStdout();
        const bool found = chooser.find_best_device();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(found, c.found) << c.what;
        EXPECT_EQ(chooser.has_gpu(), c.found) << c.what;
        // Every device was benchmarked, in order.
        size_t total = 0;
        for (const FakePlatform& p : c.platforms)
            total += p.devices.size();
        // For the case with an empty platform in the middle this is 1 + 0 + 2 = 3 benchmarks; the
        // empty platform adds none.
        EXPECT_EQ(chooser.benchmarked.size(), total) << c.what;
        const Stored s = stored();
        EXPECT_EQ(s.present, c.found) << c.what;
        if (c.found) {
            // Empty platforms keep their index: with "P0", "empty" and "P2", the winner on the
            // last one is stored as platform 2, not 1.
            EXPECT_EQ(s.platformId, c.platform) << c.what;
            EXPECT_EQ(s.platformName, c.platforms[size_t(c.platform)].name) << c.what;
            EXPECT_EQ(s.deviceId, c.device) << c.what;
            EXPECT_EQ(s.deviceName, c.deviceName) << c.what;
            // The scan must select the winner again at its end. In the tie case the last device
            // benchmarked is "c" on P1, yet the name has to be "a".
            EXPECT_EQ(chooser.get_device_readable_name(), c.deviceName) << c.what;
        } else {
            EXPECT_NE(out.find(" No devices found. Check OpenCL installation!\n"), std::string::npos) << out;
        }
        // rfind with position 0 can match only at the start, so comparing with 0 is a "starts
        // with" test.
        EXPECT_EQ(out.rfind("check_OpenCL_library() report:  opencl library is found\nnr of platforms: ", 0), 0u)
            << out;
    }
}

// Compares the whole output, so an extra line, a changed indent or another number format fails
// too. The second platform is empty to cover the message for that.
TEST_F(GpuChooser, ScanMessages)
{
    FakeChooser chooser({{"Alpha", {{"dev one (OpenCL 1.2)", 2.5f}}}, {"Beta", {}}});
    testing::internal::CaptureStdout();
    ASSERT_TRUE(chooser.find_best_device());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "check_OpenCL_library() report:  opencl library is found\n"
                   "nr of platforms: 2\n"
                   "platform: Alpha, nr of devices: 1\n"
                   "  has device: dev one (OpenCL 1.2), performance: 2.5\n"
                   "platform: Beta, nr of devices: 0\n"
                   "    no devices found for this platform\n");
}

TEST_F(GpuChooser, NoPlatformsOrFailedQuery)
{
    for (bool queryFails : {false, true}) {
        // The failing query still offers a platform whose device would win with 1.0, so only the
        // false return value can stop that scan. The other pass has a successful query and an
        // empty list.
        FakeChooser chooser(queryFails ? std::vector<FakePlatform>{{"P", {{"a", 1.0f}}}} : std::vector<FakePlatform>{},
                            queryFails);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(chooser.find_best_device());
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("no platforms found. Check OpenCL installation!\n"), std::string::npos) << out;
        EXPECT_TRUE(chooser.benchmarked.empty());
        EXPECT_FALSE(stored().present);
    }
}

TEST_F(GpuChooser, OtherKeysOfTheFileStay)
{
    // Keys ahead of the first section are read without a prefix, while "region" is addressed as
    // "Deployment/region". The scan has to add its four keys without disturbing either group.
    writeIni("Language=de\ngpu_allow_cpu=false\n[Deployment]\nregion=r1\n");
    FakeChooser chooser({{"P", {{"a", 1.0f}}}});
    testing::internal::CaptureStdout();
    ASSERT_TRUE(chooser.find_best_device());
    // The text is not needed, but the call ends the capture; GoogleTest allows only one stdout
    // capture at a time.
    testing::internal::GetCapturedStdout();
    QSettings s(iniPath(), QSettings::IniFormat);
    EXPECT_EQ(s.value("Language").toString(), QStringLiteral("de"));
    EXPECT_EQ(s.value("Deployment/region").toString(), QStringLiteral("r1"));
    EXPECT_TRUE(stored().present);
}

TEST_F(GpuChooser, ReadBackChecks)
{
    // The comma in "z, v2 (OpenCL 3.0)" is deliberate: QSettings splits an unquoted value at
    // commas into a list, so the matching case quotes the name.
    const std::vector<FakePlatform> platforms = {{"P0", {{"x", 1.0f}}}, {"P1", {{"y", 1.0f}, {"z, v2 (OpenCL 3.0)", 1.0f}}}};
    struct Case
    {
        const char* ini;
        bool ok;
        const char* message;
        // The device left selected after the read. It stays "unknown device" when a check fails
        // before a device is chosen.
        std::string selected;
    };
    // Apart from the missing keys, the failing cases break one check each, going from platform
    // index to platform name, device index and device name. With two platforms, 2 and -1 are both
    // out of range; index 0 is valid but holds P0, so the expected P1 gives the name error. Device
    // 2 fails because P1 has only devices 0 and 1.
    const Case cases[] = {
        {"gpu_platform_id=1\ngpu_platform_name=P1\ngpu_device_id=1\ngpu_device_name=\"z, v2 (OpenCL 3.0)\"\n", true, "",
         "z, v2 (OpenCL 3.0)"},
        {"gpu_platform_id=1\ngpu_platform_name=P1\ngpu_device_id=1\n", false, ", gpu_device_name not available\n",
         "unknown device"},
        {"gpu_platform_name=P1\ngpu_device_id=1\n", false, ", gpu_platform_id not available\n", "unknown device"},
        {"gpu_platform_id=2\ngpu_platform_name=P1\ngpu_device_id=0\ngpu_device_name=y\n", false,
         "wrong platform index\n", "unknown device"},
        {"gpu_platform_id=-1\ngpu_platform_name=P1\ngpu_device_id=0\ngpu_device_name=y\n", false,
         "wrong platform index\n", "unknown device"},
        {"gpu_platform_id=0\ngpu_platform_name=P1\ngpu_device_id=0\ngpu_device_name=y\n", false,
         "wrong platform name\napn: P0\nepn: P1\n", "unknown device"},
        {"gpu_platform_id=1\ngpu_platform_name=P1\ngpu_device_id=2\ngpu_device_name=y\n", false,
         "wrong device index\n", "unknown device"},
        {"gpu_platform_id=1\ngpu_platform_name=P1\ngpu_device_id=-3\ngpu_device_name=y\n", false,
         "wrong device index\n", "unknown device"},
        // The driver now reports another version: the device at the index stays selected.
        {"gpu_platform_id=1\ngpu_platform_name=P1\ngpu_device_id=0\ngpu_device_name=y (old)\n", false,
         "wrong device_name name\nadn: y\nedn: y (old)\n", "y"},
        // A non-numeric index reads as 0.
        {"gpu_platform_id=abc\ngpu_platform_name=P0\ngpu_device_id=0\ngpu_device_name=x\n", true, "", "x"},
    };
    for (const Case& c : cases) {
        qivtest::TempHome fresh;
        writeIni(c.ini);
        FakeChooser chooser(platforms);
        // The constructor has already done a read of its own by now, against the real runtime.
        // Capturing from here on leaves only the output of the read over the fake platforms.
        testing::internal::CaptureStdout();
        EXPECT_EQ(chooser.read_best_device(), c.ok) << c.ini;
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(chooser.has_gpu(), c.ok) << c.ini;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.ini << "\n" << out;
        EXPECT_EQ(chooser.get_device_readable_name(), c.selected) << c.ini;
        EXPECT_TRUE(chooser.benchmarked.empty()); // read mode never benchmarks
    }
}

TEST_F(GpuChooser, MissingLibraryFlagStopsBothModes)
{
    // The flag is set by start-up; this child never sets it.
    const auto r = qivtest::runScenario("chooser_without_library_flag", home.env());
    EXPECT_EQ(r.exitCode, 0) << r.out;
}

QIV_SCENARIO(chooser_without_library_flag)
{
    // All four keys are present, so the read must fail because of the library and not because of a
    // missing key.
    writeIni("gpu_platform_id=0\ngpu_platform_name=P\ngpu_device_id=0\ngpu_device_name=d\n");
    testing::internal::CaptureStdout();
    // The order matters: the expected text has the benchmark block first and the read block
    // second, and both are printed by the constructors.
    gpu_helper_base bench(true);
    gpu_helper_base read(false);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string expected =
        "################## OpenCL inititialization (gpu_helper_base init) ################### \n"
        "_do_performance_test: 1\n"
        "check_OpenCL_library() error:  opencl library not found\n"
        "find_best_device: FAILED\n"
        "Using device: unknown device\n"
        "################## gpu_helper_base init done ################### \n"
        "################## OpenCL inititialization (gpu_helper_base init) ################### \n"
        "_do_performance_test: 0\n"
        "check_OpenCL_library() error:  opencl library not found\n"
        "read_best_device: FAILED\n"
        "Using device: unknown device\n"
        "################## gpu_helper_base init done ################### \n";
    // The second pair of parentheses on device() yields the raw OpenCL handle, which is null when
    // no device was selected. On a mismatch the text goes to the real standard output, where the
    // parent shows it.
    if (out != expected || bench.has_gpu() || read.has_gpu() || bench.device()() || read.device()()) {
        std::cout << out;
        return 1;
    }
    return 0;
}

// --- The real runtime: PoCL's processor device ---

TEST_F(GpuChooser, ProcessorDevicesAreNotUsedByDefault)
{
    writeIni("gpu_platform_id=7\n");
    // The constructor itself runs the scan, so the capture has to start before the object exists.
    testing::internal::CaptureStdout();
    gpu_helper_base chooser(true);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(chooser.has_gpu());
    EXPECT_FALSE(chooser.device()());
    EXPECT_NE(out.find("platform: Portable Computing Language, nr of devices: 0\n    no devices found for this platform\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(" No devices found. Check OpenCL installation!\nfind_best_device: FAILED\n"
                       "Using device: unknown device\n"),
              std::string::npos)
        << out;
    // Only this one key was written, so the id is compared without asking for present, which would
    // be false.
    EXPECT_EQ(stored().platformId, 7); // the keys already there stay
    // Without a device the size falls back to 1 instead of 0.
    EXPECT_EQ(chooser.maxWorkGroupSize(), 1);
}

TEST_F(GpuChooser, BenchmarksPoclWhenAllowedAndReadModeReselectsIt)
{
    writeIni("Language=en\ngpu_allow_cpu=true\n");
    std::string chosen;
    {
        testing::internal::CaptureStdout();
        gpu_helper_base chooser(true);
        const std::string out = testing::internal::GetCapturedStdout();
        // Stops the test when no device was found, since all that follows needs a usable device
        // and the stored keys.
        ASSERT_TRUE(chooser.has_gpu()) << out;
        ASSERT_TRUE(chooser.device()());
        // Kept outside the block, because the stored name and both later choosers are compared
        // with it.
        chosen = chooser.get_device_readable_name();
        EXPECT_NE(chosen.find(" (OpenCL "), std::string::npos) << chosen;
        EXPECT_NE(out.find("platform: Portable Computing Language, nr of devices: 1\n"), std::string::npos) << out;
        EXPECT_NE(out.find("  has device: " + chosen + ", performance: "), std::string::npos) << out;
        EXPECT_NE(out.find("Using device: " + chosen + "\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("FAILED"), std::string::npos) << out;
        EXPECT_GT(chooser.maxWorkGroupSize(), 1);
        // The score printed is a positive number.
        const auto at = out.find(", performance: ");
        // 15 is the length of ", performance: ", so the substring begins at the number, and stod
        // stops at the line end behind it.
        EXPECT_GT(std::stod(out.substr(at + 15)), 0.0) << out;
    }
    const Stored s = stored();
    ASSERT_TRUE(s.present);
    EXPECT_EQ(s.platformName, "Portable Computing Language");
    EXPECT_EQ(s.deviceId, 0);
    EXPECT_EQ(s.deviceName, chosen); // the name has commas: it must survive the INI round trip

    {
        testing::internal::CaptureStdout();
        // Read mode has only the keys stored by the first chooser to go by, so reaching the same
        // device proves the round trip.
        gpu_helper_base reader(false);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(reader.has_gpu()) << out;
        EXPECT_EQ(reader.get_device_readable_name(), chosen);
        cl::Device device = reader.device();
        ASSERT_TRUE(device());
        std::string name;
        EXPECT_EQ(device.getInfo(CL_DEVICE_NAME, &name), CL_SUCCESS);
        // The readable name must begin with the plain name the device reports, with the OpenCL
        // version text added behind it.
        EXPECT_EQ(chosen.rfind(name, 0), 0u);

        // The buffer helpers fill device memory; read it back to check.
        cl_int status = CL_SUCCESS;
        cl::Context context(device, nullptr, nullptr, nullptr, &status);
        ASSERT_EQ(status, CL_SUCCESS);
        cl::CommandQueue queue(context, device, 0, &status);
        ASSERT_EQ(status, CL_SUCCESS);
        const std::vector<int> ints = {3, -1, 7, 1 << 30};
        // The helper takes a count of elements, while enqueueReadBuffer below takes bytes, hence
        // the factor sizeof(int) there.
        cl::Buffer b = gpu_helper_base::create_int_array_buffer(context, queue, ints.data(), int(ints.size()));
        ASSERT_TRUE(b());
        std::vector<int> back(ints.size());
        // CL_TRUE makes the read blocking, so the vector is filled by the time the call returns
        // and can be compared at once.
        ASSERT_EQ(queue.enqueueReadBuffer(b, CL_TRUE, 0, back.size() * sizeof(int), back.data()), CL_SUCCESS);
        EXPECT_EQ(back, ints);
        cl::Buffer v = gpu_helper_base::create_float_var_buffer(context, queue, 2.75f);
        float f = 0.0f;
        ASSERT_EQ(queue.enqueueReadBuffer(v, CL_TRUE, 0, sizeof(float), &f), CL_SUCCESS);
        // 2.75 has an exact binary form, so comparing for equality is sound here.
        EXPECT_EQ(f, 2.75f);
        // A count of 0 gives back a buffer with a null handle, so callers should test the handle
        // before using it.
        EXPECT_FALSE(gpu_helper_base::create_float_array_buffer(context, queue, &f, 0)());
    }

    // The stored device name no longer matches: the device is still handed out.
    {
        // The block matters: QSettings writes its pending changes when destroyed, so the changed
        // name is on disk before the next chooser reads it.
        QSettings ini(iniPath(), QSettings::IniFormat);
        ini.setValue("gpu_device_name", QString::fromStdString(chosen + " old driver"));
    }
    testing::internal::CaptureStdout();
    gpu_helper_base stale(false);
    const std::string out = testing::internal::GetCapturedStdout();
    // has_gpu and device can disagree: the name check fails the read, but the device was already
    // selected by its index. Callers that need a confirmed choice must ask has_gpu.
    EXPECT_FALSE(stale.has_gpu());
    EXPECT_TRUE(stale.device()());
    EXPECT_NE(out.find("wrong device_name name\nadn: " + chosen + "\nedn: " + chosen + " old driver\n"
                       "read_best_device: FAILED\n"),
              std::string::npos)
        << out;
}

TEST_F(GpuChooser, StartupCheckUsesTheChooser)
{
    writeIni("gpu_allow_cpu=true\n");
    const auto r = qivtest::runScenario("startup_check_cl", home.env());
    // The log and key checks make sense only if the child accepted the device, which it reports
    // with exit code 0.
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::string log = qivtest::readFile(home.qivRoot() + "viewer/viewer.log");
    EXPECT_NE(log.find("_do_performance_test: 1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Using device: "), std::string::npos) << log;
    EXPECT_EQ(log.find("No valid gpu..."), std::string::npos) << log;
    // The child stored its choice in the settings file under the shared home, where the parent can
    // read it.
    EXPECT_TRUE(stored().present);

    // Same home, but processor devices are now refused, so the second child must fail and say so
    // in its log.
    writeIni("gpu_allow_cpu=false\n");
    const auto r2 = qivtest::runScenario("startup_check_cl", home.env());
    EXPECT_EQ(r2.exitCode, 1) << r2.out << r2.err;
    const std::string log2 = qivtest::readFile(home.qivRoot() + "viewer/viewer.log");
    EXPECT_NE(log2.find("find_best_device: FAILED\n"), std::string::npos) << log2;
    EXPECT_NE(log2.find("No valid gpu...\n"), std::string::npos) << log2;
}

QIV_SCENARIO(startup_check_cl)
{
    // This has to come before CheckCL, because a chooser in a process without the library flag
    // stops with "opencl library not found".
    initProxyCL();
    QCoreApplication app(argc, argv);
    // The core must exist before the check, so that the chooser's output lands in the log that the
    // parent reads.
    CCore::create();
    CCore::IsOpenClSupported = GraphicCard::CheckCL();
    // Turned round for the shell convention: a supported runtime exits with 0, an unsupported one
    // with 1.
    return CCore::IsOpenClSupported ? 0 : 1;
}
