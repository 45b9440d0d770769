// rc_screen, rc_start, rc_stop and rc_apply: remote control as the pages see it.
#pragma once

#include <atomic>
#include <memory>

#include "lib/command_registry.h"
#include "lib/host.h"
#include "rc/input_injector.h"
#include "rc/x11/local_input_watch.h"

namespace brivana {

class ControlCommands {
public:
    ControlCommands(Host& host, std::unique_ptr<rc::InputInjector> injector);
    ~ControlCommands();

    void registerWith(CommandRegistry& registry);

    CommandOutcome screen();
    CommandOutcome start();
    CommandOutcome stop();
    CommandOutcome apply(const std::string& argsJson);

    // Before the application ends: stops control as rc_stop does if it is on.
    void shutdown();

private:
    Host& host_;
    // Touched only on the UI thread.
    std::unique_ptr<rc::InputInjector> injector_;
    std::atomic<bool> active_{false};
    // The person's own input and the stop key (local_input_watch.h); null
    // without a display. Declared last: its thread ends before the rest goes.
    std::unique_ptr<rc::x11::LocalInputWatch> watch_;
};

}  // namespace brivana
