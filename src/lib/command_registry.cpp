#include "lib/command_registry.h"

namespace brivana {

void CommandRegistry::add(const std::string& name, Handler handler) {
    handlers_[name] = std::move(handler);
}

CommandOutcome CommandRegistry::call(const std::string& name, const std::string& argsJson) const {
    const auto it = handlers_.find(name);
    if (it == handlers_.end()) return CommandOutcome::failure("command " + name + " not found");
    return it->second(argsJson);
}

}  // namespace brivana
