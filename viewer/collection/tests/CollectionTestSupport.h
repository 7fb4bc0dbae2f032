#pragma once

#include <QApplication>
#include <QString>

#include <string>

#include "testing/Scenario.h"
#include "testing/TempHome.h"

namespace collectiontest {

// One widget application for the whole binary, without a real display.
inline void ensureApp()
{
    static int argc = 1;
    static char name[] = "collection_tests";
    static char* argv[] = {name, nullptr};
    if (!qApp) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        new QApplication(argc, argv);
    }
}

inline std::string collectionFolder(const qivtest::TempHome& home)
{
    return home.qivRoot() + "collection/";
}

// Builds a fixture with the independent Python script.
inline void makeFixture(const qivtest::TempHome& home, const std::string& kind)
{
    const auto r = qivtest::runProgram("/usr/bin/python3", {QIV_COLLECTION_FIXTURE, collectionFolder(home), kind});
    if (r.exitCode != 0)
        throw std::runtime_error("fixture failed: " + r.err);
}

// Runs one statement through the sqlite3 command line (an independent reader).
inline std::string sqlite(const qivtest::TempHome& home, const std::string& statement)
{
    const auto r = qivtest::runProgram("/usr/bin/sqlite3", {collectionFolder(home) + "qiv.sql", statement});
    return r.out + r.err;
}

} // namespace collectiontest
