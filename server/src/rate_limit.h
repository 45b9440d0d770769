// Counts failures per key within a sliding time window (join attempts, sign-ins).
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

    // True while the key has reached its limit of failures in the window.
    bool blocked(const std::string& key);
    void fail(const std::string& key);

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
