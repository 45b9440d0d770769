#include "input_event.h"

#include <string_view>
#include <utility>

namespace brivana::rc {

namespace {

constexpr std::pair<std::string_view, Kind> kKinds[] = {
    {"move", Kind::Move},   {"down", Kind::Down},       {"up", Kind::Up},
    {"click", Kind::Click}, {"wheel", Kind::Wheel},     {"text", Kind::Text},
    {"key", Kind::Key},     {"keydown", Kind::KeyDown}, {"keyup", Kind::KeyUp},
};

}  // namespace

Kind kindOf(std::string_view t) {
    for (const auto& [name, kind] : kKinds) {
        if (name == t) return kind;
    }
    return Kind::Other;
}

Button buttonOf(std::string_view b) {
    if (b == "right") return Button::Right;
    if (b == "middle") return Button::Middle;
    return Button::Left;
}

}  // namespace brivana::rc
