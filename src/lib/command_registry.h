// The commands that pages may call through hostBridge.invoke.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace brivana {

struct CommandOutcome {
    bool ok = true;
    std::string resultJson = "null";  // the JSON result text when ok
    std::string error;                // the error value when !ok

    static CommandOutcome value(std::string json) { return {true, std::move(json), {}}; }
    static CommandOutcome null() { return {}; }
    static CommandOutcome failure(std::string message) {
        return {false, "null", std::move(message)};
    }
};

class CommandRegistry {
public:
    // argsJson is the text of the argument object ("{}" when the page gave none).
    using Handler = std::function<CommandOutcome(const std::string& argsJson)>;

    void add(const std::string& name, Handler handler);
    CommandOutcome call(const std::string& name, const std::string& argsJson) const;

private:
    std::map<std::string, Handler> handlers_;
};

}  // namespace brivana
