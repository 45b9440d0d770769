// Which spare keycode gets a new keysym, and when a used one may be remapped.
#include <gtest/gtest.h>

#include "rc/x11/spare_keycodes.h"

namespace brivana::rc::x11 {
namespace {

using namespace std::chrono_literals;
using Clock = SpareKeycodes::Clock;

TEST(SpareKeycodes, BlankKeycodesFirstThenLeastRecentlyUsedNeverAHeldOne)
{
    SpareKeycodes pool(50ms);
    pool.add(200);
    pool.add(201);
    pool.add(202);
    pool.add(200);  // no duplicates
    EXPECT_EQ(pool.size(), 3u);

    pool.assign(200, 0x10000e9);
    pool.used(200);
    pool.assign(201, 0x10000f1);
    pool.used(201);
    EXPECT_EQ(pool.lookup(0x10000f1), KeyCode{201});
    EXPECT_EQ(pool.victim(), KeyCode{202});  // still blank

    pool.assign(202, 0x10020ac);
    EXPECT_EQ(pool.victim(), KeyCode{202});  // mapped but never pressed
    pool.used(202);
    EXPECT_EQ(pool.victim(), KeyCode{200});  // least recently used
    pool.used(200);
    EXPECT_EQ(pool.victim(), KeyCode{201});
    pool.hold(201);
    EXPECT_EQ(pool.victim(), KeyCode{202});
    pool.hold(202);
    pool.hold(200);
    EXPECT_EQ(pool.victim(), std::nullopt);
    pool.unhold(202);
    EXPECT_EQ(pool.victim(), KeyCode{202});
}

TEST(SpareKeycodes, UsedKeycodeRestsForTheQuietPeriodAfterDelivery)
{
    SpareKeycodes pool(50ms);
    pool.add(100);
    EXPECT_EQ(pool.reusableAt(100), Clock::time_point::min());
    EXPECT_FALSE(pool.needsSync(100));

    pool.assign(100, 0x1000100);
    EXPECT_EQ(pool.reusableAt(100), Clock::time_point::min());  // never pressed
    pool.used(100);
    EXPECT_TRUE(pool.needsSync(100));

    const auto t = Clock::now();
    pool.synced(t);
    EXPECT_FALSE(pool.needsSync(100));
    EXPECT_EQ(pool.reusableAt(100), t + 50ms);

    // Used again after that sync: it needs another sync before its time is known.
    pool.used(100);
    EXPECT_TRUE(pool.needsSync(100));
    pool.synced(t + 10ms);
    EXPECT_EQ(pool.reusableAt(100), t + 60ms);

    // A new keysym starts a fresh life.
    pool.assign(100, 0x1000101);
    EXPECT_EQ(pool.reusableAt(100), Clock::time_point::min());
    EXPECT_EQ(pool.lookup(0x1000100), std::nullopt);
    EXPECT_EQ(pool.mapped(), std::vector<KeyCode>{100});
}

}  // namespace
}  // namespace brivana::rc::x11
