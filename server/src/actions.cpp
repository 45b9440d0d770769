#include "actions.h"

#include "fault_injection.h"
#include "json_guard.h"

#include <optional>

namespace brivana {

void serveActions(App& app, const ActionTable& table, const httplib::Request& req,
                  httplib::Response& res) {
    // The body is read once. A body that cannot be read has no action, so only fault rules for
    // every action ("*") apply to it; it is refused after them.
    json body;
    std::string action;
    std::optional<ApiError> bad;
    try {
        body = readJsonBody(app, req);
        if (auto it = body.find("action"); it != body.end() && it->is_string())
            action = it->get<std::string>();
    } catch (const ApiError& e) {
        bad = e;
    }
    if (injectFault(app, action, req, res)) return;
    if (bad) throw *bad;
    auto it = table.find(action);
    if (it == table.end()) throw ApiError(status::kBadRequest, msg::kUnknownAction);
    Call call{app, req, res, body, action};
    it->second(call);
}

}  // namespace brivana
