// The key name table: what a record's `k` means.
//
// A name from the table means a named key. Any other value that is exactly one
// character (one code point) means the key that produces that character on the
// layout in use; ASCII capitals are first turned into small letters so that "A"
// is the same key as "a" and no Shift is implied. Everything else means no key.
#pragma once

#include <optional>
#include <string_view>

namespace brivana::rc {

enum class NamedKey {
    Alt,
    Backspace,
    CapsLock,
    Control,
    Delete,
    Down,
    End,
    Enter,
    Escape,
    F1,
    F2,
    F3,
    F4,
    F5,
    F6,
    F7,
    F8,
    F9,
    F10,
    F11,
    F12,
    Home,
    Left,
    Meta,
    PageDown,
    PageUp,
    Right,
    Shift,
    Space,
    Tab,
    Up,
};

// A key as the backends take it: a named key, or the key producing a character.
struct Key {
    enum class Kind { Named, Char };
    Kind kind = Kind::Named;
    NamedKey named = NamedKey::Space;  // when kind == Named
    char32_t ch = 0;                   // when kind == Char

    static Key of(NamedKey k) { return Key{Kind::Named, k, 0}; }
    static Key ofChar(char32_t c) { return Key{Kind::Char, NamedKey::Space, c}; }

    bool operator==(const Key& o) const {
        return kind == o.kind && (kind == Kind::Named ? named == o.named : ch == o.ch);
    }
};

// The key that `k` means, or nothing for "no key".
std::optional<Key> resolveKey(std::string_view k);

}  // namespace brivana::rc
