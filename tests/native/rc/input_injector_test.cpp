// The injector's own rules, seen through a backend that writes down each call:
// what is skipped, the order of calls, one flush per batch, the lazy backend
// and the keys and buttons releaseHeld() lets go of. The X11 tests check the
// same paths against a real server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "rc/batch_reader.h"
#include "rc/input_injector.h"
#include "rc/utf8.h"

namespace brivana::rc {
namespace {

class CallLog : public InputSynth {
public:
    explicit CallLog(std::vector<std::string>& out) : out_(out) {}
    bool moveTo(std::int32_t x, std::int32_t y) override {
        return add("move " + std::to_string(x) + "," + std::to_string(y));
    }
    bool button(Button b, bool press) override {
        static const char* names[] = {"left", "middle", "right"};
        return add(std::string(press ? "press " : "release ") + names[static_cast<int>(b)]);
    }
    bool wheel(std::int32_t lines) override { return add("wheel " + std::to_string(lines)); }
    Outcome key(const Key& k, bool press) override {
        std::string name = k.kind == Key::Kind::Named
                               ? "named" + std::to_string(static_cast<int>(k.named))
                               : "char" + std::to_string(static_cast<unsigned>(k.ch));
        if (press && k.kind == Key::Kind::Char && waitOn(k.ch)) return Outcome::Wait;
        add(std::string(press ? "keydown " : "keyup ") + name);
        return Outcome::Done;
    }
    // Types up to the first character it is told to wait for.
    Outcome typeText(std::u32string_view t, std::size_t& typed) override {
        std::string out;
        for (typed = 0; typed < t.size(); ++typed) {
            if (waitOn(t[typed])) break;
            out += encodeUtf8(t[typed]);
        }
        if (!out.empty()) add("text " + out);
        return typed < t.size() ? Outcome::Wait : Outcome::Done;
    }
    bool flush() override { return add("flush"); }

    // Characters that make the backend wait once, as a keymap change would.
    std::u32string waitFor;

private:
    bool waitOn(char32_t c) {
        const auto at = waitFor.find(c);
        if (at == std::u32string::npos) return false;
        waitFor.erase(at, 1);
        return true;
    }

    bool add(std::string s) {
        out_.push_back(std::move(s));
        return true;
    }
    std::vector<std::string>& out_;
};

const std::string kShift = "named" + std::to_string(static_cast<int>(NamedKey::Shift));
const std::string kCharA = "char" + std::to_string(static_cast<unsigned>(U'a'));

class InjectorLogic : public ::testing::Test {
protected:
    InjectorLogic()
        : injector([this] {
              ++created;
              return std::make_unique<CallLog>(calls);
          }) {}

    void apply(const char* json) {
        const auto r = readBatch(json);
        ASSERT_TRUE(r.ok) << r.reason;
        injector.apply(r.events);
    }

    std::vector<std::string> calls;
    int created = 0;
    InputInjector injector;
};

TEST_F(InjectorLogic, CarriesOutInOrderSkippingWhatMeansNothingAndFlushesOnce) {
    apply(R"({"events":[
        {"t":"move"},
        {"t":"Move","x":5},
        {"t":"click","b":"LEFT"},
        {"t":"down","b":"middle"},
        {"t":"up","b":"right"},
        {"t":"wheel","amount":0},
        {"t":"wheel","amount":-3},
        {"t":"text","text":""},
        {"t":"text","text":"hola"},
        {"t":"key","k":"enter"},
        {"t":"key","k":"Insert"},
        {"t":"key","k":""},
        {"t":"key","k":"A"},
        {"t":"keydown","k":"Shift"},
        {"t":"keyup","k":"Shift"},
        {"t":"","k":"a"},
        {"t":"move","x":-7,"y":2147483647}
    ]})");
    const std::vector<std::string> want = {
        "move 0,0",        "press left",        "release left",    "press middle",
        "release right",   "wheel -3",          "text hola",       "keydown " + kCharA,
        "keyup " + kCharA, "keydown " + kShift, "keyup " + kShift, "move -7,2147483647",
        "flush",
    };
    EXPECT_EQ(calls, want);
    EXPECT_EQ(created, 1);
}

TEST_F(InjectorLogic, BackendIsMadeOnceAndKept) {
    apply(R"({"events":[]})");
    apply(R"({"events":[{"t":"move"}]})");
    EXPECT_EQ(created, 1);
    EXPECT_EQ(calls, (std::vector<std::string>{"flush", "move 0,0", "flush"}));
}

TEST_F(InjectorLogic, HugeWheelIsBounded) {
    apply(R"({"events":[{"t":"wheel","amount":2147483647},{"t":"wheel","amount":-2147483648}]})");
    EXPECT_EQ(calls, (std::vector<std::string>{"wheel 10000", "wheel -10000", "flush"}));
}

TEST_F(InjectorLogic, ReleaseHeldLetsGoOfWhatWasPressedAndNotReleased) {
    apply(R"({"events":[
        {"t":"keydown","k":"Shift"},
        {"t":"keydown","k":"a"},
        {"t":"keydown","k":"A"},
        {"t":"down"},
        {"t":"down","b":"right"},
        {"t":"up","b":"right"},
        {"t":"keyup","k":"Control"},
        {"t":"up","b":"middle"}
    ]})");
    calls.clear();
    injector.releaseHeld();
    // Keys in reverse order of pressing; "a" and "A" are one key; the right
    // button went up; the stray keyup and up changed nothing.
    EXPECT_EQ(calls, (std::vector<std::string>{"keyup " + kCharA, "keyup " + kShift, "release left",
                                               "flush"}));
    calls.clear();
    injector.releaseHeld();
    EXPECT_EQ(calls, (std::vector<std::string>{"flush"}));
}

TEST_F(InjectorLogic, ClickAndKeyLeaveNothingHeld) {
    apply(R"({"events":[
        {"t":"down"},{"t":"click"},
        {"t":"keydown","k":"Shift"},{"t":"key","k":"Shift"},
        {"t":"click","b":"right"},{"t":"key","k":"x"}
    ]})");
    calls.clear();
    injector.releaseHeld();
    EXPECT_EQ(calls, (std::vector<std::string>{"flush"}));
}

TEST_F(InjectorLogic, StopKeyIsRefusedOnlyWithAllThreeModifiersHeld) {
    const std::string esc = "named" + std::to_string(static_cast<int>(NamedKey::Escape));
    struct Case {
        const char* held;  // keydown records before the Escape
        bool typed;
    };
    const Case cases[] = {
        {R"({"t":"keydown","k":"Control"},{"t":"keydown","k":"Alt"},{"t":"keydown","k":"Shift"})",
         false},
        {R"({"t":"keydown","k":"Shift"},{"t":"keydown","k":"Alt"},{"t":"keydown","k":"Control"})",
         false},
        {R"({"t":"keydown","k":"Control"},{"t":"keydown","k":"Alt"})", true},
        {R"({"t":"keydown","k":"Control"},{"t":"keydown","k":"Alt"},{"t":"keydown","k":"Shift"},{"t":"keyup","k":"Shift"})",
         true},
    };
    for (const auto& c : cases) {
        for (const char* kind : {"key", "keydown"}) {
            calls.clear();
            apply(
                (std::string(R"({"events":[)") + c.held + R"(,{"t":")" + kind + R"(","k":"Esc"}]})")
                    .c_str());
            const bool pressed =
                std::find(calls.begin(), calls.end(), "keydown " + esc) != calls.end();
            EXPECT_EQ(pressed, c.typed) << c.held << " then " << kind;
            injector.releaseHeld();
        }
    }
}

TEST_F(InjectorLogic, LocalPauseDropsBatchesAndLetsGoOfHeldInputOnce) {
    LocalPause pause;
    injector.setLocalPause(&pause);
    apply(R"({"events":[{"t":"keydown","k":"Shift"},{"t":"down"}]})");
    calls.clear();

    // The person moves: the next batch is dropped, and what the technician
    // held is let go of first.
    ASSERT_TRUE(pause.note(LocalPause::Clock::now()));
    apply(R"({"events":[{"t":"move","x":5,"y":5},{"t":"click"}]})");
    EXPECT_EQ(calls, (std::vector<std::string>{"keyup " + kShift, "release left", "flush"}));
    calls.clear();
    apply(R"({"events":[{"t":"move","x":6,"y":6}]})");
    EXPECT_TRUE(calls.empty());

    // Once the pause is over the technician's input goes through again.
    pause.reset();
    apply(R"({"events":[{"t":"move","x":7,"y":7}]})");
    EXPECT_EQ(calls, (std::vector<std::string>{"move 7,7", "flush"}));
}

TEST(LocalPauseTiming, LastsTheHoldAfterTheLastOwnEvent) {
    using namespace std::chrono_literals;
    LocalPause pause;
    const auto t0 = LocalPause::Clock::now();
    EXPECT_FALSE(pause.active(t0));
    EXPECT_TRUE(pause.note(t0));
    EXPECT_FALSE(pause.note(t0 + 600ms)) << "an event during a pause extends it";
    EXPECT_EQ(pause.begun(), 1u);
    EXPECT_TRUE(pause.active(t0 + 600ms + LocalPause::kHold - 1ms));
    EXPECT_FALSE(pause.active(t0 + 600ms + LocalPause::kHold));
    EXPECT_TRUE(pause.note(t0 + 600ms + LocalPause::kHold)) << "a later event begins a new pause";
    EXPECT_EQ(pause.begun(), 2u);
    pause.reset();
    EXPECT_FALSE(pause.active(t0 + 601ms));
}

TEST(InjectorFactory, FailedCreationDropsTheBatchAndTheNextTriesAgain) {
    std::vector<std::string> calls;
    int attempts = 0;
    InputInjector injector([&]() -> std::unique_ptr<InputSynth> {
        if (++attempts == 1) return nullptr;
        return std::make_unique<CallLog>(calls);
    });
    const auto batch = readBatch(R"({"events":[{"t":"move","x":1,"y":2}]})").events;
    injector.releaseHeld();  // nothing yet: must not create anything
    EXPECT_EQ(attempts, 0);
    injector.apply(batch);
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(injector.synth(), nullptr);
    EXPECT_TRUE(calls.empty());
    injector.apply(batch);
    EXPECT_EQ(attempts, 2);
    EXPECT_NE(injector.synth(), nullptr);
    EXPECT_EQ(calls, (std::vector<std::string>{"move 1,2", "flush"}));
}

// The injector with a scheduler that only collects what it is asked to run
// later, as the event loop would.
class InjectorWaits : public ::testing::Test {
protected:
    InjectorWaits()
        : injector(
              [this] {
                  auto log = std::make_unique<CallLog>(calls);
                  log->waitFor = U"\u0436\u20ac";  // "ж" and "€" wait once each
                  return log;
              },
              [this](InputSynth::Clock::time_point, std::function<void()> task) {
                  later.push_back(std::move(task));
              }) {}

    void apply(const char* json) {
        const auto r = readBatch(json);
        ASSERT_TRUE(r.ok) << r.reason;
        injector.apply(r.events);
    }
    // Runs what was scheduled, as the event loop would, until nothing is left.
    void runLater() {
        while (!later.empty()) {
            auto task = std::move(later.front());
            later.erase(later.begin());
            task();
        }
    }

    std::vector<std::string> calls;
    std::vector<std::function<void()>> later;
    InputInjector injector;
};

TEST_F(InjectorWaits, ReturnsAtAWaitAndLaterBatchesKeepTheirPlace) {
    apply(R"({"events":[{"t":"text","text":"ab\u0436cd"},{"t":"move","x":1}]})");
    // Stopped at "ж": what came before went out, nothing after it.
    EXPECT_EQ(calls, (std::vector<std::string>{"text ab", "flush"}));
    ASSERT_EQ(later.size(), 1u);
    EXPECT_TRUE(injector.busy());
    apply(R"({"events":[{"t":"key","k":"\u20ac"},{"t":"move","x":2}]})");
    EXPECT_EQ(calls.size(), 2u) << "a later batch overtook the waiting one";
    runLater();
    const std::vector<std::string> want = {
        "text ab",          "flush",          "text \u0436cd", "move 1,0", "flush", "flush",
        "keydown char8364", "keyup char8364", "move 2,0",      "flush",
    };
    EXPECT_EQ(calls, want);
    EXPECT_FALSE(injector.busy());
}

TEST_F(InjectorWaits, ReleaseHeldDropsWhatWaitsAndItsContinuation) {
    apply(
        R"({"events":[{"t":"down"},{"t":"keydown","k":"Shift"},{"t":"text","text":"x\u0436y"}]})");
    ASSERT_EQ(later.size(), 1u);
    calls.clear();
    injector.releaseHeld();
    EXPECT_EQ(calls, (std::vector<std::string>{"keyup " + kShift, "release left", "flush"}));
    EXPECT_FALSE(injector.busy());
    calls.clear();
    runLater();  // the old continuation must do nothing
    EXPECT_TRUE(calls.empty());
    apply(R"({"events":[{"t":"text","text":"z"}]})");
    EXPECT_EQ(calls, (std::vector<std::string>{"text z", "flush"}));
}

TEST(InjectorLifetime, DestroyingTheInjectorLetsGoOfHeldKeysAndButtons) {
    std::vector<std::string> calls;
    {
        InputInjector injector([&] { return std::make_unique<CallLog>(calls); });
        const auto r = readBatch(
            R"({"events":[{"t":"keydown","k":"Shift"},{"t":"down"},{"t":"down","b":"right"}]})");
        ASSERT_TRUE(r.ok);
        injector.apply(r.events);
        calls.clear();
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"keyup " + kShift, "release left", "release right",
                                               "flush"}));
}

}  // namespace
}  // namespace brivana::rc
