// Everything a request handler needs: settings, storage, limits, faults, presence.
#pragma once

#include "config.h"
#include "db.h"
#include "faults.h"
#include "presence.h"
#include "rate_limit.h"

namespace brivana {

struct App {
    explicit App(Config c);

    Config cfg;
    Db db;
    Faults faults;
    RateLimiter joinByAddr;
    RateLimiter joinByCode;
    RateLimiter loginByAddr;
    Presence presence;
};

}  // namespace brivana
