// Input injected into a real X server (Xvfb in CI), checked with a recorder
// window of the tests' own and with XQueryPointer.
//
// Skipped when DISPLAY is unset; when it is set but unusable, the tests fail.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "rc/batch_reader.h"
#include "rc/input_injector.h"
#include "rc/utf8.h"
#include "rc/x11/borrowed_marks.h"
#include "rc/x11/x11_synth.h"
#include "x11_recorder.h"

namespace brivana::rc {
namespace {

using testing::Recorded;
using testing::X11Recorder;

// Recorder window in root coordinates, spanning x 100 to 900 and y 100 to 600, so the setup
// position 400,300 lies inside it.
constexpr int kWinX = 100, kWinY = 100, kWinW = 800, kWinH = 500;

class X11Injection : public ::testing::Test {
protected:
    // Order matters: the pointer is first placed and confirmed at 400,300, which proves injection
    // works at all; untilMarker then drains whatever the setup produced, so every test begins with
    // an empty recording.
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set";
        probe_ = XOpenDisplay(nullptr);
        ASSERT_NE(probe_, nullptr) << "DISPLAY is set but the display cannot be opened";
        recorder_ = std::make_unique<X11Recorder>(kWinX, kWinY, kWinW, kWinH);
        ASSERT_TRUE(recorder_->ok()) << recorder_->error();
        injector_ = std::make_unique<InputInjector>();
        // Pointer inside the recorder window, then a clean slate.
        apply(R"({"events":[{"t":"move","x":400,"y":300}]})");
        ASSERT_TRUE(pointerAt(400, 300));
        // The injector makes its backend on the first apply, so a null synth here means creating
        // the backend failed.
        ASSERT_NE(injector_->synth(), nullptr);
        // Looked up once; every marker relies on F12 having a key in the current layout.
        markerCode_ = XKeysymToKeycode(probe_, XK_F12);
        untilMarker();
    }

    // The injector goes first, before the probe connection closes; destroying it is when its
    // backend gives back borrowed keycodes, as BorrowedKeycodesAreGivenBackWhenTheBackendGoes
    // checks.
    void TearDown() override {
        injector_.reset();
        recorder_.reset();
        if (probe_) XCloseDisplay(probe_);
    }

    // Fails the test on a batch that does not parse, so each test's JSON is known to be accepted
    // before anything is injected.
    void apply(const std::string& json) {
        const auto r = readBatch(json);
        ASSERT_TRUE(r.ok) << r.reason;
        injector_->apply(r.events);
    }

    // Sends an F12 key behind everything injected so far, waits for it and
    // returns what the recorder saw before it; the recording starts afresh.
    std::vector<Recorded> untilMarker() {
        // The marker only proves earlier events arrived if injection keeps order; the fast-typing
        // test depends on that too.
        apply(R"({"events":[{"t":"key","k":"F12"}]})");
        const bool seen = recorder_->waitFor([&](const std::vector<Recorded>& evs) {
            for (const auto& e : evs)
                if (e.type == KeyRelease && e.code == markerCode_) return true;
            return false;
        });
        EXPECT_TRUE(seen) << "the marker key never arrived";
        auto evs = recorder_->events();
        recorder_->clear();
        // Cutting at the first F12 press drops both the marker's press and its release; if no
        // press is found, the whole recording is returned unchanged.
        for (std::size_t i = 0; i < evs.size(); ++i) {
            if (evs[i].type == KeyPress && evs[i].code == markerCode_) {
                evs.resize(i);
                break;
            }
        }
        return evs;
    }

    // Polls every 5 ms for up to 30 s because injected motion reaches the server asynchronously;
    // mask is written only on success, with the button and modifier state seen at that moment.
    bool pointerAt(int x, int y, unsigned* mask = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            Window root, child;
            int rx, ry, wx, wy;
            unsigned m;
            XQueryPointer(probe_, DefaultRootWindow(probe_), &root, &child, &rx, &ry, &wx, &wy, &m);
            if (rx == x && ry == y) {
                if (mask) *mask = m;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // One query with no waiting; callers wait on the recorder before relying on it.
    unsigned pointerMask() {
        Window root, child;
        int rx, ry, wx, wy;
        unsigned m = 0;
        XQueryPointer(probe_, DefaultRootWindow(probe_), &root, &child, &rx, &ry, &wx, &wy, &m);
        return m;
    }

    // Null if the backend is not an X11Synth; the tests that read stats() through it assume the
    // default X11 backend.
    x11::X11Synth* synth() { return dynamic_cast<x11::X11Synth*>(injector_->synth()); }

    Display* probe_ = nullptr;
    std::unique_ptr<X11Recorder> recorder_;
    std::unique_ptr<InputInjector> injector_;
    unsigned markerCode_ = 0;
};

// One token per event for failure messages, as type:code@x,y/state[text], with type as the raw X
// event number.
std::string describe(const std::vector<Recorded>& evs) {
    std::string out;
    for (const auto& e : evs) {
        out += std::to_string(e.type) + ":" + std::to_string(e.code) + "@" + std::to_string(e.x) +
               "," + std::to_string(e.y) + "/" + std::to_string(e.state) + "[" + e.text + "] ";
    }
    return out;
}

TEST_F(X11Injection, MoveLandsOnTheExactPixel) {
    // 1279,799 is the far corner, so this test and the clamp below assume a 1280 by 800 screen.
    const std::pair<int, int> points[] = {{321, 234}, {0, 0}, {1279, 799}, {640, 1}};
    for (const auto& [x, y] : points) {
        apply(R"({"events":[{"t":"move","x":)" + std::to_string(x) + R"(,"y":)" +
              std::to_string(y) + "}]}");
        EXPECT_TRUE(pointerAt(x, y)) << x << "," << y;
    }
    // Absent x and y mean the top-left corner.
    apply(R"({"events":[{"t":"move","x":500,"y":500},{"t":"move"}]})");
    EXPECT_TRUE(pointerAt(0, 0));
    // Past the screen edge the pointer stops at the edge; huge values do not wrap around.
    apply(R"({"events":[{"t":"move","x":65636,"y":-5}]})");
    EXPECT_TRUE(pointerAt(1279, 0));
}

TEST_F(X11Injection, DownMoveUpDragsWithTheLeftButton) {
    apply(
        R"({"events":[{"t":"move","x":200,"y":200},{"t":"down"},{"t":"move","x":450,"y":320},{"t":"up"}]})");
    const auto evs = untilMarker();
    // The setup left the pointer at 400,300, so the move to 200,200 produces a motion of its own.
    ASSERT_EQ(evs.size(), 4u) << describe(evs);  // motion, press, motion, release
    EXPECT_EQ(evs[1].type, ButtonPress);
    EXPECT_EQ(evs[1].code, 1u);
    EXPECT_EQ(evs[1].x, 200);
    EXPECT_EQ(evs[2].type, MotionNotify);
    EXPECT_EQ(evs[2].x, 450);
    EXPECT_EQ(evs[2].y, 320);
    // Button1Mask in the state of the motion is what makes it a drag for the receiving window.
    EXPECT_TRUE(evs[2].state & Button1Mask) << "the move is not a drag";
    EXPECT_EQ(evs[3].type, ButtonRelease);
    EXPECT_EQ(evs[3].code, 1u);
    EXPECT_EQ(evs[3].x, 450);
}

TEST_F(X11Injection, ClicksPickTheButtonAndTwoClicksArriveAsTwoPresses) {
    // No b and "LEFT" both give button 1, so button names are matched without regard to case and
    // default to left.
    apply(
        R"({"events":[{"t":"click"},{"t":"click","b":"left"},{"t":"click","b":"LEFT"},{"t":"click","b":"middle"},{"t":"click","b":"right"}]})");
    const auto evs = untilMarker();
    // X button numbers: 1 left, 2 middle, 3 right.
    const unsigned want[] = {1, 1, 1, 2, 3};
    // Each click must be exactly one press followed by one release, 5 clicks giving 10 events with
    // nothing between them.
    ASSERT_EQ(evs.size(), 10u) << describe(evs);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(evs[2 * i].type, ButtonPress) << i;
        EXPECT_EQ(evs[2 * i].code, want[i]) << i;
        EXPECT_EQ(evs[2 * i + 1].type, ButtonRelease) << i;
        EXPECT_EQ(evs[2 * i + 1].code, want[i]) << i;
    }
}

TEST_F(X11Injection, WheelStepsAreButtonFiveDownAndFourUp) {
    apply(
        R"({"events":[{"t":"wheel","amount":3},{"t":"wheel","amount":0},{"t":"wheel","amount":-3}]})");
    const auto evs = untilMarker();
    ASSERT_EQ(evs.size(), 12u) << describe(evs);
    for (std::size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(evs[i].type, i % 2 == 0 ? ButtonPress : ButtonRelease) << i;
        EXPECT_EQ(evs[i].code, i < 6 ? 5u : 4u) << i;
    }
}

TEST_F(X11Injection, SmallAndCapitalLetterPressTheSameKeyWithoutShift) {
    // The key table maps "A" to the same key as "a", so neither press may carry Shift and both
    // type a small a.
    apply(R"({"events":[{"t":"key","k":"a"},{"t":"key","k":"A"}]})");
    const auto evs = untilMarker();
    ASSERT_EQ(evs.size(), 4u) << describe(evs);
    const unsigned a = XKeysymToKeycode(probe_, XK_a);
    for (const auto& e : evs) {
        EXPECT_EQ(e.code, a);
        EXPECT_FALSE(e.state & ShiftMask);
    }
    EXPECT_EQ(evs[0].text, "a");
    EXPECT_EQ(evs[2].text, "a");
}

TEST_F(X11Injection, SpaceByCharacterAndByNamePressTheSpaceBar) {
    // All three resolve to the named Space key, so every event must be on the space bar's keycode.
    apply(R"({"events":[{"t":"key","k":" "},{"t":"key","k":"Space"},{"t":"key","k":"Spacebar"}]})");
    const auto evs = untilMarker();
    ASSERT_EQ(evs.size(), 6u) << describe(evs);
    for (const auto& e : evs) EXPECT_EQ(e.code, XKeysymToKeycode(probe_, XK_space));
    EXPECT_EQ(recorder_->text(), "");
    EXPECT_EQ(evs[0].text + evs[2].text + evs[4].text, "   ");
}

TEST_F(X11Injection, NamedKeysPressTheirKeys) {
    apply(
        R"({"events":[{"t":"key","k":"Enter"},{"t":"key","k":"Tab"},{"t":"key","k":"F5"},{"t":"key","k":"ArrowLeft"},{"t":"key","k":"Del"},{"t":"key","k":"Win"},{"t":"key","k":"z"}]})");
    const auto evs = untilMarker();
    // The aliases used above, in order: Enter is Return, ArrowLeft is Left, Del is Delete and Win
    // is Super_L.
    const KeySym want[] = {XK_Return, XK_Tab, XK_F5, XK_Left, XK_Delete, XK_Super_L, XK_z};
    ASSERT_EQ(evs.size(), 14u) << describe(evs);
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(evs[2 * i].type, KeyPress);
        EXPECT_EQ(evs[2 * i].keysym, want[i]) << i;
        EXPECT_EQ(evs[2 * i + 1].type, KeyRelease);
    }
}

TEST_F(X11Injection, KeysOutsideTheTableDoNothing) {
    // The batch still parses, since apply asserts it, yet nothing may arrive: names outside the
    // table, an empty key and an event type "Key" with a capital K are all ignored.
    apply(
        R"({"events":[{"t":"key","k":"enter"},{"t":"key","k":"Insert"},{"t":"key","k":"F13"},{"t":"key","k":"AltGraph"},{"t":"keydown","k":""},{"t":"Key","k":"a"}]})");
    const auto evs = untilMarker();
    EXPECT_TRUE(evs.empty()) << describe(evs);
}

TEST_F(X11Injection, CharacterKeyNotOnTheLayoutStillArrives) {
    // Neither character has a key on the US layout; sending the € as a separate keydown and keyup
    // checks that both halves reach the same borrowed keycode.
    apply(R"({"events":[{"t":"key","k":"ñ"},{"t":"keydown","k":"€"},{"t":"keyup","k":"€"}]})");
    const auto evs = untilMarker();
    ASSERT_EQ(evs.size(), 4u) << describe(evs);
    EXPECT_EQ(evs[0].text, "ñ");
    EXPECT_EQ(evs[2].text, "€");
    // Press and release of one character share a keycode, so the borrowed keycode is not remapped
    // while the key is down.
    EXPECT_EQ(evs[1].code, evs[0].code);
    EXPECT_EQ(evs[3].code, evs[2].code);
}

// The layout this test relies on: Xvfb starts with a US layout, where these
// characters have no key and must be typed on borrowed keycodes.
void expectUsLayout(Display* dpy) {
    // The letter a must have a key, so an empty keymap cannot make the zero checks below pass.
    EXPECT_NE(XKeysymToKeycode(dpy, XK_a), 0);
    // A fatal failure here returns only from this helper; the calling test carries on.
    for (KeySym ks : {XK_eacute, XK_ntilde, XK_Ntilde, XK_questiondown, XK_EuroSign, XK_uacute})
        ASSERT_EQ(XKeysymToKeycode(dpy, ks), 0)
            << "expected a US layout; keysym " << ks << " has a key";
}

TEST_F(X11Injection, TextArrivesExactlyOnAUsLayout) {
    expectUsLayout(probe_);
    const std::string text = "¿Qué tal, señor? Ñandú €5";
    // The second, empty text event must add nothing to what arrives.
    apply(R"({"events":[{"t":"text","text":")" + text + R"("},{"t":"text","text":""}]})");
    std::string got;
    for (const auto& e : untilMarker()) got += e.text;
    EXPECT_EQ(got, text);
}

TEST_F(X11Injection, LineBreaksAndTabsInTextPressReturnAndTab) {
    // The JSON escapes become newline, CR LF and tab, so seven presses are expected: three
    // letters, two Returns, a Tab and the last letter.
    apply(R"({"events":[{"t":"text","text":"a\nb\r\nc\td"}]})");
    std::vector<KeySym> got;
    for (const auto& e : untilMarker())
        if (e.type == KeyPress) got.push_back(e.keysym);
    // CR LF is one line break.
    EXPECT_EQ(got, (std::vector<KeySym>{XK_a, XK_Return, XK_b, XK_Return, XK_c, XK_Tab, XK_d}));
}

TEST_F(X11Injection, FastTypingOfManyDistinctCharactersLosesAndReordersNothing) {
    expectUsLayout(probe_);
    // More distinct characters outside the layout than there are spare keycodes,
    // so keycodes are remapped again and again while earlier events are in flight.
    std::u32string alphabet;
    // 25 code points from the first range and 32 from the second make an alphabet of 57.
    for (char32_t c = 0x3B1; c <= 0x3C9; ++c) alphabet += c;  // Greek
    for (char32_t c = 0x430; c <= 0x44F; ++c) alphabet += c;  // Cyrillic
    std::string expected;
    std::string batch = R"({"events":[)";
    // 20 text events of 40 characters each, 800 in all, sent as one batch so nothing waits between
    // them.
    for (int rec = 0; rec < 20; ++rec) {
        std::string t;
        for (int i = 0; i < 40; ++i) {
            const int n = rec * 40 + i;
            // Every third character is an ASCII letter, n 0 giving a and n 3 giving d; the others
            // step through the alphabet by 7, n 1 taking entry 7 and n 2 entry 14.
            t += (n % 3 == 0) ? std::string(1, static_cast<char>('a' + n % 26))
                              : encodeUtf8(alphabet[(n * 7) % alphabet.size()]);
        }
        expected += t;
        batch += (rec ? "," : "") + std::string(R"({"t":"text","text":")") + t + R"("})";
    }
    batch += "]}";
    apply(batch);
    const auto evs = untilMarker();
    std::string got;
    for (const auto& e : evs) got += e.text;
    EXPECT_EQ(got, expected);
    const auto stats = synth()->stats();
    // More remaps than spare keycodes proves that at least one keycode was remapped again within
    // the run.
    EXPECT_GT(stats.remaps, stats.spareCount) << "the test did not make the backend reuse keycodes";
}

// Switches the server to another layout for one test and back to US after.
class LayoutSwitch {
public:
    // ok_ is true only when setxkbmap exits 0; the destructor restores us even when the switch
    // failed, so later tests always find a US layout.
    explicit LayoutSwitch(const char* layout) { ok_ = run(std::string("setxkbmap ") + layout); }
    ~LayoutSwitch() { run("setxkbmap us"); }
    bool ok() const { return ok_; }

private:
    static bool run(const std::string& cmd) {
        return std::system((cmd + " 2>/dev/null").c_str()) == 0;
    }
    bool ok_ = false;
};

TEST_F(X11Injection, TextAndCharacterKeysFollowTheLayoutInUse) {
    // The test depends on the external setxkbmap command and is skipped rather than failed when it
    // is not installed.
    if (std::system("command -v setxkbmap >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "setxkbmap is not installed";
    LayoutSwitch german("de");
    ASSERT_TRUE(german.ok());
    // A new connection reads the keymap as it now is; the check below relies on probe_ still
    // reporting the US keycode for z, so differing values show the switch took effect.
    Display* fresh = XOpenDisplay(nullptr);
    ASSERT_NE(fresh, nullptr);
    const unsigned zKey = XKeysymToKeycode(fresh, XK_z);
    const unsigned sharpSKey = XKeysymToKeycode(fresh, XK_ssharp);
    XCloseDisplay(fresh);
    ASSERT_NE(zKey, XKeysymToKeycode(probe_, XK_z)) << "the German layout did not take effect";

    // The backend was made under the US layout: it must notice the change.
    const std::string text = "zY ß ä @ ¿Qué? €5 ж";
    // The two key events give the first four recorded events, a press and a release each, which is
    // why the text is collected from index 4 onward.
    apply(R"({"events":[{"t":"key","k":"z"},{"t":"key","k":"ß"},{"t":"text","text":")" + text +
          R"("}]})");
    const auto evs = untilMarker();
    ASSERT_GE(evs.size(), 4u) << describe(evs);
    EXPECT_EQ(evs[0].code, zKey);
    EXPECT_EQ(evs[2].code, sharpSKey);
    std::string got;
    for (std::size_t i = 4; i < evs.size(); ++i) got += evs[i].text;
    EXPECT_EQ(got, text);
}

TEST_F(X11Injection, TextIsExactWithShiftHeldOrCapsLockOn) {
    // With Shift held down, the text must still arrive exactly as sent, small letters included.
    apply(
        R"({"events":[{"t":"keydown","k":"Shift"},{"t":"text","text":"aB1!é"},{"t":"keyup","k":"Shift"}]})");
    std::string got;
    for (const auto& e : untilMarker()) got += e.text;
    EXPECT_EQ(got, "aB1!é");

    // The first CapsLock press turns it on and the second turns it off again, so the text is typed
    // with Caps Lock on.
    apply(
        R"({"events":[{"t":"key","k":"CapsLock"},{"t":"text","text":"aB1!é"},{"t":"key","k":"CapsLock"}]})");
    got.clear();
    for (const auto& e : untilMarker()) got += e.text;
    EXPECT_EQ(got, "aB1!é");
}

TEST_F(X11Injection, ReleaseHeldLetsGoOfAHeldShiftAndLeftButton) {
    apply(R"({"events":[{"t":"keydown","k":"Shift"},{"t":"down"}]})");
    // Waits for the Shift press and the button press to arrive before reading the mask.
    ASSERT_TRUE(recorder_->waitFor([](const auto& evs) { return evs.size() >= 2; }));
    EXPECT_EQ(pointerMask() & (ShiftMask | Button1Mask),
              static_cast<unsigned>(ShiftMask | Button1Mask));
    recorder_->clear();

    // The order checked below is keys before buttons: the Shift release comes first, then button
    // 1.
    injector_->releaseHeld();
    ASSERT_TRUE(recorder_->waitFor([](const auto& evs) { return evs.size() >= 2; }));
    const auto evs = recorder_->events();
    EXPECT_EQ(evs[0].type, KeyRelease);
    EXPECT_EQ(evs[0].code, XKeysymToKeycode(probe_, XK_Shift_L));
    EXPECT_EQ(evs[1].type, ButtonRelease);
    EXPECT_EQ(evs[1].code, 1u);
    EXPECT_EQ(pointerMask() & (ShiftMask | Button1Mask), 0u);
}

TEST_F(X11Injection, FailedCreationDropsTheBatchAndTheNextBatchCreatesTheBackend) {
    int attempts = 0;
    // The factory fails on its first call only, standing for a backend that cannot be created.
    InputInjector injector([&]() -> std::unique_ptr<InputSynth> {
        if (++attempts == 1) return nullptr;
        return makeDefaultSynth();
    });
    const auto first = readBatch(R"({"events":[{"t":"move","x":150,"y":160}]})").events;
    const auto second = readBatch(R"({"events":[{"t":"move","x":250,"y":260}]})").events;
    // The first batch is dropped without a backend; the second apply tries again, and attempts
    // being 2 shows one creation attempt per batch.
    injector.apply(first);
    EXPECT_EQ(injector.synth(), nullptr);
    injector.apply(second);
    EXPECT_NE(injector.synth(), nullptr);
    EXPECT_EQ(attempts, 2);
    EXPECT_TRUE(pointerAt(250, 260));
    // The recording must hold no motion at 150,160, the position of the dropped batch.
    for (const auto& e : recorder_->events())
        EXPECT_FALSE(e.x == 150 && e.y == 160) << "the dropped batch arrived";
}

TEST_F(X11Injection, BorrowedKeycodesAreGivenBackWhenTheBackendGoes) {
    // None of the three characters has a key on the US layout, so each is typed on a borrowed
    // keycode.
    apply(R"({"events":[{"t":"text","text":"é€ж"}]})");
    untilMarker();
    // A new connection reads the mapping as the server holds it after the backend is gone.
    injector_.reset();
    Display* fresh = XOpenDisplay(nullptr);
    ASSERT_NE(fresh, nullptr);
    int minKc = 0, maxKc = 0;
    XDisplayKeycodes(fresh, &minKc, &maxKc);
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(fresh, static_cast<KeyCode>(minKc), maxKc - minKc + 1, &per);
    // Every level of every keycode is scanned, so a borrowed keysym left at any level fails the
    // test.
    for (int i = 0; i < (maxKc - minKc + 1) * per; ++i) {
        EXPECT_NE(syms[i], XK_eacute);
        EXPECT_NE(syms[i], static_cast<KeySym>(0x10020AC));
        EXPECT_NE(syms[i], static_cast<KeySym>(0x1000436));
    }
    XFree(syms);
    XCloseDisplay(fresh);
}

// Keysyms on the keycodes of the server, one entry per keycode (first level).
std::vector<KeySym> keymap(Display* dpy) {
    int minKc = 0, maxKc = 0;
    XDisplayKeycodes(dpy, &minKc, &maxKc);
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(minKc), maxKc - minKc + 1, &per);
    // Indexed directly by keycode; entries below minKc stay NoSymbol, and only the first keysym of
    // each keycode is kept.
    std::vector<KeySym> out(static_cast<std::size_t>(maxKc + 1), NoSymbol);
    for (int kc = minKc; kc <= maxKc; ++kc) out[kc] = syms[(kc - minKc) * per];
    XFree(syms);
    return out;
}

void mapKey(Display* dpy, KeyCode kc, KeySym ks) {
    // Both levels get the same keysym; XSync makes sure the server has the change before the
    // caller reads the keymap.
    KeySym syms[2] = {ks, ks};
    XChangeKeyboardMapping(dpy, kc, 2, syms, 1);
    XSync(dpy, False);
}

// A process id that is certainly gone: a child that ended and was reaped.
pid_t deadPid() {
    // The child exits at once and waitpid reaps it, so the pid no longer names a live process.
    const pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    return child;
}

TEST_F(X11Injection, KeycodesLeftBorrowedByABrivanaThatIsGoneAreReclaimed) {
    injector_.reset();  // no backend of ours holds spares meanwhile
    std::vector<KeySym> before = keymap(probe_);
    std::vector<KeyCode> empty;
    // Scanning starts at keycode 8, the lowest X keycode, and takes the first three keycodes
    // without a keysym.
    for (std::size_t kc = 8; kc < before.size() && empty.size() < 3; ++kc)
        if (before[kc] == NoSymbol) empty.push_back(static_cast<KeyCode>(kc));
    ASSERT_EQ(empty.size(), 3u);

    // Three marked keycodes: of a process that is gone, of one that is alive
    // (this test), and of one that is gone but whose keycode someone else has
    // remapped since.
    const KeySym zhe = 0x1000436, euro = 0x10020AC, other = XK_F20;
    mapKey(probe_, empty[0], zhe);
    mapKey(probe_, empty[1], euro);
    mapKey(probe_, empty[2], other);
    const pid_t gone = deadPid();
    // The gone process owns empty[0], still mapped to zhe as marked, and empty[2], marked as euro
    // but now holding other; this live process owns empty[1].
    x11::markBorrowed(probe_, gone, {{empty[0], zhe}, {empty[2], euro}});
    x11::markBorrowed(probe_, getpid(), {{empty[1], euro}});

    // Opening a backend reclaims marked keycodes; only empty[0] has a gone owner and still holds
    // its marked keysym, so exactly one is reclaimed.
    auto fresh = x11::X11Synth::open();
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->stats().reclaimed, 1u);
    const auto after = keymap(probe_);
    EXPECT_EQ(after[empty[0]], static_cast<KeySym>(NoSymbol)) << "the dead owner's keycode";
    EXPECT_EQ(after[empty[1]], euro) << "a live owner's keycode was taken";
    EXPECT_EQ(after[empty[2]], other) << "a keycode remapped by someone else was blanked";
    fresh.reset();

    // Cleanup: our own mark on empty[1] is given back, and empty[2], which nobody reclaimed, is
    // blanked by hand; the last check shows that giving back blanked empty[1].
    x11::giveBackBorrowed(probe_, getpid());
    mapKey(probe_, empty[2], NoSymbol);
    EXPECT_EQ(keymap(probe_)[empty[1]], static_cast<KeySym>(NoSymbol));
}

TEST_F(X11Injection, ACharacterNoKeycodeCanCarryIsSkippedAloneAndCounted) {
    // Every spare keycode taken by someone else: nothing is left to borrow.
    injector_.reset();
    std::vector<KeyCode> taken;
    const auto before = keymap(probe_);
    // Every blank keycode is mapped to F35, so a new backend finds nothing to borrow.
    for (std::size_t kc = 8; kc < before.size(); ++kc) {
        if (before[kc] != NoSymbol) continue;
        mapKey(probe_, static_cast<KeyCode>(kc), XK_F35);
        taken.push_back(static_cast<KeyCode>(kc));
    }
    injector_ = std::make_unique<InputInjector>();
    // The two escaped characters have no key on the US layout; a, b and c do.
    apply(R"({"events":[{"t":"text","text":"a\u0436b\u00e9c"}]})");
    std::string got;
    for (const auto& e : untilMarker()) got += e.text;
    // The keycodes are blanked again before the checks, so later tests find the spares free.
    for (KeyCode kc : taken) mapKey(probe_, kc, NoSymbol);
    EXPECT_EQ(got, "abc");
    // One count for each character that could not be typed, while the characters around them still
    // arrive in order.
    EXPECT_EQ(synth()->stats().dropped, 2u);
}

TEST(X11Open, NoDisplayGivesNoBackend) {
    // Opening a display that cannot be connected to gives a null backend.
    EXPECT_EQ(x11::X11Synth::open(":4242"), nullptr);
}

}  // namespace
}  // namespace brivana::rc
