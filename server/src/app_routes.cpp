// api/app.php: the client's join with a code, and the resume of a saved session.
#include <algorithm>

#include "auth.hpp"
#include "crypto.hpp"
#include "http_common.hpp"
#include "routes.hpp"
#include "sessions.hpp"

namespace brivana {

namespace {

std::string trim(const std::string& s) {
    const char* ws = " \t\r\n\f\v";
    size_t a = s.find_first_not_of(ws);
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(ws);
    return s.substr(a, b - a + 1);
}

bool has_control_chars(const std::string& s) {
    return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

void join(App& app, const httplib::Request& req, httplib::Response& res, const json& b) {
    const std::string addr = req.remote_addr;
    if (app.join_by_addr.blocked(addr)) throw ApiError{429, msg::kTooMany};

    std::string code;
    if (auto it = b.find("code"); it != b.end() && it->is_string()) {
        for (char c : it->get<std::string>()) {
            if (c != ' ' && c != '-') code.push_back(c);
        }
    }
    const std::string name = trim(str_field(b, "name", 1000));
    if (name.empty()) throw ApiError{400, "Escribe tu nombre."};
    if (name.size() > 80 || has_control_chars(name)) throw ApiError{400, "El nombre no es válido."};
    std::string platform = str_field(b, "platform", 32);

    const bool well_formed =
        code.size() == 9 && code.find_first_not_of("0123456789") == std::string::npos;
    if (!well_formed) {
        app.join_by_addr.fail(addr);
        throw ApiError{404, msg::kBadCode};
    }
    if (app.join_by_code.blocked(code)) throw ApiError{429, msg::kTooMany};

    const std::string token = random_hex(32);
    int64_t sid = 0;
    {
        std::lock_guard lk(app.db.mu);
        Tx tx(app.db);
        Stmt find(app.db,
                  "SELECT id FROM sessions WHERE code = ? AND status = 'waiting' AND joined = 0");
        find.args(code);
        if (find.step()) {
            sid = find.i64(0);
            Stmt up(app.db,
                    "UPDATE sessions SET client_name = ?, client_platform = ?, client_token_hash = "
                    "?, joined = ?, "
                    "join_seq = (SELECT IFNULL(MAX(join_seq), 0) + 1 FROM sessions) WHERE id = ? "
                    "AND joined = 0");
            up.args(name, platform, sha256_hex(token), now_s(), sid).run();
            if (app.db.changes() != 1) sid = 0;
        }
        tx.commit();
    }
    if (sid == 0) {
        app.join_by_addr.fail(addr);
        app.join_by_code.fail(code);
        throw ApiError{404, msg::kBadCode};
    }
    send_ok(res, {{"id", sid},
                  {"token", token},
                  {"code", code},
                  {"company", app.cfg.company},
                  {"name", name}});
}

void resume(App& app, const httplib::Request& req, httplib::Response& res) {
    auto sid = client_session(app, req);
    if (!sid) throw ApiError{401, msg::kClientAuth};
    auto s = load_session(app, *sid);
    if (!s) throw ApiError{401, msg::kClientAuth};
    send_ok(res, {{"id", s->id},
                  {"status", s->status},
                  {"code", s->code},
                  {"name", s->client_name},
                  {"company", app.cfg.company}});
}

}  // namespace

void register_app_routes(httplib::Server& svr, App& app) {
    svr.Post("/api/app.php", [&app](const httplib::Request& req, httplib::Response& res) {
        guarded(res, [&] {
            const std::string action = action_of(req);
            if (inject_fault(app, action, req, res)) return;
            json b = json_body(app, req);
            if (action == "join") return join(app, req, res, b);
            if (action == "resume") return resume(app, req, res);
            throw ApiError{400, msg::kUnknownAction};
        });
    });
}

}  // namespace brivana
