// When each side of a session last polled; kept in memory only.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace brivana {

class Presence {
public:
    // Records a poll of one side (tech or client) at nowMs.
    void seen(int64_t session, bool tech, int64_t nowMs);
    // The time of that side's last poll in milliseconds, or 0 when it never polled.
    int64_t last(int64_t session, bool tech) const;

private:
    struct Sides {
        int64_t client = 0;
        int64_t tech = 0;
    };
    void sweep(int64_t nowMs);

    mutable std::mutex mu_;
    std::unordered_map<int64_t, Sides> seen_;
    int64_t lastSweep_ = 0;
};

}  // namespace brivana
