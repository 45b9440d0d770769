#include "control/control_commands.h"

#include <chrono>
#include <future>

#include "rc/batch_reader.h"

namespace brivana {

namespace {
constexpr int kFallbackWidth = 1920;
constexpr int kFallbackHeight = 1080;
constexpr auto kDisplayQueryWait = std::chrono::seconds(2);
}  // namespace

ControlCommands::ControlCommands(Host& host, std::unique_ptr<rc::InputInjector> injector)
    : host_(host), injector_(std::move(injector)) {
    // The main page relays the technician's input; without it nothing would
    // ever stop control but the bar, so closing it stops control first.
    host_.whenClosing(config::kMainLabel, [this] { shutdown(); });
    // While control is on, the person's own input pauses the technician's,
    // and the stop key ends control as rc_stop does, however busy the pages.
    watch_ = rc::x11::LocalInputWatch::open(
        {[this] { host_.runOnUi([this] { injector_->releaseHeld(); }); },
         [this] {
             if (active_.load()) stop();
         }});
    if (watch_) injector_->setLocalPause(&watch_->pause());
}

ControlCommands::~ControlCommands() = default;

void ControlCommands::registerWith(CommandRegistry& registry) {
    registry.add("rc_screen", [this](const std::string&) { return screen(); });
    registry.add("rc_start", [this](const std::string&) { return start(); });
    registry.add("rc_stop", [this](const std::string&) { return stop(); });
    registry.add("rc_apply", [this](const std::string& args) { return apply(args); });
}

CommandOutcome ControlCommands::screen() {
    std::optional<std::pair<int, int>> size;
    if (host_.onUiThread()) {
        size = host_.mainDisplaySize();
    } else {
        auto answer = std::make_shared<std::promise<std::optional<std::pair<int, int>>>>();
        auto future = answer->get_future();
        if (host_.runOnUi([this, answer] { answer->set_value(host_.mainDisplaySize()); }) &&
            future.wait_for(kDisplayQueryWait) == std::future_status::ready) {
            size = future.get();
        }
    }
    int w = kFallbackWidth, h = kFallbackHeight;
    if (size && size->first >= 0 && size->second >= 0) {
        w = size->first;
        h = size->second;
    }
    return CommandOutcome::value("[" + std::to_string(w) + "," + std::to_string(h) + "]");
}

CommandOutcome ControlCommands::start() {
    active_.exchange(true);
    host_.runOnUi([this] {
        if (!host_.hasWindow(config::kOverlayLabel)) host_.createWindow(config::controlBar());
        // While control is on, a watcher outside the process lets go of what
        // the technician holds if this process dies without doing so.
        injector_->guard(true);
        if (watch_) watch_->setActive(true);
    });
    return CommandOutcome::null();
}

CommandOutcome ControlCommands::stop() {
    active_.exchange(false);
    host_.runOnUi([this] {
        host_.closeWindow(config::kOverlayLabel);
        // Queued behind every batch that was handed over before the stop, so
        // whatever those batches leave pressed is let go of too. Input the
        // injector still holds back (typing that waits for the keymap) is
        // dropped: the person asked for it to stop.
        injector_->releaseHeld();
        injector_->guard(false);
        if (watch_) watch_->setActive(false);
        host_.emitToAll("rc-stopped", "null");
    });
    return CommandOutcome::null();
}

CommandOutcome ControlCommands::apply(const std::string& argsJson) {
    rc::BatchReadResult batch = rc::readBatch(argsJson);
    if (!batch.ok) return CommandOutcome::failure(rc::batchRejection(batch.reason));
    if (const std::string over = rc::overBudget(batch.events); !over.empty())
        return CommandOutcome::failure(rc::batchRejection(over));
    if (!active_.load()) return CommandOutcome::null();
    host_.runOnUi([this, events = std::move(batch.events)]() mutable {
        injector_->apply(std::move(events));
    });
    return CommandOutcome::null();
}

void ControlCommands::shutdown() {
    if (active_.load()) stop();
}

}  // namespace brivana
