// Which spare keycode gets a new keysym.
#include <gtest/gtest.h>

#include "rc/x11/spare_keycodes.h"

namespace brivana::rc::x11 {
namespace {

TEST(SpareKeycodes, BlankFirstThenNeverPressedThenLeastRecentlyUsedNeverAHeldOne) {
    SpareKeycodes pool;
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
    EXPECT_EQ(pool.lookup(0x1000123), std::nullopt);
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

    // A new keysym starts afresh; the old one is no longer found.
    pool.assign(202, 0x1000101);
    EXPECT_EQ(pool.lookup(0x10020ac), std::nullopt);
    EXPECT_EQ(pool.keysymOf(202), KeySym{0x1000101});
    EXPECT_EQ(pool.mapped().size(), 3u);
    pool.remove(201);
    EXPECT_FALSE(pool.contains(201));
    EXPECT_EQ(pool.mapped().size(), 2u);
}

}  // namespace
}  // namespace brivana::rc::x11
