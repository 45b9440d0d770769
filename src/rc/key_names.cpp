#include "key_names.h"

#include <utility>

#include "utf8.h"

namespace brivana::rc {

namespace {

constexpr std::pair<std::string_view, NamedKey> kNames[] = {
    {"Alt", NamedKey::Alt},
    {"Backspace", NamedKey::Backspace},
    {"CapsLock", NamedKey::CapsLock},
    {"Control", NamedKey::Control},
    {"Delete", NamedKey::Delete},
    {"Del", NamedKey::Delete},
    {"ArrowDown", NamedKey::Down},
    {"Down", NamedKey::Down},
    {"End", NamedKey::End},
    {"Enter", NamedKey::Enter},
    {"Escape", NamedKey::Escape},
    {"Esc", NamedKey::Escape},
    {"F1", NamedKey::F1},
    {"F2", NamedKey::F2},
    {"F3", NamedKey::F3},
    {"F4", NamedKey::F4},
    {"F5", NamedKey::F5},
    {"F6", NamedKey::F6},
    {"F7", NamedKey::F7},
    {"F8", NamedKey::F8},
    {"F9", NamedKey::F9},
    {"F10", NamedKey::F10},
    {"F11", NamedKey::F11},
    {"F12", NamedKey::F12},
    {"Home", NamedKey::Home},
    {"ArrowLeft", NamedKey::Left},
    {"Left", NamedKey::Left},
    {"Meta", NamedKey::Meta},
    {"Win", NamedKey::Meta},
    {"OS", NamedKey::Meta},
    {"PageDown", NamedKey::PageDown},
    {"PageUp", NamedKey::PageUp},
    {"ArrowRight", NamedKey::Right},
    {"Right", NamedKey::Right},
    {"Shift", NamedKey::Shift},
    {" ", NamedKey::Space},
    {"Space", NamedKey::Space},
    {"Spacebar", NamedKey::Space},
    {"Tab", NamedKey::Tab},
    {"ArrowUp", NamedKey::Up},
    {"Up", NamedKey::Up},
};

}  // namespace

std::optional<Key> resolveKey(std::string_view k) {
    if (k.empty()) return std::nullopt;
    for (const auto& [name, key] : kNames) {
        if (name == k) return Key::of(key);
    }
    const auto cps = decodeUtf8(k);
    if (!cps || cps->size() != 1) return std::nullopt;
    char32_t c = (*cps)[0];
    if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    return Key::ofChar(c);
}

}  // namespace brivana::rc
