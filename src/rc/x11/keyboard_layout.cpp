#include "keyboard_layout.h"

#include <algorithm>

namespace brivana::rc::x11 {

std::unique_ptr<KeyboardLayout> KeyboardLayout::fetch(Display* dpy) {
    XkbDescPtr desc =
        XkbGetMap(dpy, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd);
    if (!desc) return nullptr;
    if (!desc->map) {
        XkbFreeKeyboard(desc, 0, True);
        return nullptr;
    }
    return std::unique_ptr<KeyboardLayout>(new KeyboardLayout(desc));
}

KeyboardLayout::~KeyboardLayout() {
    XkbFreeKeyboard(desc_, 0, True);
}

int KeyboardLayout::effectiveGroup(KeyCode kc) const {
    const int groups = XkbKeyNumGroups(desc_, kc);
    if (groups <= 0) return -1;
    if (group_ < groups) return group_;
    const unsigned char info = XkbKeyGroupInfo(desc_, kc);
    switch (XkbOutOfRangeGroupAction(info)) {
        case XkbClampIntoRange:
            return groups - 1;
        case XkbRedirectIntoRange: {
            const int g = XkbOutOfRangeGroupNumber(info);
            return g < groups ? g : 0;
        }
        default:
            return group_ % groups;
    }
}

void KeyboardLayout::indexKey(KeyCode kc) {
    const int g = effectiveGroup(kc);
    if (g < 0) return;
    const int width = XkbKeyGroupWidth(desc_, kc, g);
    for (int level = 0; level < width; ++level) {
        const KeySym ks = XkbKeySymEntry(desc_, kc, level, g);
        if (ks == NoSymbol) continue;
        auto& list = places_[ks];
        list.push_back({kc, level});
        std::stable_sort(list.begin(), list.end(),
                         [](const Place& a, const Place& b) { return a.level < b.level; });
    }
}

const std::vector<KeyboardLayout::Place>& KeyboardLayout::find(KeySym ks) const {
    static const std::vector<Place> none;
    const auto it = places_.find(ks);
    return it == places_.end() ? none : it->second;
}

int KeyboardLayout::levelFor(KeyCode kc, unsigned mods) const {
    const int g = effectiveGroup(kc);
    if (g < 0) return 0;
    const XkbKeyTypePtr type = XkbKeyKeyType(desc_, kc, g);
    if (!type) return 0;
    const unsigned relevant = mods & type->mods.mask;
    for (int i = 0; i < type->map_count; ++i) {
        const XkbKTMapEntryRec& e = type->map[i];
        if (e.active && e.mods.mask == relevant) return e.level;
    }
    return 0;
}

KeySym KeyboardLayout::keysymAt(KeyCode kc, int level) const {
    const int g = effectiveGroup(kc);
    if (g < 0 || level >= XkbKeyGroupWidth(desc_, kc, g)) return NoSymbol;
    return XkbKeySymEntry(desc_, kc, level, g);
}

unsigned KeyboardLayout::modifiersOf(KeyCode kc) const {
    return desc_->map->modmap ? desc_->map->modmap[kc] : 0;
}

bool KeyboardLayout::unused(KeyCode kc) const {
    return XkbKeyNumSyms(desc_, kc) == 0 && modifiersOf(kc) == 0;
}

bool KeyboardLayout::mapsOnly(KeyCode kc, KeySym ks) const {
    const int n = XkbKeyNumSyms(desc_, kc);
    if (n == 0 || modifiersOf(kc) != 0) return false;
    const KeySym* syms = XkbKeySymsPtr(desc_, kc);
    return std::all_of(syms, syms + n, [ks](KeySym s) { return s == ks || s == NoSymbol; });
}

}  // namespace brivana::rc::x11
