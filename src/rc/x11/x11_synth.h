// The X11 backend: posts input through the XTEST extension on a connection of
// its own.
//
// Characters that no key of the layout produces are typed on spare keycodes
// (keycodes the layout leaves empty), which the backend maps to the
// character's keysym, marks on the root window as its own (borrowed_marks.h)
// and gives back when it is destroyed. How remapping stays correct at any
// typing speed and with busy receivers is explained at readyToRemap in
// x11_synth.cpp.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <X11/Xlib.h>

#include "rc/input_synth.h"
#include "rc/x11/guardian_link.h"
#include "rc/x11/keyboard_layout.h"
#include "rc/x11/spare_keycodes.h"

namespace brivana::rc::x11 {

class X11Synth final : public InputSynth {
public:
    // How long clients that cannot be asked get to handle everything sent
    // before the keymap changes again; how long a burst of changes settles
    // before the first key event that needs it; how long a receiver that
    // answers pings gets at most to answer (see readyToRemap); and how long
    // giving the spare keycodes back waits for that answer.
    static constexpr std::chrono::milliseconds kRemapQuiet{300};
    static constexpr std::chrono::milliseconds kBurstSettle{10};
    static constexpr std::chrono::milliseconds kReceiverBound{5000};
    static constexpr std::chrono::milliseconds kRestoreBound{1000};

    struct Options {
        // The guardian program run while guard(true) is on; none when empty.
        std::string guardianProgram;
    };

    // Opens the display (the DISPLAY variable when null); null on failure.
    static std::unique_ptr<X11Synth> open(const char* displayName = nullptr, Options options = {});
    ~X11Synth() override;

    bool moveTo(std::int32_t x, std::int32_t y) override;
    bool button(Button button, bool press) override;
    bool wheel(std::int32_t lines) override;
    Outcome key(const Key& key, bool press) override;
    Outcome typeText(std::u32string_view text, std::size_t& typed) override;
    Clock::time_point resumeAt() const override { return resumeAt_; }
    bool flush() override;
    void guard(bool on) override;

    // Waits until the server has processed everything sent so far (one round
    // trip; for tests and benchmarks).
    void sync();

    struct Stats {
        std::size_t remaps = 0;        // spare keycodes given a new keysym
        std::size_t bursts = 0;        // keymap changes sent together
        std::size_t waits = 0;         // bursts that waited for clients to catch up
        std::size_t syncs = 0;         // round trips made before a burst
        std::size_t pings = 0;         // receivers asked whether they took the keys
        std::size_t pingTimeouts = 0;  // receivers that did not answer in time
        std::size_t reloads = 0;       // keymap reloads after someone else changed it
        std::size_t reclaimed = 0;     // keycodes taken back from a Brivana that is gone
        std::size_t dropped = 0;       // characters that could not be produced at all
        std::size_t spareCount = 0;    // spare keycodes available
    };
    Stats stats() const;

private:
    X11Synth(Display* dpy, int xkbEventBase, Options options);

    struct Pressed {
        Key key;
        KeyCode code;
        bool spare;
    };
    enum class Burst { Mapped, Wait, NoSpare };

    void pumpEvents();
    void handleEvent(XEvent& ev);
    bool mappingChangeIsOurs(int first, int count) const;
    bool refresh();  // brings layout and keyboard state up to date
    void reindex();

    unsigned heldModifiers() const;
    void fakeKey(KeyCode code, bool press);
    void tap(KeyCode code);
    bool tapOnLayout(KeySym ks);
    Outcome typeChar(char32_t cp, std::u32string_view ahead);
    std::optional<KeyCode> layoutCode(KeySym ks) const;
    // The keycode that types character cp (keysym ks) on the layout, by its own keysym or, failing
    // that, its legacy one.
    std::optional<KeyCode> charCodeOnLayout(KeySym ks, char32_t cp) const;
    bool needsSpare(KeySym ks, char32_t cp) const;
    bool readyToRemap();
    Window receiverWindow();
    bool receiverIsOwnWindow();
    void askReceiver();
    Burst mapSpares(const std::vector<KeySym>& wanted);
    // Maps the keysyms onto spares for a key that has none yet: Wait, or Failed (and counted as
    // dropped) when no keycode can carry it.
    Outcome mapSparesOrDrop(const std::vector<KeySym>& wanted);
    bool settling();
    void usedSpare(KeyCode kc);
    // A key event on kc, with the bookkeeping for a borrowed keycode and the lock keys.
    void sendKey(KeyCode kc, bool press, bool spare);
    void restoreSpares();
    void noteLockKey(KeyCode kc);
    void markSpares();
    void reportState();

    Display* dpy_;
    int screen_;
    int xkbEventBase_;
    Options options_;
    pid_t pid_;
    Atom wmProtocols_;
    Atom wmPing_;
    std::unique_ptr<KeyboardLayout> layout_;
    bool layoutStale_ = false;
    bool stateStale_ = false;
    int group_ = 0;
    unsigned lockedMods_ = 0;
    SpareKeycodes spares_;
    std::vector<Pressed> pressed_;
    bool buttons_[6] = {};
    bool spareActivitySinceSync_ = false;  // remaps or spare key events not yet synced
    Clock::time_point lastSpareSync_ = Clock::time_point::min();
    Clock::time_point burstReadyAt_ = Clock::time_point::min();
    Clock::time_point resumeAt_ = Clock::time_point::min();
    long pingSerial_ = 0;  // the ping waited for, 0 when none
    long pingCounter_ = 0;
    bool pingAnswered_ = false;
    bool waitCounted_ = false;
    bool skipWide_ = false;  // characters past U+FFFF are skipped for this text
    GuardianLink guardian_;
    Stats stats_;
};

// The X11 backend as an InputSynth, or null when no display can be opened or
// it lacks the XTEST or XKB extension.
std::unique_ptr<InputSynth> makeX11Synth(const char* displayName = nullptr,
                                         X11Synth::Options options = {});

}  // namespace brivana::rc::x11

namespace brivana::rc {
using x11::makeX11Synth;
}
