// Counts attempts per key within a sliding time window (join attempts, sign-ins).
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace brivana {

class RateLimiter {
public:
    RateLimiter(int limit, int windowS) : limit_(limit), window_(windowS) {}

    // Counts an attempt for the key unless the key has reached its limit within the window;
    // false (and nothing counted) when it has. The check and the count are one step, so
    // parallel attempts cannot all pass a check made before any of them is counted.
    bool tryAttempt(const std::string& key);
    // Takes back the key's latest attempt (it succeeded, so it is no failure).
    void forgive(const std::string& key);

private:
    using Clock = std::chrono::steady_clock;
    void prune(std::deque<Clock::time_point>& q, Clock::time_point now) const;
    void sweep(Clock::time_point now);

    int limit_;
    std::chrono::seconds window_;
    std::mutex mu_;
    std::unordered_map<std::string, std::deque<Clock::time_point>> hits_;
    Clock::time_point lastSweep_{};
};

}  // namespace brivana
