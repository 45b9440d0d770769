// One record of the technician's input, as the main page hands it to rc_apply.
#pragma once

#include <cstdint>
#include <string>

namespace brivana::rc {

struct Ev {
    std::string
        t;  // event kind: "move", "down", "up", "click", "wheel", "text", "key", "keydown", "keyup"
    std::int32_t x = 0;  // absolute pointer position, X root-window pixels
    std::int32_t y = 0;
    std::string b;            // button: "right", "middle", anything else is the left button
    std::int32_t amount = 0;  // wheel lines, positive scrolls down
    std::string k;            // key name or single character
    std::string text;         // text to type

    bool operator==(const Ev&) const = default;
};

}  // namespace brivana::rc
