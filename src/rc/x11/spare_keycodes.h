// The pool of spare keycodes that the X11 backend borrows to type characters
// that no key of the layout produces.
//
// A remapped keycode is only safe to remap again once every client has read
// the key events that used its previous keysym: clients decode a keycode with
// their own copy of the keymap, which they fetch again only when they get to
// the MappingNotify, by which time the server may already hold a newer
// mapping. So the pool reuses keycodes least recently used first, never one
// that is held down, and a used keycode only after a quiet period measured from
// when the server is known to have delivered its last event (the backend syncs
// with the server to learn that). Pure bookkeeping: no X calls here.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <X11/X.h>

namespace brivana::rc::x11 {

class SpareKeycodes {
public:
    using Clock = std::chrono::steady_clock;

    explicit SpareKeycodes(Clock::duration quiet) : quiet_(quiet) {}

    void add(KeyCode code);
    void remove(KeyCode code);
    bool contains(KeyCode code) const { return find(code) != nullptr; }
    std::size_t size() const { return entries_.size(); }

    // The spare that currently types `ks`, if any.
    std::optional<KeyCode> lookup(KeySym ks) const;

    // The spare to give a new keysym: one that has never typed anything if
    // there is one, otherwise the least recently used one that is not held.
    // Nothing when every spare is held.
    std::optional<KeyCode> victim() const;

    // True if the keycode was used after the last sync with the server.
    bool needsSync(KeyCode code) const;

    // The server has delivered every event queued so far, as of `when`.
    void synced(Clock::time_point when);

    // When the keycode may be remapped: now for one that never typed anything,
    // otherwise the quiet period after its last delivered use.
    Clock::time_point reusableAt(KeyCode code) const;

    void assign(KeyCode code, KeySym ks);
    void used(KeyCode code);
    void hold(KeyCode code);
    void unhold(KeyCode code);

    KeySym keysymOf(KeyCode code) const;

    // Spares that currently carry a keysym of ours.
    std::vector<KeyCode> mapped() const;

private:
    struct Entry {
        KeyCode code;
        KeySym ks = NoSymbol;
        std::uint64_t lastUse = 0;    // use counter value, 0 = never used
        bool usedSinceSync = false;
        Clock::time_point deliveredBy{};  // server had delivered its last use by then
        int holds = 0;
    };
    Entry* find(KeyCode code);
    const Entry* find(KeyCode code) const;

    Clock::duration quiet_;
    std::vector<Entry> entries_;
    std::uint64_t useCounter_ = 0;
};

}  // namespace brivana::rc::x11
