// The input synthesis backend: posts pointer, button, wheel and key input to the
// system as if it came from the person's own mouse and keyboard.
//
// One backend per platform sits behind this interface (X11 XTest here). A
// backend belongs to the thread that created it. Calls may queue their input;
// flush() hands everything queued to the system, and the injector calls it at
// the end of each batch and before each wait.
//
// Typing and character keys may need other programs to catch up before the
// backend can go on (the X11 backend waits for them to take a keymap change).
// The backend never waits itself: such a call stops and answers Wait, and the
// caller calls again from where it stopped at resumeAt(), returning to its
// event loop in between.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "input_event.h"
#include "key_names.h"

namespace brivana::rc {

enum class Outcome { Done, Failed, Wait };

class InputSynth {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~InputSynth() = default;

    // Puts the pointer at an absolute point of the screen, in pixels from the
    // top-left corner.
    virtual bool moveTo(std::int32_t x, std::int32_t y) = 0;

    // Presses or releases a button where the pointer is.
    virtual bool button(Button button, bool press) = 0;

    // Scrolls vertically by whole lines; positive scrolls down.
    virtual bool wheel(std::int32_t lines) = 0;

    // Presses or releases a named key, or the key producing a character on
    // the layout in use. Releasing a character releases the key that pressed
    // it. Wait: nothing was done; call again at resumeAt().
    virtual Outcome key(const Key& key, bool press) = 0;

    // Types text so that exactly these characters arrive, whatever the
    // keyboard layout. `typed` tells how many code points from the start were
    // handled; on Wait, call again with the rest at resumeAt().
    virtual Outcome typeText(std::u32string_view text, std::size_t& typed) = 0;

    // When a call that answered Wait can go on.
    virtual Clock::time_point resumeAt() const { return Clock::now(); }

    // Hands all queued input to the system.
    virtual bool flush() = 0;

    // While on, what the backend holds pressed or has borrowed is also known to
    // a watcher outside the process, which lets go of it if the process dies
    // without doing so itself. Backends without one ignore it.
    virtual void guard(bool /*on*/) {}
};

}  // namespace brivana::rc
