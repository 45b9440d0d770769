// Everything a request handler needs: settings, storage, limits, faults, presence.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "config.hpp"
#include "db.hpp"
#include "faults.hpp"
#include "rate_limit.hpp"

namespace brivana {

// When each side of a session last polled (milliseconds); kept in memory only.
class Presence {
public:
    void seen(int64_t session, bool tech, int64_t now_ms);
    int64_t last(int64_t session, bool tech);

private:
    std::mutex mu_;
    std::unordered_map<int64_t, std::pair<int64_t, int64_t>> seen_;
};

struct App {
    explicit App(Config c);

    Config cfg;
    Db db;
    Faults faults;
    RateLimiter join_by_addr;
    RateLimiter join_by_code;
    RateLimiter login_by_addr;
    Presence presence;
};

int64_t now_s();
int64_t now_ms();

}  // namespace brivana
