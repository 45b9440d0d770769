/*
 * Checks withoutDebuggingFlags on flag strings. Remote-debugging switches, with or without values,
 * and the origin and devtools switches are dropped. Other flags keep their order, joined by single
 * spaces and trimmed at both ends.
 */
#include "startup.h"

#include <gtest/gtest.h>

namespace brivana {
namespace {

TEST(DebuggingFlags, RemoteDebuggingFlagsAreTakenOutAndTheRestKept) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"--disable-gpu", "--disable-gpu"},
        {"--remote-debugging-port=9222", ""},
        {"--disable-gpu --remote-debugging-port=9222 --use-fake-device-for-media-stream",
         "--disable-gpu --use-fake-device-for-media-stream"},
        {"--remote-debugging-pipe --remote-allow-origins=* --auto-open-devtools-for-tabs "
         "--no-sandbox",
         "--no-sandbox"},
        {"  --disable-gpu   --remote-debugging-address=0.0.0.0 ", "--disable-gpu"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(withoutDebuggingFlags(c.in), QByteArray(c.out));
    }
}

}  // namespace
}  // namespace brivana
