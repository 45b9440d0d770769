#include "input_injector.h"

#include <algorithm>
#include <array>
#include <thread>

#include "key_names.h"
#include "stop_key.h"
#include "utf8.h"

namespace brivana::rc {

namespace {

// One wheel record scrolls at most this many lines. rc_apply refuses batches
// that ask for more than its budget long before this; the bound keeps the
// injector safe on its own.
constexpr std::int32_t kMaxWheelLines = 10000;

}  // namespace

// Keys and buttons that the technician's events pressed and did not release.
struct InputInjector::Held {
    std::array<bool, 3> buttons{};
    std::vector<Key> keys;  // in order of pressing

    void press(const Key& k) {
        if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
    }
    void release(const Key& k) { keys.erase(std::remove(keys.begin(), keys.end(), k), keys.end()); }
};

InputInjector::InputInjector() : InputInjector(&makeDefaultSynth) {}

InputInjector::InputInjector(Factory factory, Scheduler scheduler)
    : factory_(std::move(factory)),
      scheduler_(std::move(scheduler)),
      held_(std::make_unique<Held>()) {}

InputInjector::~InputInjector() {
    // Whatever the way out, nothing the technician pressed stays pressed.
    releaseHeld();
    if (synth_) synth_->guard(false);
}

bool InputInjector::ensureSynth() {
    if (!synth_ && factory_) synth_ = factory_();
    return synth_ != nullptr;
}

void InputInjector::apply(std::vector<Ev> events) {
    if (pause_) {
        if (const auto begun = pause_->begun(); begun != pausesSeen_) {
            pausesSeen_ = begun;
            releaseHeld();
        }
        if (pause_->active()) return;  // the person has the input; dropped
    }
    if (!ensureSynth()) return;  // dropped; the next batch tries again
    queue_.push_back(std::move(events));
    if (!waiting_) run();
}

void InputInjector::run() {
    InputSynth& s = *synth_;
    while (!queue_.empty()) {
        const std::vector<Ev>& batch = queue_.front();
        while (next_ < batch.size()) {
            if (!carryOut(batch[next_])) {
                s.flush();
                const auto at = s.resumeAt();
                if (!scheduler_) {
                    std::this_thread::sleep_until(at);
                    continue;
                }
                waiting_ = true;
                std::weak_ptr<int> token = generation_;
                const int generation = *generation_;
                scheduler_(at, [this, token, generation] {
                    const auto alive = token.lock();
                    if (!alive || *alive != generation) return;  // cancelled or gone
                    waiting_ = false;
                    run();
                });
                return;
            }
            ++next_;
            textStarted_ = false;
        }
        s.flush();
        queue_.pop_front();
        next_ = 0;
    }
}

bool InputInjector::carryOut(const Ev& ev) {
    InputSynth& s = *synth_;
    Held& held = *held_;
    const auto i = static_cast<std::size_t>(ev.button);
    switch (ev.kind) {
        case Kind::Move:
            s.moveTo(ev.x, ev.y);
            break;
        case Kind::Down:
            if (s.button(ev.button, true)) held.buttons[i] = true;
            break;
        case Kind::Up:
            s.button(ev.button, false);
            held.buttons[i] = false;
            break;
        case Kind::Click:
            s.button(ev.button, true);
            s.button(ev.button, false);
            held.buttons[i] = false;
            break;
        case Kind::Wheel:
            if (ev.amount != 0) s.wheel(std::clamp(ev.amount, -kMaxWheelLines, kMaxWheelLines));
            break;
        case Kind::Text: {
            if (ev.text.empty()) break;
            if (!textStarted_) {
                text_ = decodeUtf8(ev.text).value_or(std::u32string{});
                typed_ = 0;
                textStarted_ = true;
            }
            std::size_t done = 0;
            const Outcome o = s.typeText(std::u32string_view(text_).substr(typed_), done);
            typed_ += done;
            if (o == Outcome::Wait) return false;
            break;
        }
        case Kind::Key:
        case Kind::KeyDown:
        case Kind::KeyUp: {
            if (!ev.key) break;  // no key
            const Key& key = *ev.key;
            // The stop key belongs to the person alone.
            if (ev.kind != Kind::KeyUp && completesStopKey(key, held.keys)) break;
            if (ev.kind == Kind::KeyDown) {
                const Outcome o = s.key(key, true);
                if (o == Outcome::Wait) return false;
                if (o == Outcome::Done) held.press(key);
            } else if (ev.kind == Kind::KeyUp) {
                // Releases never wait: they use the keycode that pressed, or
                // one that needs no change.
                s.key(key, false);
                held.release(key);
            } else {
                const Outcome o = s.key(key, true);
                if (o == Outcome::Wait) return false;
                if (o == Outcome::Done) s.key(key, false);
                held.release(key);
            }
            break;
        }
        case Kind::Other:
            break;
    }
    return true;
}

void InputInjector::releaseHeld() {
    // Input still queued when control ends is not carried out.
    queue_.clear();
    next_ = 0;
    textStarted_ = false;
    waiting_ = false;
    ++*generation_;
    if (!synth_) return;  // nothing can have been pressed
    Held& held = *held_;
    for (auto it = held.keys.rbegin(); it != held.keys.rend(); ++it) synth_->key(*it, false);
    held.keys.clear();
    for (std::size_t i = 0; i < held.buttons.size(); ++i) {
        if (held.buttons[i]) synth_->button(static_cast<Button>(i), false);
        held.buttons[i] = false;
    }
    synth_->flush();
}

void InputInjector::guard(bool on) {
    if (on && !ensureSynth()) return;
    if (synth_) synth_->guard(on);
}

}  // namespace brivana::rc
