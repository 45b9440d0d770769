/*
 * Tests the built-in page table, whose entries hold a compressed page with the size it expands to.
 * serve() looks up a path and gives back the decompressed bytes with a content type, or nothing.
 * Served pages are compared with the source files in BRIVANA_PAGES_DIR, and stored forms must be
 * smaller than the pages. Hand-built tables with damaged streams or wrong stated sizes must be
 * refused, and the type follows the extension.
 */
#include "lib/page_table.h"

#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace brivana::pages {
namespace {

// A file that cannot be opened yields an empty string, which the ASSERT in the round-trip test
// rejects.
std::string readSource(const std::string& name) {
    std::ifstream in(std::string(BRIVANA_PAGES_DIR) + "/" + name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<unsigned char> compress(const std::string& data) {
    // The buffer is the encoder's worst case plus slack. size goes in as the buffer length and
    // comes out as the compressed length, so the vector is shrunk to fit.
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(data.size()) + 16);
    size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                                      reinterpret_cast<const uint8_t*>(data.data()), &size,
                                      out.data()));
    out.resize(size);
    return out;
}

TEST(PageTable, EveryPageFileRoundTripsByteForByteWithItsContentType) {
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"index.html", "text/html"},
        {"styles.css", "text/css"},
        {"rtc.js", "text/javascript"},
        {"app.js", "text/javascript"},
        {"overlay.html", "text/html"}};
    std::set<std::string> keys;
    // The key set must equal these five exactly, so an extra or missing entry fails.
    for (const PageEntry& entry : builtinTable()) keys.insert(entry.key);
    EXPECT_EQ(keys, (std::set<std::string>{"/index.html", "/styles.css", "/rtc.js", "/app.js",
                                           "/overlay.html"}));

    for (const auto& [name, type] : expected) {
        SCOPED_TRACE(name);
        const std::string source = readSource(name);
        ASSERT_FALSE(source.empty());
        auto served = serve("/" + name);
        ASSERT_TRUE(served.has_value());
        EXPECT_EQ(served->bytes, source);
        EXPECT_EQ(served->contentType, type);
        // Query and fragment are not part of the path.
        auto withQuery = serve("/" + name + "?v=2#top");
        ASSERT_TRUE(withQuery.has_value());
        EXPECT_EQ(withQuery->bytes, source);
    }
}

TEST(PageTable, StoredFormIsCompressed) {
    for (const PageEntry& entry : builtinTable()) {
        SCOPED_TRACE(entry.key);
        EXPECT_LT(entry.dataSize, entry.size);
    }
}

// Lookup is exact and case-sensitive. There is no default page for "/", no leading slash is added,
// and "..", doubled slashes and a trailing slash are not normalized away.
TEST(PageTable, PathsOutsideTheTableAreNotFound) {
    for (const char* path :
         {"/", "", "/missing.html", "index.html", "/INDEX.HTML", "/../index.html", "/index.html/",
          "//index.html", "/pages/index.html"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(serve(path).has_value());
    }
}

TEST(PageTable, EntryWhoseStreamDoesNotDecodeIsNotFound) {
    const std::string text = "<!DOCTYPE html><p>hola, qué tal</p>\n";
    const std::vector<unsigned char> good = compress(text);

    std::vector<unsigned char> flipped = good;
    // One byte in the middle of the stream is altered.
    flipped[flipped.size() / 2] ^= 0x5a;
    // The last three bytes of the stream are cut off.
    std::vector<unsigned char> truncated(good.begin(), good.end() - 3);
    const std::vector<unsigned char> garbage = {'n', 'o', 't', ' ', 'b', 'r', 'o', 't', 'l', 'i'};

    const PageEntry table[] = {
        {"/good.html", text.size(), good.data(), good.size()},
        {"/flipped.html", text.size(), flipped.data(), flipped.size()},
        {"/truncated.html", text.size(), truncated.data(), truncated.size()},
        {"/garbage.js", text.size(), garbage.data(), garbage.size()},
        {"/short.css", text.size() - 1, good.data(),
         good.size()},  // stream longer than stored size
        {"/long.css", text.size() + 1, good.data(),
         good.size()},  // stream shorter than stored size
    };
    auto ok = serve(table, "/good.html");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->bytes, text);
    for (const char* path :
         {"/flipped.html", "/truncated.html", "/garbage.js", "/short.css", "/long.css"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(serve(table, path).has_value());
    }
}

TEST(PageTable, ContentTypeFollowsTheExtension) {
    EXPECT_EQ(contentTypeFor("/a.html"), "text/html");
    EXPECT_EQ(contentTypeFor("/a.js"), "text/javascript");
    EXPECT_EQ(contentTypeFor("/a.css"), "text/css");
    // An unknown extension gives an empty type. "/html" has no dot, so it has no extension at all.
    EXPECT_EQ(contentTypeFor("/a.png"), "");
    EXPECT_EQ(contentTypeFor("/html"), "");
}

}  // namespace
}  // namespace brivana::pages
