// Test main shared by the project's tests: runs a requested child scenario, else the tests.
#include <gtest/gtest.h>

#include "testing/Scenario.h"

int main(int argc, char** argv)
{
    const int rc = qivtest::dispatchScenario(argc, argv);
    if (rc != qivtest::NoScenario)
        return rc;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
