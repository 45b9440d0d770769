// One record of the technician's input, as the batch reader hands it to the
// injector: the kind, the button and the key already resolved.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "key_names.h"

namespace brivana::rc {

enum class Button { Left, Middle, Right };

// The record's kind, from its `t`. Any `t` outside the table (a capital letter,
// the empty string) is Other, which does nothing.
enum class Kind { Move, Down, Up, Click, Wheel, Text, Key, KeyDown, KeyUp, Other };

struct Ev {
    Kind kind = Kind::Other;
    std::int32_t x = 0;  // absolute pointer position, X root-window pixels
    std::int32_t y = 0;
    Button button = Button::Left;  // from `b`: "right", "middle", anything else is the left button
    std::int32_t amount = 0;       // wheel lines, positive scrolls down
    std::optional<Key> key;        // from `k` for the key kinds; empty means no key
    std::string text;              // text to type

    bool operator==(const Ev&) const = default;
};

// What the reader makes of a record's `t` and `b`.
Kind kindOf(std::string_view t);
Button buttonOf(std::string_view b);

}  // namespace brivana::rc
