// Typing 10,000 characters, half of them outside the US layout, into a
// recorder window: characters per second until the last one arrived, and how
// many were lost or reordered. Two texts: Spanish accents and signs (a few
// distinct characters that stay on borrowed keycodes) and a Greek/Cyrillic
// mix with more distinct characters than there are spare keycodes (the
// backend must keep remapping).
//
// Then the same two kinds of text, 2,000 characters each, into a real GTK 3
// entry (zenity --entry), and `xdotool type` (its default 12 ms delay) into
// the same kind of entry as the floor to compare with.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "rc/batch_reader.h"
#include "rc/input_injector.h"
#include "rc/utf8.h"
#include "rc/x11/x11_synth.h"
#include "x11_recorder.h"

using namespace brivana::rc;

namespace {

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Code points that differ from the expected text, position by position, plus
// those missing or extra at the end.
std::size_t mismatches(const std::string& want, const std::string& got) {
    const auto w = decodeUtf8(want).value_or(std::u32string{});
    const auto g = decodeUtf8(got).value_or(std::u32string{});
    std::size_t n = w.size() > g.size() ? w.size() - g.size() : g.size() - w.size();
    for (std::size_t i = 0; i < std::min(w.size(), g.size()); ++i) n += w[i] != g[i];
    return n;
}

std::u32string mixedText(const std::u32string& outside, int total) {
    std::u32string text;
    for (int i = 0; i < total; ++i) {
        text += (i % 2 == 0) ? static_cast<char32_t>(U'a' + (i / 2) % 26)
                             : outside[(i * 7 / 2) % outside.size()];
    }
    return text;
}

std::string utf8(const std::u32string& text) {
    std::string out;
    for (char32_t c : text) out += encodeUtf8(c);
    return out;
}

// Where the received text first differs from the expected one: up to three
// places, each with a few characters of context, to tell a reordering from a
// character decoded with another burst's keysym.
void printDifferences(const std::string& want, const std::string& got) {
    const auto w = decodeUtf8(want).value_or(std::u32string{});
    const auto g = decodeUtf8(got).value_or(std::u32string{});
    int shown = 0;
    for (std::size_t i = 0; i < std::min(w.size(), g.size()) && shown < 3; ++i) {
        if (w[i] == g[i]) continue;
        const std::size_t from = i >= 4 ? i - 4 : 0;
        std::printf("    at %zu: expected \"%s\", got \"%s\"\n", i,
                    utf8(w.substr(from, 10)).c_str(), utf8(g.substr(from, 10)).c_str());
        ++shown;
        i += 10;
    }
    if (w.size() != g.size())
        std::printf("    %zu characters expected, %zu arrived\n", w.size(), g.size());
}

std::string shell(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// A zenity entry with its standard output on a pipe, focused.
struct Entry {
    pid_t pid = -1;
    int out = -1;

    bool open() {
        int fds[2];
        if (pipe(fds) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        char* argv[] = {const_cast<char*>("zenity"), const_cast<char*>("--entry"),
                        const_cast<char*>("--text=bench"), nullptr};
        const int rc = posix_spawnp(&pid, "zenity", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) return false;
        out = fds[0];
        std::string id;
        for (int i = 0; i < 200 && id.empty(); ++i) {
            id = shell("xdotool search --onlyvisible --pid " + std::to_string(pid) +
                       " 2>/dev/null | tail -1");
            if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (id.empty()) return false;
        shell("xdotool windowfocus --sync " + id);
        return true;
    }

    // What the entry printed when it was confirmed.
    std::string result() {
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = read(out, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
        waitpid(pid, nullptr, 0);
        close(out);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    ~Entry() {
        if (pid > 0) kill(pid, SIGTERM);
    }
};

void runGtk(const char* name, const std::u32string& outside) {
    constexpr int total = 2000;
    const std::string expected = utf8(mixedText(outside, total));
    std::string json = R"({"events":[)";
    for (std::size_t i = 0; i < expected.size();) {
        // Records of about 200 bytes, split on character boundaries.
        std::size_t end = std::min(expected.size(), i + 200);
        while (end < expected.size() && (static_cast<unsigned char>(expected[end]) & 0xC0) == 0x80)
            ++end;
        json += (i ? "," : "") + std::string(R"({"t":"text","text":)") +
                jsonString(expected.substr(i, end - i)) + "}";
        i = end;
    }
    json += R"(,{"t":"key","k":"Enter"}]})";
    const auto batch = readBatch(json);

    Entry entry;
    if (!entry.open()) {
        std::printf("typing into a GTK 3 entry: %s: zenity did not start, skipped\n", name);
        return;
    }
    InputInjector injector;
    const auto start = std::chrono::steady_clock::now();
    injector.apply(batch.events);
    const std::string got = entry.result();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::size_t wrong = mismatches(expected, got);
    std::printf("typing %d characters into a GTK 3 entry (zenity): %s\n", total, name);
    std::printf("  %.0f characters per second, %zu lost or reordered\n", total / seconds, wrong);
    if (auto* synth = dynamic_cast<x11::X11Synth*>(injector.synth())) {
        const auto st = synth->stats();
        std::printf("  %zu bursts, %zu pings, %zu unanswered within %lld ms\n", st.bursts, st.pings,
                    st.pingTimeouts, static_cast<long long>(x11::X11Synth::kReceiverBound.count()));
    }
    if (wrong) printDifferences(expected, got);

    Entry floor;
    if (!floor.open()) return;
    const auto t0 = std::chrono::steady_clock::now();
    const std::string quoted = "'" + expected + "'";  // the texts hold no quote
    shell("xdotool type -- " + quoted + " && xdotool key Return");
    const std::string typed = floor.result();
    const double floorSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf(
        "  xdotool type (12 ms delay) into the same entry: %.0f characters per second, "
        "%zu lost or reordered\n",
        total / floorSeconds, mismatches(expected, typed));
}

bool run(const char* name, const std::u32string& outside) {
    constexpr int total = 10000;
    const std::u32string text = mixedText(outside, total);
    const std::string expected = utf8(text);

    // Ten batches of ten "text" records of 100 characters, as the page sends them.
    std::vector<std::vector<Ev>> batches;
    for (int b = 0; b < 10; ++b) {
        std::string json = R"({"events":[)";
        for (int r = 0; r < 10; ++r) {
            std::string chunk;
            for (int i = 0; i < 100; ++i) chunk += encodeUtf8(text[b * 1000 + r * 100 + i]);
            json +=
                (r ? "," : "") + std::string(R"({"t":"text","text":)") + jsonString(chunk) + "}";
        }
        json += "]}";
        auto parsed = readBatch(json);
        if (!parsed.ok) {
            std::fprintf(stderr, "bad batch: %s\n", parsed.reason.c_str());
            return false;
        }
        batches.push_back(std::move(parsed.events));
    }

    testing::X11Recorder recorder(100, 100, 600, 400);
    if (!recorder.ok()) {
        std::fprintf(stderr, "recorder: %s\n", recorder.error().c_str());
        return false;
    }
    InputInjector injector;
    injector.apply(readBatch(R"({"events":[{"t":"move","x":300,"y":300}]})").events);
    auto* synth = dynamic_cast<x11::X11Synth*>(injector.synth());
    if (!synth) return false;
    synth->sync();

    const auto start = std::chrono::steady_clock::now();
    for (const auto& b : batches) injector.apply(b);
    // Wait until as many characters arrived as were sent (or nothing more comes).
    std::string got;
    auto lastChange = std::chrono::steady_clock::now();
    std::size_t lastSize = 0;
    auto end = start;
    for (;;) {
        got = recorder.text();
        const auto now = std::chrono::steady_clock::now();
        if (got.size() != lastSize) {
            lastSize = got.size();
            lastChange = now;
            end = now;
        }
        if (got.size() >= expected.size() || now - lastChange > std::chrono::seconds(5)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double seconds = std::chrono::duration<double>(end - start).count();
    const auto stats = synth->stats();
    std::printf("typing %d characters, half outside the US layout: %s\n", total, name);
    std::printf("  %.0f characters per second   (target >= 500)\n", total / seconds);
    std::printf("  %zu characters lost or reordered   (target 0)\n", mismatches(expected, got));
    std::printf(
        "  %zu keymap changes in %zu bursts, %zu waits before a burst, %zu keymap reloads, %zu "
        "spare keycodes\n",
        stats.remaps, stats.bursts, stats.waits, stats.reloads, stats.spareCount);
    return true;
}

}  // namespace

int main() {
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "rc_typing_bench: DISPLAY is not set\n");
        return 2;
    }
    const std::u32string spanish = U"áéíóúñÁÉÍÓÚÑ¿¡üÜ€";
    std::u32string many;
    for (char32_t c = 0x3B1; c <= 0x3C9; ++c) many += c;
    for (char32_t c = 0x430; c <= 0x44F; ++c) many += c;
    bool ok = run("Spanish accents and signs (17 distinct)", spanish);
    ok = run("Greek and Cyrillic letters (57 distinct)", many) && ok;
    runGtk("Spanish accents and signs (17 distinct)", spanish);
    runGtk("Greek and Cyrillic letters (57 distinct)", many);
    return ok ? 0 : 1;
}
