// JSON endpoints: one table per endpoint from the body's "action" to its handler.
#pragma once

#include <functional>
#include <map>
#include <string>

#include <httplib.h>

#include "app.h"
#include "http_common.h"

namespace brivana {

// One JSON request, as a handler sees it.
struct Call {
    App& app;
    const httplib::Request& req;
    httplib::Response& res;
    const json& body;
    const std::string& action;
};

using ActionHandler = std::function<void(Call&)>;
using ActionTable = std::map<std::string, ActionHandler, std::less<>>;

// Serves one POST with a JSON body: applies the fault rules for its action, reads the body
// (413, 400) and runs the action's handler; an action not in the table is 400.
void serveActions(App& app, const ActionTable& table, const httplib::Request& req,
                  httplib::Response& res);

}  // namespace brivana
