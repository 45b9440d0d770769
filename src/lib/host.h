// What the native commands need from the shell. The shell implements it with
// Qt windows; tests may give their own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "lib/app_config.h"

namespace brivana {

class Host {
public:
    virtual ~Host() = default;

    // Windows, by label. Only on the UI thread.
    virtual bool hasWindow(const std::string& label) = 0;
    virtual bool createWindow(const config::WindowSettings& settings) = 0;
    virtual bool closeWindow(const std::string& label) = 0;

    // Sends a native event with a JSON payload to every page of every window. Only on the UI
    // thread.
    virtual void emitToAll(const std::string& event, const std::string& payloadJson) = 0;

    // The size of the display holding the origin of the global coordinates, in the
    // pixels the input backend places the pointer in. Only on the UI thread.
    virtual std::optional<std::pair<int, int>> mainDisplaySize() = 0;

    // Runs `task` on the UI thread when the window with this label starts
    // closing, before it goes.
    virtual void whenClosing(const std::string& label, std::function<void()> task) = 0;

    virtual bool onUiThread() const = 0;
    // Runs the task on the UI thread: at once when already there, else queued behind
    // earlier work. False when it cannot be handed over.
    virtual bool runOnUi(std::function<void()> task) = 0;
};

}  // namespace brivana
