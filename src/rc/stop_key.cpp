#include "stop_key.h"

#include <algorithm>

namespace brivana::rc {

bool completesStopKey(const Key& key, const std::vector<Key>& held) {
    if (!(key == Key::of(NamedKey::Escape))) return false;
    const auto holds = [&](NamedKey k) {
        return std::find(held.begin(), held.end(), Key::of(k)) != held.end();
    };
    return holds(NamedKey::Control) && holds(NamedKey::Alt) && holds(NamedKey::Shift);
}

}  // namespace brivana::rc
