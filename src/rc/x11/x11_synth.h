// The X11 backend: posts input through the XTEST extension on a connection of
// its own.
//
// Characters that no key of the layout produces are typed on spare keycodes
// (keycodes the layout leaves empty), which the backend maps to the
// character's keysym and gives back when it is destroyed. How remapping stays
// correct at any typing speed is explained at mapSpares in x11_synth.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include <X11/Xlib.h>

#include "rc/input_synth.h"
#include "rc/x11/keyboard_layout.h"
#include "rc/x11/spare_keycodes.h"

namespace brivana::rc::x11 {

class X11Synth final : public InputSynth {
public:
    // How long clients get to handle everything sent before the keymap
    // changes again, and how long a burst of changes settles before the first
    // key event that needs it (see mapSpares in x11_synth.cpp).
    static constexpr std::chrono::milliseconds kRemapQuiet{60};
    static constexpr std::chrono::milliseconds kBurstSettle{10};

    // Opens the display (the DISPLAY variable when null); null on failure.
    static std::unique_ptr<X11Synth> open(const char* displayName = nullptr);
    ~X11Synth() override;

    bool moveTo(std::int32_t x, std::int32_t y) override;
    bool button(Button button, bool press) override;
    bool wheel(std::int32_t lines) override;
    bool key(const Key& key, bool press) override;
    bool typeText(std::string_view utf8) override;
    bool flush() override;

    // Waits until the server has processed everything sent so far (one round
    // trip; for tests and benchmarks).
    void sync();

    struct Stats {
        std::size_t remaps = 0;      // spare keycodes given a new keysym
        std::size_t bursts = 0;      // keymap changes sent together
        std::size_t waits = 0;       // bursts that waited for clients to catch up
        std::size_t syncs = 0;       // round trips made before a burst
        std::size_t reloads = 0;     // keymap reloads after someone else changed it
        std::size_t spareCount = 0;  // spare keycodes available
    };
    Stats stats() const;

private:
    X11Synth(Display* dpy, int xkbEventBase);

    struct Pressed {
        Key key;
        KeyCode code;
        bool spare;
    };

    void pumpEvents();
    void handleEvent(XEvent& ev);
    bool mappingChangeIsOurs(int first, int count) const;
    bool refresh();  // brings layout and keyboard state up to date
    void reindex();

    unsigned heldModifiers() const;
    void fakeKey(KeyCode code, bool press);
    void tap(KeyCode code);
    bool tapOnLayout(KeySym ks);
    bool typeChar(char32_t cp);
    std::optional<KeyCode> layoutCode(KeySym ks) const;
    bool needsSpare(KeySym ks, char32_t cp) const;
    void mapSpares(const std::vector<KeySym>& wanted);
    void settleBeforeRemap();
    void usedSpare(KeyCode kc);
    std::optional<KeyCode> keyCodeFor(const Key& key, bool mayRemap, bool& spare);
    void restoreSpares();
    void noteLockKey(KeyCode kc);

    Display* dpy_;
    int screen_;
    int xkbEventBase_;
    std::unique_ptr<KeyboardLayout> layout_;
    bool layoutStale_ = false;
    bool stateStale_ = false;
    int group_ = 0;
    unsigned lockedMods_ = 0;
    SpareKeycodes spares_;
    std::vector<Pressed> pressed_;
    bool spareActivitySinceSync_ = false;  // remaps or spare key events not yet synced
    std::chrono::steady_clock::time_point lastSpareSync_ =
        std::chrono::steady_clock::time_point::min();
    Stats stats_;
};

// The X11 backend as an InputSynth, or null when no display can be opened or
// it lacks the XTEST or XKB extension.
std::unique_ptr<InputSynth> makeX11Synth(const char* displayName = nullptr);

}  // namespace brivana::rc::x11

namespace brivana::rc {
using x11::makeX11Synth;
}
