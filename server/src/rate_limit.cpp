/*
 * Keeps, for each key, a deque of attempt times in arrival order. tryAttempt prunes the key and
 * checks it under one lock. A whole-map sweep, run at most once per window, removes keys whose
 * deques have emptied, so idle keys do not pile up.
 */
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

bool RateLimiter::tryAttempt(const std::string& key) {
    std::lock_guard lk(mu_);
    const auto now = Clock::now();
    sweep(now);
    auto& q = hits_[key];
    prune(q, now);
    if (static_cast<int>(q.size()) >= limit_) return false;
    q.push_back(now);
    return true;
}

void RateLimiter::forgive(const std::string& key) {
    std::lock_guard lk(mu_);
    auto it = hits_.find(key);
    if (it == hits_.end() || it->second.empty()) return;
    it->second.pop_back();
    if (it->second.empty()) hits_.erase(it);
}

}  // namespace brivana
