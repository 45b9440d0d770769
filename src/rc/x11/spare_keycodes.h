// The pool of spare keycodes that the X11 backend borrows to type characters
// that no key of the layout produces: which spare carries which keysym, which
// are held down, and which to give a new keysym (least recently used first,
// never one held down). Pure bookkeeping: no X calls here; when a keycode may
// safely be remapped is the backend's business (see x11_synth.h).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <X11/X.h>

namespace brivana::rc::x11 {

class SpareKeycodes {
public:
    void add(KeyCode code);
    void remove(KeyCode code);
    bool contains(KeyCode code) const { return find(code) != nullptr; }
    std::size_t size() const { return entries_.size(); }

    // The spare that currently types `ks`, if any.
    std::optional<KeyCode> lookup(KeySym ks) const;

    // The spare to give a new keysym: a blank one first, then one mapped but
    // never pressed, then the least recently used. Never one that is held or
    // pinned. Nothing when every spare is.
    std::optional<KeyCode> victim() const;

    void assign(KeyCode code, KeySym ks);
    void used(KeyCode code);

    // A held keycode (a key down, or a mapping about to be typed) is never a victim.
    void hold(KeyCode code);
    void unhold(KeyCode code);

    KeySym keysymOf(KeyCode code) const;

    // Spares that currently carry a keysym of ours.
    std::vector<KeyCode> mapped() const;

private:
    struct Entry {
        KeyCode code;
        KeySym ks = NoSymbol;
        std::uint64_t lastUse = 0;  // use counter value, 0 = not pressed since mapped
        int holds = 0;
    };
    Entry* find(KeyCode code);
    const Entry* find(KeyCode code) const;

    std::vector<Entry> entries_;
    std::uint64_t useCounter_ = 0;
};

}  // namespace brivana::rc::x11
