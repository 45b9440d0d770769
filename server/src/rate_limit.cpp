#include "rate_limit.h"

namespace brivana {

void RateLimiter::prune(std::deque<Clock::time_point>& q, Clock::time_point now) const {
    while (!q.empty() && now - q.front() >= window_) q.pop_front();
}

void RateLimiter::sweep(Clock::time_point now) {
    if (now - lastSweep_ < window_) return;
    lastSweep_ = now;
    for (auto it = hits_.begin(); it != hits_.end();) {
        prune(it->second, now);
        it = it->second.empty() ? hits_.erase(it) : std::next(it);
    }
}

bool RateLimiter::blocked(const std::string& key) {
    std::lock_guard lk(mu_);
    auto now = Clock::now();
    sweep(now);
    auto it = hits_.find(key);
    if (it == hits_.end()) return false;
    prune(it->second, now);
    return static_cast<int>(it->second.size()) >= limit_;
}

void RateLimiter::fail(const std::string& key) {
    std::lock_guard lk(mu_);
    auto now = Clock::now();
    auto& q = hits_[key];
    prune(q, now);
    q.push_back(now);
    // Keep memory bounded per key; only the count up to the limit matters.
    while (static_cast<int>(q.size()) > limit_ + 1) q.pop_front();
}

}  // namespace brivana
