// Test controls, loopback only and off unless asked for: fault rules at run time
// (--fault-control) and adding technicians to an in-memory database (--test-control).
#include "auth.hpp"
#include "http_common.hpp"
#include "routes.hpp"

namespace brivana {

void register_control_routes(httplib::Server& svr, App& app) {
    if (app.cfg.fault_control) {
        svr.Post("/_faults", [&app](const httplib::Request& req, httplib::Response& res) {
            json b = json::parse(req.body, nullptr, false);
            try {
                auto rules = Faults::from_json(b);
                size_t n = rules.size();
                app.faults.set(std::move(rules));
                send_ok(res, {{"rules", n}});
            } catch (const std::exception& e) {
                send_error(res, 400, e.what());
            }
        });
    }
    if (app.cfg.test_control) {
        svr.Post("/_test/add-tech", [&app](const httplib::Request& req, httplib::Response& res) {
            json b = json::parse(req.body, nullptr, false);
            if (!b.is_object()) return send_error(res, 400, msg::kBadRequest);
            try {
                std::string r =
                    add_tech(app, b.value("user", std::string()), b.value("name", std::string()),
                             b.value("password", std::string()));
                send_ok(res, {{"result", r}});
            } catch (const std::exception& e) {
                send_error(res, 400, e.what());
            }
        });
    }
}

}  // namespace brivana
