// The keyboard layout in use, read from the server's XKB keymap: which key and
// level produce a keysym in the active group, and which level a key gives
// under a set of modifiers.
#pragma once

#include <memory>
#include <unordered_map>
#include <vector>

#include <X11/Xlib.h>
#include <X11/XKBlib.h>

namespace brivana::rc::x11 {

class KeyboardLayout {
public:
    struct Place {
        KeyCode code;
        int level;
    };

    // Reads the server's keymap (one round trip); null if XKB cannot give it.
    static std::unique_ptr<KeyboardLayout> fetch(Display* dpy);
    ~KeyboardLayout();

    KeyboardLayout(const KeyboardLayout&) = delete;
    KeyboardLayout& operator=(const KeyboardLayout&) = delete;

    // Rebuilds the keysym index for a group, leaving out keycodes for which
    // `excluded` is true (the backend's own spare keycodes).
    template <typename Pred>
    void index(int group, Pred excluded) {
        group_ = group;
        places_.clear();
        for (int kc = minKeycode(); kc <= maxKeycode(); ++kc) {
            if (!excluded(static_cast<KeyCode>(kc))) indexKey(static_cast<KeyCode>(kc));
        }
    }

    int group() const { return group_; }

    // Where the active group produces a keysym, lowest level first.
    const std::vector<Place>& find(KeySym ks) const;

    // The level that a key gives in the active group under modifiers `mods`.
    int levelFor(KeyCode kc, unsigned mods) const;

    // The keysym of a key at a level in the active group.
    KeySym keysymAt(KeyCode kc, int level) const;

    // Modifier bits that the key sets (from the modifier map).
    unsigned modifiersOf(KeyCode kc) const;

    // True if the key has no symbols and sets no modifier: free to borrow.
    bool unused(KeyCode kc) const;

    // True if the key's only symbols are `ks` (as the backend maps them).
    bool mapsOnly(KeyCode kc, KeySym ks) const;

    int minKeycode() const { return desc_->min_key_code; }
    int maxKeycode() const { return desc_->max_key_code; }

private:
    explicit KeyboardLayout(XkbDescPtr desc) : desc_(desc) {}
    int effectiveGroup(KeyCode kc) const;
    void indexKey(KeyCode kc);

    XkbDescPtr desc_;
    int group_ = 0;
    std::unordered_map<KeySym, std::vector<Place>> places_;
};

}  // namespace brivana::rc::x11
