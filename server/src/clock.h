// Wall-clock time as the server stores and answers it.
#pragma once

#include <chrono>
#include <cstdint>

namespace brivana {

// Unix time in seconds.
inline int64_t nowS() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Unix time in milliseconds.
inline int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace brivana
