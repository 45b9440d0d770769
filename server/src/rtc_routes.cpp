// api/rtc.php: polling, signalling, chat, ending, rating and usage, for both sides.
#include <set>

#include "auth.hpp"
#include "http_common.hpp"
#include "routes.hpp"
#include "sessions.hpp"

namespace brivana {

namespace {

constexpr size_t kMaxSignals = 80;
constexpr size_t kMaxSignalType = 32;
constexpr size_t kMaxPayload = 64 * 1024;
constexpr size_t kMaxMessage = 4000;
constexpr size_t kMaxComment = 2000;

int64_t opt_cursor(const json& b, const char* name) {
    if (!b.contains(name) || b[name].is_null()) return 0;
    if (b[name].is_string()) {
        const std::string s = b[name].get<std::string>();
        if (s.empty()) return 0;
        if (s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos) {
            throw ApiError{400, msg::kBadRequest};
        }
        return std::stoll(s);
    }
    int64_t v = int_field(b, name);
    return v < 0 ? 0 : v;
}

Role role_of(const json& b) {
    const std::string r = str_field(b, "role", 16);
    if (r == "client") return Role::Client;
    if (r == "tech") return Role::Tech;
    throw ApiError{400, msg::kBadRequest};
}

const char* role_name(Role r) {
    return r == Role::Tech ? "tech" : "client";
}

void require_open(const SessionRow& s) {
    if (!is_open(s.status)) throw ApiError{409, msg::kEnded};
}

void signal(App& app, const SessionRow& s, Role role, const json& b, httplib::Response& res) {
    auto it = b.find("signals");
    if (it == b.end() || !it->is_array()) throw ApiError{400, msg::kBadRequest};
    if (it->size() > kMaxSignals) throw ApiError{400, "Demasiadas señales en una solicitud."};
    struct Rec {
        std::string type;
        std::optional<std::string> payload;
    };
    std::vector<Rec> recs;
    for (const auto& r : *it) {
        if (!r.is_object()) throw ApiError{400, msg::kBadRequest};
        auto t = r.find("type");
        if (t == r.end() || !t->is_string() || t->get<std::string>().empty() ||
            t->get<std::string>().size() > kMaxSignalType) {
            throw ApiError{400, msg::kBadRequest};
        }
        Rec rec{t->get<std::string>(), std::nullopt};
        if (auto p = r.find("payload"); p != r.end() && !p->is_null()) {
            if (!p->is_object()) throw ApiError{400, msg::kBadRequest};
            rec.payload = p->dump();
            if (rec.payload->size() > kMaxPayload) throw ApiError{413, msg::kTooLarge};
        }
        recs.push_back(std::move(rec));
    }
    require_open(s);
    const char* target = role == Role::Tech ? "client" : "tech";
    {
        std::lock_guard lk(app.db.mu);
        Tx tx(app.db);
        Stmt ins(app.db,
                 "INSERT INTO signals (session_id, sender, target, type, payload, at) VALUES (?, "
                 "?, ?, ?, ?, ?)");
        const int64_t now = now_s();
        for (const auto& rec : recs) {
            ins.args(s.id, role_name(role), target, rec.type);
            if (rec.payload)
                ins.bind(5, *rec.payload);
            else
                ins.bind(5, nullptr);
            ins.bind(6, now);
            ins.run();
            ins.reset();
        }
        tx.commit();
    }
    send_ok(res, {{"count", recs.size()}});
}

}  // namespace

void register_rtc_routes(httplib::Server& svr, App& app) {
    svr.Post("/api/rtc.php", [&app](const httplib::Request& req, httplib::Response& res) {
        guarded(res, [&] {
            static const std::set<std::string> known = {"poll", "signal", "message",
                                                        "end",  "rate",   "usage"};
            const std::string action = action_of(req);
            if (inject_fault(app, action, req, res)) return;
            json b = json_body(app, req);
            if (!known.count(action)) throw ApiError{400, msg::kUnknownAction};
            const int64_t sid = id_field(b);
            const Role role = role_of(b);
            auto tech = authorize(app, req, sid, role, /*need_csrf=*/true);
            auto s = load_session(app, sid);
            if (!s) throw ApiError{403, msg::kForbidden};

            if (action == "poll") {
                send_json(res, 200,
                          poll_answer(app, *s, role, opt_cursor(b, "after"),
                                      opt_cursor(b, "m_after"), opt_cursor(b, "f_after")));
            } else if (action == "signal") {
                signal(app, *s, role, b, res);
            } else if (action == "message") {
                std::string body = str_field(b, "body", kMaxMessage * 4);
                size_t a = body.find_first_not_of(" \t\r\n");
                if (a == std::string::npos) throw ApiError{400, "El mensaje está vacío."};
                body = body.substr(a, body.find_last_not_of(" \t\r\n") - a + 1);
                if (body.size() > kMaxMessage)
                    throw ApiError{413, "El mensaje es demasiado largo."};
                require_open(*s);
                const std::string author = role == Role::Tech ? tech->name : s->client_name;
                int64_t id = add_message(app, sid, role_name(role), author, body, std::nullopt);
                send_ok(res, {{"id", id}});
            } else if (action == "end") {
                finish_session(app, sid, "ended");
                send_ok(res, {{"status", load_session(app, sid)->status}});
            } else if (action == "rate") {
                if (role != Role::Client) throw ApiError{403, msg::kForbidden};
                if (is_open(s->status)) throw ApiError{409, "La sesión aún no ha terminado."};
                int64_t rating = 0;
                try {
                    rating = int_field(b, "rating");
                } catch (const ApiError&) {
                    throw ApiError{400, "Calificación no válida."};
                }
                if (rating < 1 || rating > 5) throw ApiError{400, "Calificación no válida."};
                const std::string comment = str_field(b, "comment", kMaxComment);
                std::lock_guard lk(app.db.mu);
                Stmt up(
                    app.db,
                    "UPDATE sessions SET rating = ?, comment = ? WHERE id = ? AND rating IS NULL");
                up.args(rating, comment, sid).run();
                if (app.db.changes() == 0) throw ApiError{409, "La sesión ya fue calificada."};
                send_ok(res);
            } else if (action == "usage") {
                if (role != Role::Tech) throw ApiError{403, msg::kForbidden};
                const int64_t total = int_field(b, "total");
                const int64_t relay = int_field(b, "relay");
                constexpr int64_t kMax = int64_t{1} << 50;
                if (total < 0 || relay < 0 || total > kMax || relay > kMax)
                    throw ApiError{400, msg::kBadRequest};
                std::lock_guard lk(app.db.mu);
                Stmt up(app.db,
                        "UPDATE sessions SET usage_total = usage_total + ?, usage_relay = "
                        "usage_relay + ? WHERE id = ?");
                up.args(total, relay, sid).run();
                send_ok(res);
            }
        });
    });
}

}  // namespace brivana
