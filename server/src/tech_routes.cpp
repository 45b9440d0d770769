// api/tech.php: the technician's side — sign-in, creating sessions, the waiting line, taking,
// ending and cancelling.
#include "actions.h"
#include "auth.h"
#include "clock.h"
#include "routes.h"
#include "sessions.h"

namespace brivana {

namespace {

// An action of a signed-in technician.
struct TechCall {
    // The request being served, which the handler uses for app, body and response.
    Call& call;
    // The credentials that requireTech returned for this request; they live only while the handler
    // runs.
    const TechCred& tech;
};

using TechHandler = void (*)(TechCall&);

// Wraps a handler that needs a signed-in technician; needCsrf also asks for X-CSRF.
ActionHandler asTech(TechHandler handler, bool needCsrf = true) {
    // requireTech runs first, so the handler starts only once it has returned the technician's
    // credentials; with needCsrf it also checks X-CSRF.
    return [handler, needCsrf](Call& c) {
        const TechCred t = requireTech(c.app, c.req, needCsrf);
        TechCall tc{c, t};
        handler(tc);
    };
}

json techJson(const TechCred& t) {
    return {{"id", t.techId}, {"user", t.login}, {"name", t.name}};
}

// With clear set, the cookie value is empty and Max-Age is 0. Otherwise the lifetime is
// techSessionHours in seconds, computed in 64 bits, so 12 hours gives 43200.
std::string cookieHeader(const App& app, const std::string& token, bool clear) {
    std::string c = "bv_tech=" + (clear ? std::string() : token) +
                    "; Path=/; HttpOnly; SameSite=Strict; Max-Age=";
    c += clear ? "0" : std::to_string(int64_t{app.cfg.techSessionHours} * 3600);
    return c;
}

// Loads the session named by the body's id, or answers 404.
SessionRow existing(App& app, const json& b) {
    auto s = loadSession(app, readId(b));
    if (!s) throw ApiError(status::kNotFound, "La sesión no existe.");
    return *s;
}

// "mine" is true for the creator and for the attending technician. client stays null until a
// client joins, and tech stays null until someone takes the session.
json sessionJson(App& app, const SessionRow& s, int64_t me) {
    json j = {{"id", s.id},
              {"code", s.code},
              {"status", s.status},
              {"created", s.created},
              {"started", s.started},
              {"joined", s.joined},
              {"queue_pos", queuePosition(app, s)},
              {"mine", s.createdBy == me || s.techId == me}};
    j["client"] =
        s.joined ? json{{"name", s.clientName}, {"platform", s.clientPlatform}} : json(nullptr);
    j["tech"] = s.techId ? json{{"name", techName(app, s.techId)}} : json(nullptr);
    return j;
}

void login(Call& c) {
    App& app = c.app;
    const std::string user = strField(c.body, "user", 64);
    const std::string password = strField(c.body, "password", 1024);
    // The attempt counts before the slow password check, so parallel guesses cannot all pass
    // the limit; a right password is taken back off the count.
    const std::string addr = clientAddress(app, c.req);
    if (!app.loginByAddr.tryAttempt(addr)) throw ApiError(status::kTooManyRequests, msg::kTooMany);
    // An empty user or password skips signIn but still uses up an attempt.
    auto t = user.empty() || password.empty() ? std::nullopt : signIn(app, user, password);
    if (!t) throw ApiError(status::kUnauthorized, "Usuario o contraseña incorrectos.");
    app.loginByAddr.forgive(addr);
    // The token goes only into the HttpOnly cookie; the body carries the CSRF value derived from
    // it.
    c.res.set_header("Set-Cookie", cookieHeader(app, t->token, false));
    sendOk(c.res, {{"csrf", csrfFor(t->token)}, {"tech", techJson(*t)}});
}

// Registered without the CSRF check, so a reloaded page can get its csrf value back from the
// cookie alone.
void me(TechCall& t) {
    sendOk(t.call.res, {{"csrf", csrfFor(t.tech.token)}, {"tech", techJson(t.tech)}});
}

void logout(TechCall& t) {
    signOut(t.call.app, t.tech);
    t.call.res.set_header("Set-Cookie", cookieHeader(t.call.app, "", true));
    sendOk(t.call.res);
}

void create(TechCall& t) {
    App& app = t.call.app;
    // The lock is held across freshCode and the INSERT, so the code check and the new row are not
    // split by another writer that takes the same lock.
    auto lk = app.db.lock();
    const std::string code = freshCode(app);
    Stmt ins(
        app.db,
        "INSERT INTO sessions (code, status, created, created_by) VALUES (?, 'waiting', ?, ?)");
    ins.args(code, nowS(), t.tech.techId).run();
    sendOk(t.call.res, {{"id", app.db.lastInsertId()}, {"code", code}, {"status", "waiting"}});
}

void queue(TechCall& t) {
    App& app = t.call.app;
    // The ids are gathered and the read is released before loadSession and sessionJson run, since
    // those take reads of their own.
    std::vector<int64_t> ids;
    {
        auto rd = app.db.read();
        // Clients waiting (oldest join first), then this technician's sessions that nobody has
        // joined yet, then the sessions this technician is attending.
        Stmt st(rd,
                "SELECT id FROM sessions WHERE "
                "(status = 'waiting' AND joined > 0) OR "
                "(status = 'waiting' AND joined = 0 AND created_by = ?) OR "
                "(status = 'active' AND tech_id = ?) "
                "ORDER BY CASE WHEN status = 'waiting' AND joined > 0 THEN 0 "
                "WHEN status = 'waiting' THEN 1 ELSE 2 END, join_seq, created, id LIMIT 500");
        st.args(t.tech.techId, t.tech.techId);
        while (st.step()) ids.push_back(st.i64(0));
    }
    json list = json::array();
    for (int64_t id : ids) {
        // A session that vanished between the two reads is skipped.
        if (auto s = loadSession(app, id)) list.push_back(sessionJson(app, *s, t.tech.techId));
    }
    sendOk(t.call.res, {{"sessions", list}});
}

void take(TechCall& t) {
    App& app = t.call.app;
    const SessionRow s = existing(app, t.call.body);
    // These early checks only choose a clear message; the guarded UPDATE below decides who gets
    // the session.
    if (s.status == "active") {
        throw ApiError(status::kConflict, s.techId == t.tech.techId ? "Ya atiendes esta sesión."
                                                                    : "La sesión ya fue tomada.");
    }
    if (!isOpen(s.status)) throw ApiError(status::kConflict, msg::kEnded);
    if (s.joined == 0) throw ApiError(status::kConflict, "El cliente aún no se ha unido.");
    const int64_t started = nowS();
    {
        auto lk = app.db.lock();
        Stmt up(app.db,
                "UPDATE sessions SET status = 'active', tech_id = ?, started = ? "
                "WHERE id = ? AND status = 'waiting' AND joined > 0");
        up.args(t.tech.techId, started, s.id).run();
        // Zero changed rows means the session moved on after it was read. Reloading it tells a
        // closed session apart from one another technician took.
        if (app.db.changes() != 1) {
            // Another technician took it, or it was cancelled, since it was read.
            auto now = loadSession(app, s.id);
            throw ApiError(status::kConflict,
                           now && !isOpen(now->status) ? msg::kEnded : "La sesión ya fue tomada.");
        }
    }
    sendOk(t.call.res, {{"id", s.id},
                        {"status", "active"},
                        {"started", started},
                        {"client", {{"name", s.clientName}, {"platform", s.clientPlatform}}}});
}

void end(TechCall& t) {
    App& app = t.call.app;
    const SessionRow s = existing(app, t.call.body);
    // Only the technician attending the session may end it.
    if (s.techId != t.tech.techId) throw ApiError(status::kForbidden, msg::kForbidden);
    finishSession(app, s.id, "ended");
    // The reply reports the status after the attempt: "ended", or the final status that was
    // already set.
    sendOk(t.call.res, {{"status", loadSession(app, s.id)->status}});
}

void cancel(TechCall& t) {
    App& app = t.call.app;
    const SessionRow s = existing(app, t.call.body);
    // Only a waiting session is cancelled; the database decides when a take comes at once.
    finishSession(app, s.id, "cancelled", /*onlyWaiting=*/true);
    // After reloading, the status is "cancelled" on success, "active" when a take got there first,
    // or an earlier final status, which is returned as it is.
    const std::string now = loadSession(app, s.id)->status;
    if (now == "active")
        throw ApiError(status::kConflict, "La sesión ya fue tomada; termínala en su lugar.");
    sendOk(t.call.res, {{"status", now}});
}

}  // namespace

void registerTechRoutes(httplib::Server& svr, App& app) {
    // Built once, on the first registration. login runs without the technician check, and me runs
    // without CSRF.
    static const ActionTable actions = {
        {"login", login},           {"me", asTech(me, /*needCsrf=*/false)},
        {"logout", asTech(logout)}, {"create", asTech(create)},
        {"queue", asTech(queue)},   {"take", asTech(take)},
        {"end", asTech(end)},       {"cancel", asTech(cancel)},
    };
    svr.Post("/api/tech.php", [&app](const httplib::Request& req, httplib::Response& res) {
        // Every action posts to this one path; serveActions picks the handler from the table.
        serveActions(app, actions, req, res);
    });
}

}  // namespace brivana
