// api/ice.php?id=: the ICE servers (STUN/TURN) that both sides hand to their peer connection.
#include "auth.h"
#include "fault_injection.h"
#include "http_common.h"
#include "routes.h"
#include "turn_credentials.h"

#include <ctime>

namespace brivana {

namespace {

bool hasRelay(const json& iceServers) {
    for (const auto& e : iceServers) {
        const json& urls = e["urls"];
        auto isTurn = [](const json& u) {
            if (!u.is_string()) return false;
            const std::string& s = u.get_ref<const std::string&>();
            return s.rfind("turn:", 0) == 0 || s.rfind("turns:", 0) == 0;
        };
        if (urls.is_string() ? isTurn(urls) : std::any_of(urls.begin(), urls.end(), isTurn))
            return true;
    }
    return false;
}

}  // namespace

void registerIceRoutes(httplib::Server& svr, App& app) {
    svr.Get("/api/ice.php", [&app](const httplib::Request& req, httplib::Response& res) {
        if (injectFault(app, "ice", req, res)) return;
        const int64_t sid = idFromText(req.get_param_value("id"));
        const Role role = clientSession(app, req) ? Role::Client : Role::Tech;
        authorize(app, req, sid, role, /*needCsrf=*/false);
        json servers = app.cfg.iceServers;
        // The relay of --turn-url, with credentials for this session that run out by themselves.
        if (!app.cfg.turn.url.empty())
            servers.push_back(
                turnEntry(app.cfg.turn, sid, static_cast<int64_t>(std::time(nullptr))));
        sendOk(res, {{"iceServers", servers}, {"relay", hasRelay(servers)}});
    });
}

}  // namespace brivana
