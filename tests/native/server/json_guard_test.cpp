// Depth and size checks on outside JSON, made without recursion.
#include "json_guard.h"

#include <string>

#include <gtest/gtest.h>

namespace brivana {
namespace {

using json = nlohmann::ordered_json;

// Depth is how deeply [ and { are nested: {"a":[1,{"b":[]}]} opens {, [, { and [ for 4. A bare
// string is 0. Each case must pass at its own depth and fail at one less.
TEST(JsonGuard, DepthCountsArraysAndObjectsButNotBracketsInStrings) {
    const std::pair<std::string, int> cases[] = {
        {"{}", 1},
        {"{\"a\":[1,{\"b\":[]}]}", 4},
        {"{\"s\":\"[[[[{{{{\"}", 1},
        {"{\"s\":\"\\\"[[[[\"}", 1},  // an escaped quote does not end the string
        {"[[],[],[[]]]", 3},
        {"\"plain\"", 0},
    };
    for (const auto& [text, depth] : cases) {
        EXPECT_TRUE(jsonDepthWithin(text, depth)) << text;
        if (depth > 0) {
            EXPECT_FALSE(jsonDepthWithin(text, depth - 1)) << text;
        }
    }
    // 100000 nested arrays, a depth no recursive walk would get through safely, must be refused at
    // kMaxJsonDepth.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_FALSE(jsonDepthWithin(deep, kMaxJsonDepth));
}

TEST(JsonGuard, SizeMatchesTheCompactTextAtTheLimit) {
    const json samples[] = {
        json::parse(R"({"pid":"c1","c":{"candidate":"x y \"z\"","sdpMLineIndex":0}})"),
        json::parse(R"({"pts":[[0.125,0.5],[1e-7,3],[-12,4.0]],"t":"stroke","on":true,"n":null})"),
        json::parse(R"({"ctl":"\u0001\u001f tab\t","big":18446744073709551615,"neg":-5})"),
        json::parse(R"({"empty":{},"list":[]})"),
    };
    for (const json& v : samples) {
        // The exact size is the compact dump. The check must accept 16 bytes over it and refuse
        // one byte under it.
        const size_t exact = v.dump().size();
        // The estimate never undercounts, and overcounts by little.
        EXPECT_TRUE(jsonSizeWithin(v, exact + 16)) << v.dump();
        EXPECT_FALSE(jsonSizeWithin(v, exact - 1)) << v.dump();
    }
}

TEST(JsonGuard, SizeCheckOfAHugeValueStopsEarly) {
    json big = json::array();
    // 100000 strings of ten characters make more than a megabyte of compact text against a 64 KiB
    // limit.
    for (int i = 0; i < 100000; ++i) big.push_back("0123456789");
    EXPECT_FALSE(jsonSizeWithin(big, 64 * 1024));
}

}  // namespace
}  // namespace brivana
