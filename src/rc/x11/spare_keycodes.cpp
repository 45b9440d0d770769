#include "spare_keycodes.h"

#include <algorithm>
#include <utility>

namespace brivana::rc::x11 {

SpareKeycodes::Entry* SpareKeycodes::find(KeyCode code) {
    for (auto& e : entries_)
        if (e.code == code) return &e;
    return nullptr;
}

const SpareKeycodes::Entry* SpareKeycodes::find(KeyCode code) const {
    for (const auto& e : entries_)
        if (e.code == code) return &e;
    return nullptr;
}

void SpareKeycodes::add(KeyCode code) {
    if (!contains(code)) entries_.push_back(Entry{code});
}

void SpareKeycodes::remove(KeyCode code) {
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [code](const Entry& e) { return e.code == code; }),
                   entries_.end());
}

std::optional<KeyCode> SpareKeycodes::lookup(KeySym ks) const {
    if (ks == NoSymbol) return std::nullopt;
    for (const auto& e : entries_)
        if (e.ks == ks) return e.code;
    return std::nullopt;
}

std::optional<KeyCode> SpareKeycodes::victim() const {
    const auto rank = [](const Entry& e) {
        if (e.lastUse == 0) return std::pair<int, std::uint64_t>{e.ks == NoSymbol ? 0 : 1, 0};
        return std::pair<int, std::uint64_t>{2, e.lastUse};
    };
    const Entry* best = nullptr;
    for (const auto& e : entries_) {
        if (e.holds > 0) continue;
        if (!best || rank(e) < rank(*best)) best = &e;
    }
    if (!best) return std::nullopt;
    return best->code;
}

void SpareKeycodes::assign(KeyCode code, KeySym ks) {
    if (Entry* e = find(code)) {
        e->ks = ks;
        e->lastUse = 0;
    }
}

void SpareKeycodes::used(KeyCode code) {
    if (Entry* e = find(code)) e->lastUse = ++useCounter_;
}

void SpareKeycodes::hold(KeyCode code) {
    if (Entry* e = find(code)) ++e->holds;
}

void SpareKeycodes::unhold(KeyCode code) {
    if (Entry* e = find(code); e && e->holds > 0) --e->holds;
}

KeySym SpareKeycodes::keysymOf(KeyCode code) const {
    const Entry* e = find(code);
    return e ? e->ks : NoSymbol;
}

std::vector<KeyCode> SpareKeycodes::mapped() const {
    std::vector<KeyCode> out;
    for (const auto& e : entries_)
        if (e.ks != NoSymbol) out.push_back(e.code);
    return out;
}

}  // namespace brivana::rc::x11
