// rc_apply of 1000 "move" records: from reading the JSON text through carrying
// the batch out to the X server having processed it. Prints median and p95,
// once as the injector runs alone and once with the watch of the person's own
// input on (as while control is on) and the person idle: the watch must cost
// the injection path nothing measurable. Then the largest batches the per-batch
// budget lets through, which bound how long one batch can hold the UI thread.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "rc/batch_reader.h"
#include "rc/input_injector.h"
#include "rc/x11/local_input_watch.h"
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
    const auto measure = [&](std::vector<double>& ms) {
        for (int r = 0; r < runs + 3; ++r) {
            const auto start = std::chrono::steady_clock::now();
            const auto batch = readBatch(json);
            injector.apply(batch.events);
            synth->sync();
            const auto end = std::chrono::steady_clock::now();
            if (!batch.ok || batch.events.size() != 1000) return false;
            if (r >= 3)  // 3 warm-up runs
                ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        }
        std::sort(ms.begin(), ms.end());
        return true;
    };
    const auto print = [&](const char* what, const std::vector<double>& ms) {
        std::printf("rc_apply 1000 moves, read + apply + XSync, %d runs, %s\n", runs, what);
        std::printf("  median %.3f ms   (target <= 5 ms)\n", ms[ms.size() / 2]);
        std::printf("  p95    %.3f ms   (target <= 5 ms)\n",
                    ms[static_cast<std::size_t>(ms.size() * 0.95) - 1]);
    };

    // Alternating rounds, so that load on the machine falls on both alike.
    std::vector<double> alone, watched;
    auto watch = x11::LocalInputWatch::open({});
    if (!watch) {
        std::fprintf(stderr, "rc_apply_moves_bench: no XInput 2 for the watch\n");
        return 1;
    }
    for (int round = 0; round < 4; ++round) {
        injector.setLocalPause(nullptr);
        watch->setActive(false);
        if (!measure(alone)) return 1;
        injector.setLocalPause(&watch->pause());
        watch->setActive(true);
        if (!measure(watched)) return 1;
        if (watch->pause().begun() != 0) {
            std::fprintf(stderr, "rc_apply_moves_bench: the injector's own moves paused it\n");
            return 1;
        }
    }
    std::sort(alone.begin(), alone.end());
    std::sort(watched.begin(), watched.end());
    print("injector alone", alone);
    print("person's input watched, person idle", watched);
    std::printf("  median difference %+.3f ms\n",
                watched[watched.size() / 2] - alone[alone.size() / 2]);

    injector.setLocalPause(nullptr);
    watch->setActive(false);

    // The budget's limits, one at a time.
    const auto timeBatch = [&](const char* name, const std::string& batchJson) {
        std::vector<double> t;
        for (int r = 0; r < 10; ++r) {
            const auto s0 = std::chrono::steady_clock::now();
            const auto batch = readBatch(batchJson);
            if (!batch.ok || !overBudget(batch.events).empty()) {
                std::printf("  %s: not within the budget\n", name);
                return;
            }
            injector.apply(batch.events);
            synth->sync();
            t.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s0)
                    .count());
        }
        std::sort(t.begin(), t.end());
        std::printf("  %-44s median %.1f ms, worst %.1f ms\n", name, t[t.size() / 2], t.back());
    };
    std::printf(
        "largest batches within the budget (%zu records, %lld wheel lines, %zu characters)\n",
        kBatchBudget.records, static_cast<long long>(kBatchBudget.wheelLines),
        kBatchBudget.textChars);
    std::string wheel = R"({"events":[{"t":"move","x":5,"y":5})";
    for (int i = 0; i < 20; ++i) wheel += R"(,{"t":"wheel","amount":100})";
    timeBatch("wheel, 2000 lines", wheel + "]}");
    std::string records = R"({"events":[)";
    for (std::size_t i = 0; i < kBatchBudget.records; ++i)
        records += std::string(i ? "," : "") +
                   (i % 2 ? R"({"t":"key","k":"Shift"})" : R"({"t":"click","b":"middle"})");
    timeBatch("2000 records of clicks and keys", records + "]}");
    std::string text = R"({"events":[)";
    for (int r = 0; r < 100; ++r) {
        text += std::string(r ? "," : "") + R"({"t":"text","text":")";
        for (int i = 0; i < 100; ++i) text += static_cast<char>('a' + (r + i) % 26);
        text += R"("})";
    }
    timeBatch("10,000 characters of text on the layout", text + "]}");
    return 0;
}
