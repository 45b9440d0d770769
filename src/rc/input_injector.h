// Carries out batches of input records on the UI thread.
//
// The injector creates its synthesis backend on the first batch and keeps it;
// if creation fails the batch is dropped and the next batch tries again. It
// remembers which keys and buttons the technician's events pressed and did not
// release, so that releaseHeld() can let go of them when control ends, and lets
// go of them when it is destroyed.
//
// When the backend has to wait (see input_synth.h), the injector hands the rest
// of the work to its scheduler and returns; later batches queue behind it, so
// records are carried out exactly in order. Without a scheduler it sleeps
// through the wait instead (tests and benchmarks).
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "input_event.h"
#include "input_synth.h"
#include "local_pause.h"

namespace brivana::rc {

class InputInjector {
public:
    using Factory = std::function<std::unique_ptr<InputSynth>()>;
    // Runs the task on the injector's thread at (or soon after) the given time.
    using Scheduler = std::function<void(InputSynth::Clock::time_point, std::function<void()>)>;

    // The default factory makes the platform backend (X11 XTest here).
    InputInjector();
    explicit InputInjector(Factory factory, Scheduler scheduler = {});
    ~InputInjector();

    InputInjector(const InputInjector&) = delete;
    InputInjector& operator=(const InputInjector&) = delete;

    void apply(std::vector<Ev> events);

    // Drops what is still queued, then lets go of every key and button that
    // the technician's events pressed and did not release.
    void releaseHeld();

    // Turns the backend's outside watcher on or off (see InputSynth::guard).
    void guard(bool on);

    // While `pause` is active, batches are dropped; when a pause has begun since
    // the last batch, what the technician holds is let go of first. Null (the
    // default) turns this off.
    void setLocalPause(const LocalPause* pause) { pause_ = pause; }

    // True while records wait for the backend.
    bool busy() const { return !queue_.empty(); }

    // The backend, once created (for tests and benchmarks).
    InputSynth* synth() const { return synth_.get(); }

private:
    bool ensureSynth();
    void run();
    // Carries out one record; false when the backend asked to wait.
    bool carryOut(const Ev& ev);

    Factory factory_;
    Scheduler scheduler_;
    std::unique_ptr<InputSynth> synth_;
    struct Held;
    std::unique_ptr<Held> held_;

    // Batches not yet carried out in full; the front one from record next_.
    std::deque<std::vector<Ev>> queue_;
    std::size_t next_ = 0;
    std::u32string text_;    // the text record under way, decoded
    std::size_t typed_ = 0;  // code points of text_ already typed
    bool textStarted_ = false;
    bool waiting_ = false;
    const LocalPause* pause_ = nullptr;
    std::uint64_t pausesSeen_ = 0;
    // Tells a scheduled continuation whether it is still wanted.
    std::shared_ptr<int> generation_ = std::make_shared<int>(0);
};

// The platform's default backend, or null when it cannot be created (no display).
std::unique_ptr<InputSynth> makeDefaultSynth();

}  // namespace brivana::rc
