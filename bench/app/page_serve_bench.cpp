// Serving a page file from the table (look-up and brotli decoding into a fresh buffer, as every
// request does) against its floor, a plain in-memory reply: a fresh copy of bytes that sit
// decoded in memory already. Prints time per request for each page file.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "lib/page_table.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
    double p50Us = 0;
    double p99Us = 0;
    double meanUs = 0;
};

template <typename F>
Figures measure(int rounds, F&& once) {
    std::vector<double> us;
    us.reserve(rounds);
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        once();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    Figures f;
    for (double v : us) f.meanUs += v;
    f.meanUs /= us.size();
    std::sort(us.begin(), us.end());
    f.p50Us = us[us.size() / 2];
    f.p99Us = us[us.size() * 99 / 100];
    return f;
}

}  // namespace

int main() {
    using namespace brivana;
    constexpr int kRounds = 20000;
    std::printf(
        "Serving a page file from the table vs a plain in-memory reply (%d requests each)\n",
        kRounds);
    std::printf("%-14s %8s %8s | %10s %10s %10s | %10s %10s | %6s\n", "file", "bytes", "stored",
                "table p50", "p99", "mean", "floor p50", "mean", "ratio");
    size_t sink = 0;
    for (const auto& entry : pages::builtinTable()) {
        const std::string path = entry.key;
        auto served = pages::serve(path);
        if (!served) {
            std::printf("%-14s does not decode\n", path.c_str());
            return 1;
        }
        const std::string decoded = served->bytes;
        // Warm both paths first.
        for (int i = 0; i < 200; ++i) sink += pages::serve(path)->bytes.size();
        const Figures table = measure(kRounds, [&] {
            auto page = pages::serve(path);
            sink += page->bytes.size() + page->contentType.size();
        });
        const Figures floor = measure(kRounds, [&] {
            std::string copy = decoded;
            std::string type = pages::contentTypeFor(path);
            sink += copy.size() + type.size();
        });
        std::printf("%-14s %8zu %8zu | %8.2fus %8.2fus %8.2fus | %8.2fus %8.2fus | %5.1fx\n",
                    path.c_str(), entry.size, entry.dataSize, table.p50Us, table.p99Us,
                    table.meanUs, floor.p50Us, floor.meanUs, table.meanUs / floor.meanUs);
    }
    std::printf("(checksum %zu)\n", sink);
    return 0;
}
