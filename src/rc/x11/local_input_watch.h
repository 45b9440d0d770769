// Watches the person's own input devices while control is on.
//
// On a connection and a thread of its own, the watch listens to the XInput 2
// raw events of every device and tells the person's events from the
// technician's by their source device: the injector posts through the XTEST
// devices of the core pointer and keyboard, everything else is the person.
// Each of the person's events is noted in a LocalPause (local_pause.h), and
// the beginning of a pause is reported so that what the technician holds can
// be let go of at once.
//
// While control is on it also grabs the stop key (stop_key.h) on the root
// window, with every combination of the Caps Lock and Num Lock modifiers, and
// reports a press of it that came from one of the person's devices.
//
// Callbacks run on the watch's thread; they must only post work elsewhere.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "rc/local_pause.h"

namespace brivana::rc::x11 {

class LocalInputWatch {
public:
    struct Callbacks {
        std::function<void()> pauseBegan;
        std::function<void()> stopKey;
    };

    // Opens the display (the DISPLAY variable when null) and starts the
    // thread; null when there is no display or it lacks XInput 2.2.
    static std::unique_ptr<LocalInputWatch> open(Callbacks callbacks,
                                                 const char* displayName = nullptr);
    ~LocalInputWatch();

    LocalInputWatch(const LocalInputWatch&) = delete;
    LocalInputWatch& operator=(const LocalInputWatch&) = delete;

    // Turns watching and the stop key grab on or off. Returns once the X
    // server has taken the change. Any thread.
    void setActive(bool on);

    const LocalPause& pause() const { return pause_; }

    // False when the stop key could not be grabbed (another program holds it)
    // the last time watching was turned on.
    bool stopKeyGrabbed() const { return grabbed_.load(); }

private:
    struct Impl;
    explicit LocalInputWatch(std::unique_ptr<Impl> impl);

    std::unique_ptr<Impl> impl_;
    LocalPause pause_;
    std::atomic<bool> grabbed_{false};
};

}  // namespace brivana::rc::x11
