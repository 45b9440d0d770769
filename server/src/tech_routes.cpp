// api/tech.php: the technician's side — sign-in, creating sessions, the waiting line, taking,
// ending and cancelling.
#include <set>

#include "auth.hpp"
#include "http_common.hpp"
#include "routes.hpp"
#include "sessions.hpp"

namespace brivana {

namespace {

json tech_json(const TechCred& t) {
    return {{"id", t.tech_id}, {"user", t.login}, {"name", t.name}};
}

std::string cookie_header(App& app, const std::string& token, bool clear) {
    std::string c = "bv_tech=" + (clear ? std::string() : token) +
                    "; Path=/; HttpOnly; SameSite=Strict; Max-Age=";
    c += clear ? "0" : std::to_string(int64_t{app.cfg.tech_session_hours} * 3600);
    return c;
}

void login(App& app, const httplib::Request& req, httplib::Response& res, const json& b) {
    const std::string addr = req.remote_addr;
    if (app.login_by_addr.blocked(addr)) throw ApiError{429, msg::kTooMany};
    const std::string user = str_field(b, "user", 64);
    const std::string password = str_field(b, "password", 1024);
    auto t = user.empty() || password.empty() ? std::nullopt : sign_in(app, user, password);
    if (!t) {
        app.login_by_addr.fail(addr);
        throw ApiError{401, "Usuario o contraseña incorrectos."};
    }
    res.set_header("Set-Cookie", cookie_header(app, t->token, false));
    send_ok(res, {{"csrf", csrf_for(t->token)}, {"tech", tech_json(*t)}});
}

json session_json(App& app, const SessionRow& s, int64_t me) {
    json j = {{"id", s.id},
              {"code", s.code},
              {"status", s.status},
              {"created", s.created},
              {"started", s.started},
              {"joined", s.joined},
              {"queue_pos", queue_position(app, s)},
              {"mine", s.created_by == me || s.tech_id == me}};
    j["client"] =
        s.joined ? json{{"name", s.client_name}, {"platform", s.client_platform}} : json(nullptr);
    j["tech"] = s.tech_id ? json{{"name", tech_name(app, s.tech_id)}} : json(nullptr);
    return j;
}

void queue(App& app, const TechCred& t, httplib::Response& res) {
    std::vector<int64_t> ids;
    {
        std::lock_guard lk(app.db.mu);
        // Clients waiting (oldest join first), then this technician's sessions that nobody has
        // joined yet, then the sessions this technician is attending.
        Stmt st(app.db,
                "SELECT id FROM sessions WHERE "
                "(status = 'waiting' AND joined > 0) OR "
                "(status = 'waiting' AND joined = 0 AND created_by = ?) OR "
                "(status = 'active' AND tech_id = ?) "
                "ORDER BY CASE WHEN status = 'waiting' AND joined > 0 THEN 0 "
                "WHEN status = 'waiting' THEN 1 ELSE 2 END, join_seq, created, id LIMIT 500");
        st.args(t.tech_id, t.tech_id);
        while (st.step()) ids.push_back(st.i64(0));
    }
    json list = json::array();
    for (int64_t id : ids) {
        if (auto s = load_session(app, id)) list.push_back(session_json(app, *s, t.tech_id));
    }
    send_ok(res, {{"sessions", list}});
}

SessionRow existing(App& app, const json& b) {
    auto s = load_session(app, id_field(b));
    if (!s) throw ApiError{404, "La sesión no existe."};
    return *s;
}

}  // namespace

void register_tech_routes(httplib::Server& svr, App& app) {
    svr.Post("/api/tech.php", [&app](const httplib::Request& req, httplib::Response& res) {
        guarded(res, [&] {
            const std::string action = action_of(req);
            if (inject_fault(app, action, req, res)) return;
            json b = json_body(app, req);
            if (action == "login") return login(app, req, res, b);
            if (action == "me") {
                TechCred t = require_tech(app, req, false);
                return send_ok(res, {{"csrf", csrf_for(t.token)}, {"tech", tech_json(t)}});
            }
            static const std::set<std::string> known = {"logout", "create", "queue",
                                                        "take",   "end",    "cancel"};
            if (!known.count(action)) throw ApiError{400, msg::kUnknownAction};
            TechCred t = require_tech(app, req, true);

            if (action == "logout") {
                sign_out(app, t);
                res.set_header("Set-Cookie", cookie_header(app, "", true));
                send_ok(res);
            } else if (action == "create") {
                std::lock_guard lk(app.db.mu);
                const std::string code = fresh_code(app);
                Stmt ins(app.db,
                         "INSERT INTO sessions (code, status, created, created_by) VALUES (?, "
                         "'waiting', ?, ?)");
                ins.args(code, now_s(), t.tech_id).run();
                send_ok(res,
                        {{"id", app.db.last_insert_id()}, {"code", code}, {"status", "waiting"}});
            } else if (action == "queue") {
                queue(app, t, res);
            } else if (action == "take") {
                SessionRow s = existing(app, b);
                if (s.status == "active") {
                    throw ApiError{409, s.tech_id == t.tech_id ? "Ya atiendes esta sesión."
                                                               : "La sesión ya fue tomada."};
                }
                if (!is_open(s.status)) throw ApiError{409, msg::kEnded};
                if (s.joined == 0) throw ApiError{409, "El cliente aún no se ha unido."};
                const int64_t started = now_s();
                {
                    std::lock_guard lk(app.db.mu);
                    Stmt up(app.db,
                            "UPDATE sessions SET status = 'active', tech_id = ?, started = ? "
                            "WHERE id = ? AND status = 'waiting' AND joined > 0");
                    up.args(t.tech_id, started, s.id).run();
                    if (app.db.changes() != 1) throw ApiError{409, "La sesión ya fue tomada."};
                }
                send_ok(res,
                        {{"id", s.id},
                         {"status", "active"},
                         {"started", started},
                         {"client", {{"name", s.client_name}, {"platform", s.client_platform}}}});
            } else if (action == "end") {
                SessionRow s = existing(app, b);
                if (s.tech_id != t.tech_id) throw ApiError{403, msg::kForbidden};
                finish_session(app, s.id, "ended");
                send_ok(res, {{"status", load_session(app, s.id)->status}});
            } else if (action == "cancel") {
                SessionRow s = existing(app, b);
                if (s.status == "active")
                    throw ApiError{409, "La sesión ya fue tomada; termínala en su lugar."};
                finish_session(app, s.id, "cancelled");
                send_ok(res, {{"status", load_session(app, s.id)->status}});
            }
        });
    });
}

}  // namespace brivana
