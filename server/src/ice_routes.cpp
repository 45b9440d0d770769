// api/ice.php?id=: the ICE servers (STUN/TURN) that both sides hand to their peer connection.
#include "auth.hpp"
#include "http_common.hpp"
#include "routes.hpp"

namespace brivana {

void register_ice_routes(httplib::Server& svr, App& app) {
    svr.Get("/api/ice.php", [&app](const httplib::Request& req, httplib::Response& res) {
        guarded(res, [&] {
            if (inject_fault(app, "ice", req, res)) return;
            const int64_t sid = id_field(json{{"id", req.get_param_value("id")}});
            const Role role = client_session(app, req) ? Role::Client : Role::Tech;
            authorize(app, req, sid, role, /*need_csrf=*/false);
            bool relay = false;
            for (const auto& e : app.cfg.ice_servers) {
                std::vector<std::string> urls;
                if (e["urls"].is_string())
                    urls.push_back(e["urls"].get<std::string>());
                else
                    for (const auto& u : e["urls"])
                        if (u.is_string()) urls.push_back(u.get<std::string>());
                for (const auto& u : urls) {
                    if (u.rfind("turn:", 0) == 0 || u.rfind("turns:", 0) == 0) relay = true;
                }
            }
            send_ok(res, {{"iceServers", app.cfg.ice_servers}, {"relay", relay}});
        });
    });
}

}  // namespace brivana
