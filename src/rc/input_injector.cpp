#include "input_injector.h"

#include <algorithm>
#include <array>

#include "key_names.h"

namespace brivana::rc {

namespace {

// One wheel record scrolls at most this many lines. Each line is a separate
// system event and a batch runs on the UI thread in one go; an unbounded
// amount (up to 2^31) would freeze the application, its stop button included.
constexpr std::int32_t kMaxWheelLines = 10000;

Button buttonOf(const std::string& b) {
    if (b == "right") return Button::Right;
    if (b == "middle") return Button::Middle;
    return Button::Left;
}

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

InputInjector::InputInjector(Factory factory)
    : factory_(std::move(factory)), held_(std::make_unique<Held>()) {}

InputInjector::~InputInjector() = default;

bool InputInjector::ensureSynth() {
    if (!synth_ && factory_) synth_ = factory_();
    return synth_ != nullptr;
}

void InputInjector::apply(const std::vector<Ev>& events) {
    if (!ensureSynth()) return;  // dropped; the next batch tries again
    InputSynth& s = *synth_;
    Held& held = *held_;

    for (const Ev& ev : events) {
        const std::string& t = ev.t;
        if (t == "move") {
            s.moveTo(ev.x, ev.y);
        } else if (t == "down" || t == "up" || t == "click") {
            const Button b = buttonOf(ev.b);
            const auto i = static_cast<std::size_t>(b);
            if (t == "down") {
                if (s.button(b, true)) held.buttons[i] = true;
            } else if (t == "up") {
                s.button(b, false);
                held.buttons[i] = false;
            } else {
                s.button(b, true);
                s.button(b, false);
                held.buttons[i] = false;
            }
        } else if (t == "wheel") {
            if (ev.amount != 0) s.wheel(std::clamp(ev.amount, -kMaxWheelLines, kMaxWheelLines));
        } else if (t == "text") {
            if (!ev.text.empty()) s.typeText(ev.text);
        } else if (t == "key" || t == "keydown" || t == "keyup") {
            const auto key = resolveKey(ev.k);
            if (!key) continue;
            if (t == "keydown") {
                if (s.key(*key, true)) held.press(*key);
            } else if (t == "keyup") {
                s.key(*key, false);
                held.release(*key);
            } else {
                s.key(*key, true);
                s.key(*key, false);
                held.release(*key);
            }
        }
        // Any other kind does nothing.
    }
    s.flush();
}

void InputInjector::releaseHeld() {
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

}  // namespace brivana::rc
