// Test controls, loopback only and off unless asked for: fault rules at run time
// (--fault-control) and adding technicians to an in-memory database (--test-control).
#include "auth.h"
#include "http_common.h"
#include "routes.h"

namespace brivana {

// Registers the POST routes for test controls, and only those whose switch is on in the config:
// /_faults replaces the fault rules with those in the body, and /_test/add-tech passes user, name
// and password to addTech and returns its result. Each route turns a thrown exception into a 400
// carrying the exception's message.
void registerControlRoutes(httplib::Server& svr, App& app) {
    if (app.cfg.faultControl) {
        svr.Post("/_faults", [&app](const httplib::Request& req, httplib::Response& res) {
            // Parsing does not throw here: a body that is not JSON becomes a discarded value,
            // which fromJson rejects as not an object, so it also ends in a 400.
            json b = json::parse(req.body, nullptr, false);
            try {
                auto rules = Faults::fromJson(b);
                // The count is taken before the move, since rules cannot be read once it has been
                // moved from.
                size_t n = rules.size();
                app.faults.set(std::move(rules));
                sendOk(res, {{"rules", n}});
            } catch (const std::exception& e) {
                sendError(res, status::kBadRequest, e.what());
            }
        });
    }
    if (app.cfg.testControl) {
        svr.Post("/_test/add-tech", [&app](const httplib::Request& req, httplib::Response& res) {
            json b = json::parse(req.body, nullptr, false);
            if (!b.is_object()) return sendError(res, status::kBadRequest, msg::kBadRequest);
            try {
                // Missing fields arrive as empty strings, so addTech decides what an empty user,
                // name or password means.
                std::string r =
                    addTech(app, b.value("user", std::string()), b.value("name", std::string()),
                            b.value("password", std::string()));
                sendOk(res, {{"result", r}});
            } catch (const std::exception& e) {
                sendError(res, status::kBadRequest, e.what());
            }
        });
    }
}

}  // namespace brivana
