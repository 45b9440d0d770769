// The person's own input pauses the technician's.
//
// While control is on, a watcher of the person's input devices (on X11,
// local_input_watch.h) notes every event that did not come from the device the
// injector posts through. From then until kHold after the person's last own
// event, the technician's records are dropped, not queued: the person gets the
// pointer and keyboard back at once, and the technician's moves resume by
// themselves once the person leaves them alone.
//
// The watcher writes from its own thread and the injector reads on the UI
// thread; both are single atomic operations, so a batch pays one clock read and
// one load when the person is idle.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace brivana::rc {

class LocalPause {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kHold{1000};

    // The person used their own device at `at`. True when this begins a pause
    // (no pause was under way).
    bool note(Clock::time_point at) {
        const std::int64_t t = at.time_since_epoch().count();
        const std::int64_t before = last_.exchange(t, std::memory_order_acq_rel);
        const bool began = before == kNever || t - before >= holdTicks();
        if (began) begun_.fetch_add(1, std::memory_order_acq_rel);
        return began;
    }

    // Forgets earlier input (control starts afresh).
    void reset() { last_.store(kNever, std::memory_order_release); }

    bool active(Clock::time_point now = Clock::now()) const {
        const std::int64_t last = last_.load(std::memory_order_acquire);
        return last != kNever && now.time_since_epoch().count() - last < holdTicks();
    }

    // How many pauses have begun so far.
    std::uint64_t begun() const { return begun_.load(std::memory_order_acquire); }

private:
    static constexpr std::int64_t kNever = INT64_MIN;
    static constexpr std::int64_t holdTicks() {
        return std::chrono::duration_cast<Clock::duration>(kHold).count();
    }
    std::atomic<std::int64_t> last_{kNever};
    std::atomic<std::uint64_t> begun_{0};
};

}  // namespace brivana::rc
