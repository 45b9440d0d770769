// The person's own input against the technician's, on a real X server: a
// second master device (xinput create-master) plays the person, driven through
// its own XTEST devices by brivana-x-person-input; the injector posts through
// the core devices as in the application.
//
// Skipped when DISPLAY is unset.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "rc/batch_reader.h"
#include "rc/input_injector.h"
#include "rc/x11/local_input_watch.h"
#include "x11_recorder.h"

namespace brivana::rc {
namespace {

using namespace std::chrono_literals;
using testing::Recorded;
using testing::X11Recorder;

constexpr const char* kPerson = "brivana-person";

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

int run(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str());
}

class LocalInput : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set";
        probe_ = XOpenDisplay(nullptr);
        ASSERT_NE(probe_, nullptr);
        run(std::string("xinput remove-master '") + kPerson + " pointer'");
        ASSERT_EQ(run(std::string("xinput create-master ") + kPerson), 0) << "xinput create-master";
        recorder_ = std::make_unique<X11Recorder>(100, 100, 800, 500);
        ASSERT_TRUE(recorder_->ok()) << recorder_->error();
        watch_ = x11::LocalInputWatch::open({[this] { ++pauses_; }, [this] { ++stops_; }});
        ASSERT_NE(watch_, nullptr);
        injector_ = std::make_unique<InputInjector>();
        injector_->setLocalPause(&watch_->pause());
        apply(R"({"events":[{"t":"move","x":400,"y":300}]})");
        ASSERT_TRUE(pointerAt(400, 300));
        watch_->setActive(true);
        ASSERT_TRUE(watch_->stopKeyGrabbed());
        markerCode_ = XKeysymToKeycode(probe_, XK_F12);
    }

    void TearDown() override {
        injector_.reset();
        watch_.reset();
        recorder_.reset();
        if (probe_) {
            run(std::string("xinput remove-master '") + kPerson + " pointer'");
            XCloseDisplay(probe_);
        }
    }

    void apply(const std::string& json) {
        const auto r = readBatch(json);
        ASSERT_TRUE(r.ok) << r.reason;
        injector_->apply(r.events);
    }

    void person(const std::string& args) {
        ASSERT_EQ(run(std::string(BRIVANA_PERSON_INPUT) + " " + kPerson + " " + args), 0) << args;
    }

    // The core pointer, the one the technician moves.
    bool pointerAt(int x, int y, unsigned* mask = nullptr) {
        return eventually([&] {
            Window root, child;
            int rx, ry, wx, wy;
            unsigned m = 0;
            XQueryPointer(probe_, DefaultRootWindow(probe_), &root, &child, &rx, &ry, &wx, &wy, &m);
            if (mask) *mask = m;
            return rx == x && ry == y;
        });
    }

    // Waits for the person's pause to end, then sends the F12 marker and
    // returns what the recorder saw before it.
    std::vector<Recorded> afterPause() {
        EXPECT_TRUE(eventually([&] { return !watch_->pause().active(); }));
        apply(R"({"events":[{"t":"key","k":"F12"}]})");
        EXPECT_TRUE(recorder_->waitFor([&](const std::vector<Recorded>& evs) {
            for (const auto& e : evs)
                if (e.type == KeyRelease && e.code == markerCode_) return true;
            return false;
        })) << "the marker key never arrived";
        auto evs = recorder_->events();
        recorder_->clear();
        return evs;
    }

    Display* probe_ = nullptr;
    std::unique_ptr<X11Recorder> recorder_;
    std::unique_ptr<x11::LocalInputWatch> watch_;
    std::unique_ptr<InputInjector> injector_;
    std::atomic<int> pauses_{0}, stops_{0};
    unsigned markerCode_ = 0;
};

TEST_F(LocalInput, PersonsMoveDropsTheTechniciansMovesAndClicksUntilThePauseEnds) {
    apply(R"({"events":[{"t":"move","x":410,"y":300},{"t":"move","x":420,"y":310}]})");
    ASSERT_TRUE(pointerAt(420, 310));
    recorder_->clear();

    person("move 700 500");
    ASSERT_TRUE(eventually([&] { return pauses_ == 1; })) << "the person's move began no pause";
    EXPECT_EQ(watch_->pause().begun(), 1u) << "the technician's own moves began a pause";

    const auto begun = std::chrono::steady_clock::now();
    apply(R"({"events":[{"t":"move","x":500,"y":350},{"t":"click"},{"t":"click","b":"right"}]})");
    unsigned mask = 0;
    EXPECT_TRUE(pointerAt(420, 310, &mask));

    const auto evs = afterPause();
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 900ms) << "the pause ended early";
    for (const auto& e : evs) {
        EXPECT_NE(e.type, ButtonPress) << "a click during the pause went through";
        EXPECT_FALSE(e.type == MotionNotify && e.x == 500 && e.y == 350) << "a move went through";
    }

    // Afterwards the technician's moves land again.
    apply(R"({"events":[{"t":"move","x":600,"y":320}]})");
    EXPECT_TRUE(pointerAt(600, 320));
}

TEST_F(LocalInput, HeldButtonAndKeyAreLetGoOfWhenThePauseBegins) {
    apply(R"({"events":[{"t":"keydown","k":"Shift"},{"t":"down"}]})");
    unsigned mask = 0;
    ASSERT_TRUE(pointerAt(400, 300, &mask));
    ASSERT_TRUE(eventually([&] {
        pointerAt(400, 300, &mask);
        return (mask & Button1Mask) && (mask & ShiftMask);
    }));

    person("move 650 450");
    ASSERT_TRUE(eventually([&] { return pauses_ == 1; }));
    // The application posts the release to its UI thread when a pause begins;
    // here the technician's next batch does it.
    apply(R"({"events":[{"t":"move","x":420,"y":320}]})");
    EXPECT_TRUE(eventually([&] {
        pointerAt(400, 300, &mask);
        return !(mask & (Button1Mask | ShiftMask));
    })) << "mask still "
        << mask;
}

TEST_F(LocalInput, StopKeyWorksFromThePersonsKeyboardOnlyAndOnlyWhileActive) {
    // The technician cannot send it: the injector refuses the Escape.
    apply(R"({"events":[{"t":"keydown","k":"Control"},{"t":"keydown","k":"Alt"},
        {"t":"keydown","k":"Shift"},{"t":"key","k":"Escape"},{"t":"keyup","k":"Shift"},
        {"t":"keyup","k":"Alt"},{"t":"keyup","k":"Control"}]})");
    const KeyCode esc = XKeysymToKeycode(probe_, XK_Escape);
    for (const auto& e : afterPause())
        EXPECT_FALSE(e.type == KeyPress && e.code == esc) << "the injector typed the stop key";

    // The person presses it, with and without Caps Lock on.
    person("key Control_L+Alt_L+Shift_L+Escape");
    ASSERT_TRUE(eventually([&] { return stops_ == 1; })) << "the stop key did nothing";
    person("key Caps_Lock");
    person("key Control_L+Alt_L+Shift_L+Escape");
    EXPECT_TRUE(eventually([&] { return stops_ == 2; })) << "not with Caps Lock on";
    person("key Caps_Lock");

    // Control off: the key is not grabbed. Turning it on again and pressing
    // once more counts one press, so the earlier one was not seen.
    watch_->setActive(false);
    EXPECT_FALSE(watch_->stopKeyGrabbed());
    person("key Control_L+Alt_L+Shift_L+Escape");
    watch_->setActive(true);
    person("key Control_L+Alt_L+Escape");
    person("key Control_L+Alt_L+Shift_L+Escape");
    EXPECT_TRUE(eventually([&] { return stops_ == 3; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(stops_, 3);
}

}  // namespace
}  // namespace brivana::rc
