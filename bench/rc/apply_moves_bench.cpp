// rc_apply of 1000 "move" records: from reading the JSON text through carrying
// the batch out to the X server having processed it. Prints median and p95.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "rc/batch_reader.h"
#include "rc/input_injector.h"
#include "rc/x11/x11_synth.h"

using namespace brivana::rc;

int main() {
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "rc_apply_moves_bench: DISPLAY is not set\n");
        return 2;
    }
    std::string json = R"({"events":[)";
    for (int i = 0; i < 1000; ++i) {
        json += (i ? "," : "") + std::string(R"({"t":"move","x":)") +
                std::to_string(100 + (i * 37) % 1000) + R"(,"y":)" +
                std::to_string(100 + (i * 53) % 600) + "}";
    }
    json += "]}";

    InputInjector injector;
    injector.apply({});  // creates the backend outside the timed runs
    auto* synth = dynamic_cast<x11::X11Synth*>(injector.synth());
    if (!synth) {
        std::fprintf(stderr, "rc_apply_moves_bench: cannot open the display\n");
        return 1;
    }

    constexpr int runs = 50;
    std::vector<double> ms;
    for (int r = 0; r < runs + 3; ++r) {
        const auto start = std::chrono::steady_clock::now();
        const auto batch = readBatch(json);
        injector.apply(batch.events);
        synth->sync();
        const auto end = std::chrono::steady_clock::now();
        if (!batch.ok || batch.events.size() != 1000) return 1;
        if (r >= 3)
            ms.push_back(
                std::chrono::duration<double, std::milli>(end - start).count());  // 3 warm-up runs
    }
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];
    const double p95 = ms[static_cast<std::size_t>(ms.size() * 0.95) - 1];
    std::printf("rc_apply 1000 moves, read + apply + XSync, %d runs\n", runs);
    std::printf("  median %.3f ms   (target <= 5 ms)\n", median);
    std::printf("  p95    %.3f ms   (target <= 5 ms)\n", p95);
    return 0;
}
