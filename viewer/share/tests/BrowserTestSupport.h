#pragma once

// Shared set-up of the tests that sign in through the embedded browser
// (QtWebEngine under Xvfb).

#include "testing/Scenario.h"
#include "testing/TempHome.h"
#include "testing/peers/LoopbackPeers.h"

#include <QByteArray>

#include <unistd.h>

#include <memory>
#include <string>

namespace browsertest {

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

// The suite's home folder, made before the first browser starts (it reads HOME
// once), with the test CA trusted by Qt and by the browser; no session bus (no
// desktop keyring), and Chromium without its sandbox when running as root,
// which it refuses. `error` is left empty, or says why the CA is not trusted.
inline std::unique_ptr<qivtest::TempHome> makeBrowserHome(std::string& error)
{
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qiv-test-bus");
    if (::getuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    auto home = std::make_unique<qivtest::TempHome>();
    if (!qivtest::peers::trustTestCa())
        error = qivtest::peers::testCa().error.toStdString();
    else if (!trustCaInBrowser(home->path()))
        error = "the browser's NSS database does not take the test CA";
    return home;
}

} // namespace browsertest
