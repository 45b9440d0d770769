#include "actions.h"

#include "fault_injection.h"

namespace brivana {

namespace {

// The JSON "action" of a body, or "" when the body is not a JSON object with a text action.
std::string actionOf(const httplib::Request& req) {
    if (req.body.size() > 1024 * 1024) return "";
    json j = json::parse(req.body, nullptr, false);
    if (j.is_object() && j.contains("action") && j["action"].is_string())
        return j["action"].get<std::string>();
    return "";
}

}  // namespace

void serveActions(App& app, const ActionTable& table, const httplib::Request& req,
                  httplib::Response& res) {
    const std::string action = actionOf(req);
    if (injectFault(app, action, req, res)) return;
    const json body = readJsonBody(app, req);
    auto it = table.find(action);
    if (it == table.end()) throw ApiError(status::kBadRequest, msg::kUnknownAction);
    Call call{app, req, res, body, action};
    it->second(call);
}

}  // namespace brivana
