// Test main of the USB tests: the simulated scanner lives in umockdev, whose
// preload library must be loaded before the process starts. When it is not,
// the binary runs itself again with it (as umockdev-wrapper would), so plain
// `ctest` runs these tests. Then child scenarios or the tests run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

#include "sim/SimulatedScanner.h"
#include "testing/Scenario.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" void __asan_init();
#endif

namespace {

bool listingOnly(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0)
            return true;
    return false;
}

void reexecUnderUmockdev(char** argv)
{
    std::string preload;
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer runtime must come first in the preload list.
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&__asan_init), &info) && info.dli_fname)
        preload = std::string(info.dli_fname) + ":";
#endif
    preload += "libumockdev-preload.so.0";
    if (const char* old = std::getenv("LD_PRELOAD"); old && *old)
        preload += std::string(":") + old;
    ::setenv("LD_PRELOAD", preload.c_str(), 1);
    ::setenv("QIVDEVS_UMOCKDEV_REEXEC", "1", 1);
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0)
        return;
    self[n] = '\0';
    ::execv(self, argv);
}

} // namespace

int main(int argc, char** argv)
{
    if (!qivsim::SimulatedBus::InMockEnvironment() && !listingOnly(argc, argv) &&
        !std::getenv("QIVDEVS_UMOCKDEV_REEXEC"))
        reexecUnderUmockdev(argv); // returns only when the exec failed
    const int rc = qivtest::dispatchScenario(argc, argv);
    if (rc != qivtest::NoScenario)
        return rc;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
