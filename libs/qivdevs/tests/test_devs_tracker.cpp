// The device tracker: names by (vendor id, product id) and the connection-lost callback.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "CQIVDevsTracker.h"

namespace {

using libusb_based::CQIVDevsTracker;

// A failed lookup must return false and leave the out parameter as it was, which is why the name
// starts out non-empty.
TEST(DevsTracker, UnregisteredPairsLeaveTheNameAlone)
{
    CQIVDevsTracker t;
    std::string name = "keep";
    EXPECT_FALSE(t.Check(1, 2, name));
    EXPECT_EQ(name, "keep");
}

TEST(DevsTracker, TheFirstNameOfAPairStaysAndPairsAreOrdered)
{
    CQIVDevsTracker t;
    t.AddObservable("A", 1, 2);
    t.AddObservable("B", 1, 2);
    // The same numbers the other way round: a key that ignored their order would give "A" for (2,
    // 1) as well.
    t.AddObservable("C", 2, 1);
    std::string name;
    EXPECT_TRUE(t.Check(1, 2, name));
    EXPECT_EQ(name, "A");
    EXPECT_TRUE(t.Check(2, 1, name));
    EXPECT_EQ(name, "C");
}

TEST(DevsTracker, TheCallbackGetsTheNameAndMayUseTheTracker)
{
    CQIVDevsTracker t;
    t.AddObservable("Camera", 0x3153, 0x0A21);
    std::string name;
    EXPECT_TRUE(t.Check(0x3153, 0x0A21, name)); // no callback set: nothing is called
    std::vector<std::string> lost;
    t.SetDevConnLostCB([&](const std::string& n) {
        lost.push_back(n);
        t.AddObservable("Other", 9, 9); // the callback runs outside the tracker's lock
    });
    EXPECT_TRUE(t.Check(0x3153, 0x0A21, name));
    EXPECT_EQ(lost, std::vector<std::string>{"Camera"});
    // Found only because the callback registered (9, 9) during the check above. This check runs
    // the callback again, which adds the second entry that the final size test counts.
    EXPECT_TRUE(t.Check(9, 9, name));
    t.SetDevConnLostCB(nullptr);
    EXPECT_TRUE(t.Check(9, 9, name));
    EXPECT_EQ(lost.size(), 2u);
}

TEST(DevsTracker, ConcurrentRegistrationAndChecks)
{
    CQIVDevsTracker t;
    std::atomic<int> calls{0};
    t.SetDevConnLostCB([&](const std::string&) { ++calls; });
    std::thread writer([&] {
        for (uint16_t i = 0; i < 2000; ++i)
            t.AddObservable("d", i, i);
    });
    int found = 0;
    std::string name;
    // The loop races with the writer, so the number found differs from run to run. What must hold
    // is one callback for each successful check.
    for (uint16_t i = 0; i < 2000; ++i)
        found += t.Check(i, i, name) ? 1 : 0;
    writer.join();
    // Compared before the last check, because that one succeeds too and would raise the call count
    // by one.
    EXPECT_EQ(calls, found);
    EXPECT_TRUE(t.Check(1999, 1999, name));
}

} // namespace
