#include "presence.h"

#include <algorithm>

namespace brivana {

namespace {

// Sessions whose sides have not polled for this long are forgotten (they count as absent).
constexpr int64_t kForgetMs = 10 * 60 * 1000;

}  // namespace

void Presence::seen(int64_t session, bool tech, int64_t nowMs) {
    std::lock_guard lk(mu_);
    Sides& s = seen_[session];
    (tech ? s.tech : s.client) = nowMs;
    sweep(nowMs);
}

int64_t Presence::last(int64_t session, bool tech) const {
    std::lock_guard lk(mu_);
    auto it = seen_.find(session);
    if (it == seen_.end()) return 0;
    return tech ? it->second.tech : it->second.client;
}

void Presence::sweep(int64_t nowMs) {
    if (nowMs - lastSweep_ < kForgetMs) return;
    lastSweep_ = nowMs;
    for (auto it = seen_.begin(); it != seen_.end();) {
        const bool stale = nowMs - std::max(it->second.client, it->second.tech) > kForgetMs;
        it = stale ? seen_.erase(it) : std::next(it);
    }
}

}  // namespace brivana
