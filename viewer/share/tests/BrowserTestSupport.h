#pragma once

// Shared set-up of the tests that sign in through the embedded browser
// (QtWebEngine under Xvfb).

#include "testing/Scenario.h"
#include "testing/TempHome.h"
#include "testing/peers/LoopbackPeers.h"

#include <QByteArray>

#include <unistd.h>

#include <string>

namespace browsertest {

// Before the first browser starts: no session bus (no desktop keyring), and
// Chromium without its sandbox when running as root, which it refuses.
inline void prepareBrowserEnvironment()
{
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qiv-test-bus");
    if (::getuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
}

// The browser trusts the test CA through an NSS database in `home`.
inline bool trustCaInBrowser(const std::string& home)
{
    const std::string db = "sql:" + home + "/.pki/nssdb";
    if (!qivtest::writeFile(home + "/.pki/nssdb/.keep", ""))
        return false;
    const auto made = qivtest::runProgram("/usr/bin/certutil", {"-d", db, "-N", "--empty-password"});
    const auto added = qivtest::runProgram(
        "/usr/bin/certutil",
        {"-d", db, "-A", "-t", "C,,", "-n", "qiv-test-ca", "-i", qivtest::peers::testCa().caPem.toStdString()});
    return made.exitCode == 0 && added.exitCode == 0;
}

} // namespace browsertest
