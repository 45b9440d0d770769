// The input synthesis backend: posts pointer, button, wheel and key input to the
// system as if it came from the person's own mouse and keyboard.
//
// One backend per platform sits behind this interface (X11 XTest here). A
// backend belongs to the thread that created it. Calls may queue their input;
// flush() hands everything queued to the system, and the injector calls it
// once at the end of each batch. Each operation reports whether it could make
// its input; callers are free to ignore failures.
#pragma once

#include <cstdint>
#include <string_view>

#include "key_names.h"

namespace brivana::rc {

enum class Button { Left, Middle, Right };

class InputSynth {
public:
    virtual ~InputSynth() = default;

    // Puts the pointer at an absolute point of the screen, in pixels from the
    // top-left corner.
    virtual bool moveTo(std::int32_t x, std::int32_t y) = 0;

    // Presses or releases a button where the pointer is.
    virtual bool button(Button button, bool press) = 0;

    // Scrolls vertically by whole lines; positive scrolls down.
    virtual bool wheel(std::int32_t lines) = 0;

    // Presses or releases a named key, or the key producing a character on
    // the layout in use. Releasing a character releases the key that pressed it.
    virtual bool key(const Key& key, bool press) = 0;

    // Types UTF-8 text so that exactly these characters arrive, whatever the
    // keyboard layout.
    virtual bool typeText(std::string_view utf8) = 0;

    // Hands all queued input to the system.
    virtual bool flush() = 0;
};

}  // namespace brivana::rc
