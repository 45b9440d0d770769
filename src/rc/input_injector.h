// Carries out batches of input records on the UI thread.
//
// The injector creates its synthesis backend on the first batch and keeps it;
// if creation fails the batch is dropped and the next batch tries again. It
// remembers which keys and buttons the technician's events pressed and did not
// release, so that releaseHeld() can let go of them when control ends.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "input_event.h"
#include "input_synth.h"

namespace brivana::rc {

class InputInjector {
public:
    using Factory = std::function<std::unique_ptr<InputSynth>()>;

    // The default factory makes the platform backend (X11 XTest here).
    InputInjector();
    explicit InputInjector(Factory factory);
    ~InputInjector();

    InputInjector(const InputInjector&) = delete;
    InputInjector& operator=(const InputInjector&) = delete;

    void apply(const std::vector<Ev>& events);
    void releaseHeld();

    // The backend, once created (for tests and benchmarks).
    InputSynth* synth() const { return synth_.get(); }

private:
    bool ensureSynth();

    Factory factory_;
    std::unique_ptr<InputSynth> synth_;
    struct Held;
    std::unique_ptr<Held> held_;
};

// The platform's default backend, or null when it cannot be created (no display).
std::unique_ptr<InputSynth> makeDefaultSynth();

}  // namespace brivana::rc
