// api/rtc.php: polling, signalling, chat, ending, rating and usage, for both sides.
#include "actions.h"
#include "auth.h"
#include "clock.h"
#include "json_guard.h"
#include "routes.h"
#include "sessions.h"

namespace brivana {

namespace {

// Limits on one request. They cover records per signal batch, bytes of a type name, a payload's
// compact size as measured by jsonSizeWithin, and the bytes of a chat message after trimming.
constexpr size_t kMaxSignals = 80;
constexpr size_t kMaxSignalType = 32;
constexpr size_t kMaxPayload = 64 * 1024;
constexpr size_t kMaxMessage = 4000;
constexpr size_t kMaxComment = 2000;

// Every rtc.php action names a session and the caller's side of it.
struct RtcCall {
    Call& call;
    int64_t sid;
    Role role;
    // The message handler reads r.tech->name when the role is Tech.
    std::optional<TechCred> tech;  // for Role::Tech
    SessionRow session;
};

using RtcHandler = void (*)(RtcCall&);

// Wraps a handler with what every action needs first: the id and role, the caller's right to
// act as that role on that session, and the session itself.
ActionHandler forSession(RtcHandler handler) {
    // The caller is authorized before the session is loaded. A session that cannot be loaded is
    // answered 403, not with a not-found status.
    return [handler](Call& c) {
        const int64_t sid = readId(c.body);
        const Role role = readRole(c.body);
        auto tech = authorize(c.app, c.req, sid, role, /*needCsrf=*/true);
        auto s = loadSession(c.app, sid);
        if (!s) throw ApiError(status::kForbidden, msg::kForbidden);
        // The session is moved in as a snapshot, so the handler sees the row as it was before the
        // handler ran.
        RtcCall r{c, sid, role, std::move(tech), std::move(*s)};
        handler(r);
    };
}

// A missing or null cursor, or an empty string, means 0. A non-empty string goes through
// idFromText, and a number goes through intField with negatives clamped: -5 becomes 0.
int64_t optCursor(const json& b, const char* name) {
    auto it = b.find(name);
    if (it == b.end() || it->is_null()) return 0;
    if (it->is_string()) {
        const std::string& s = it->get_ref<const std::string&>();
        return s.empty() ? 0 : idFromText(s);
    }
    const int64_t v = intField(b, name);
    return v < 0 ? 0 : v;
}

void requireOpen(const SessionRow& s) {
    if (!isOpen(s.status)) throw ApiError(status::kConflict, msg::kEnded);
}

void poll(RtcCall& r) {
    const json& b = r.call.body;
    sendJson(r.call.res, status::kOk,
             pollAnswer(r.call.app, r.session, r.role, optCursor(b, "after"),
                        optCursor(b, "m_after"), optCursor(b, "f_after")));
}

void signal(RtcCall& r) {
    const json& b = r.call.body;
    auto it = b.find("signals");
    // Every record is checked before requireOpen and before any write. One bad record anywhere
    // rejects the whole batch, and nothing is stored.
    if (it == b.end() || !it->is_array()) throw ApiError(status::kBadRequest, msg::kBadRequest);
    if (it->size() > kMaxSignals)
        throw ApiError(status::kBadRequest, "Demasiadas señales en una solicitud.");
    struct Rec {
        std::string type;
        std::optional<std::string> payload;
    };
    std::vector<Rec> recs;
    for (const auto& rec : *it) {
        if (!rec.is_object()) throw ApiError(status::kBadRequest, msg::kBadRequest);
        auto t = rec.find("type");
        if (t == rec.end() || !t->is_string() || t->get_ref<const std::string&>().empty() ||
            t->get_ref<const std::string&>().size() > kMaxSignalType) {
            throw ApiError(status::kBadRequest, msg::kBadRequest);
        }
        Rec out{t->get<std::string>(), std::nullopt};
        if (auto p = rec.find("payload"); p != rec.end() && !p->is_null()) {
            if (!p->is_object()) throw ApiError(status::kBadRequest, msg::kBadRequest);
            // Measured before it is written out again.
            if (!jsonSizeWithin(*p, kMaxPayload))
                throw ApiError(status::kPayloadTooLarge, msg::kTooLarge);
            out.payload = p->dump();
        }
        recs.push_back(std::move(out));
    }
    // This comes after validation, so a malformed batch for an ended session gets 400 rather than
    // 409.
    requireOpen(r.session);
    App& app = r.call.app;
    const char* target = r.role == Role::Tech ? "client" : "tech";
    {
        // The quota charge and every insert sit in one transaction, which is committed only after
        // the last row.
        Tx tx(app.db);
        // The charge counts type lengths plus serialized payload lengths. For "offer" with a
        // 100-byte payload and "bye" with none, that is 5 + 100 + 3 = 108 bytes and a count of 2.
        int64_t bytes = 0;
        for (const auto& rec : recs)
            bytes += rec.type.size() + (rec.payload ? rec.payload->size() : 0);
        chargeQuota(app, r.sid, Stored::Signal, static_cast<int64_t>(recs.size()), bytes);
        Stmt ins(app.db,
                 "INSERT INTO signals (session_id, sender, target, type, payload, at) "
                 "VALUES (?, ?, ?, ?, ?, ?)");
        // One timestamp is shared by the whole batch.
        const int64_t now = nowS();
        for (const auto& rec : recs) {
            // args binds the first four parameters. The payload and time are bound at 5 and 6, and
            // reset prepares the statement for the next row.
            ins.args(r.sid, roleName(r.role), target, rec.type);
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
    sendOk(r.call.res, {{"count", recs.size()}});
}

void message(RtcCall& r) {
    // The read is capped at four times kMaxMessage, so surrounding whitespace does not cause a
    // rejection. Only the trimmed length is held to kMaxMessage.
    std::string body = strField(r.call.body, "body", kMaxMessage * 4);
    const size_t a = body.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) throw ApiError(status::kBadRequest, "El mensaje está vacío.");
    body = body.substr(a, body.find_last_not_of(" \t\r\n") - a + 1);
    if (body.size() > kMaxMessage)
        throw ApiError(status::kPayloadTooLarge, "El mensaje es demasiado largo.");
    requireOpen(r.session);
    // A technician is named by their credential; a client is named by the session's clientName.
    const std::string author = r.role == Role::Tech ? r.tech->name : r.session.clientName;
    App& app = r.call.app;
    int64_t id = 0;
    {
        Tx tx(app.db);
        chargeQuota(app, r.sid, Stored::Message, 1, static_cast<int64_t>(body.size()));
        id = addMessage(app, r.sid, roleName(r.role), author, body, std::nullopt);
        tx.commit();
    }
    sendOk(r.call.res, {{"id", id}});
}

void end(RtcCall& r) {
    finishSession(r.call.app, r.sid, "ended");
    // The status is read back after finishing, rather than assuming "ended".
    sendOk(r.call.res, {{"status", loadSession(r.call.app, r.sid)->status}});
}

void rate(RtcCall& r) {
    // Only the client may rate, and only once the session is no longer open. Any intField error is
    // turned into the invalid-rating message.
    if (r.role != Role::Client) throw ApiError(status::kForbidden, msg::kForbidden);
    if (isOpen(r.session.status))
        throw ApiError(status::kConflict, "La sesión aún no ha terminado.");
    const char* invalid = "Calificación no válida.";
    const json& b = r.call.body;
    int64_t rating = 0;
    try {
        rating = intField(b, "rating");
    } catch (const ApiError&) {
        throw ApiError(status::kBadRequest, invalid);
    }
    if (rating < 1 || rating > 5) throw ApiError(status::kBadRequest, invalid);
    const std::string comment = strField(b, "comment", kMaxComment);
    App& app = r.call.app;
    auto lk = app.db.lock();
    // The "rating IS NULL" condition makes rating a one-time change. Under the database lock,
    // changes() reports this update alone, and zero rows means the session was already rated.
    Stmt up(app.db, "UPDATE sessions SET rating = ?, comment = ? WHERE id = ? AND rating IS NULL");
    up.args(rating, comment, r.sid).run();
    if (app.db.changes() == 0) throw ApiError(status::kConflict, "La sesión ya fue calificada.");
    sendOk(r.call.res);
}

void usage(RtcCall& r) {
    if (r.role != Role::Tech) throw ApiError(status::kForbidden, msg::kForbidden);
    const int64_t total = intField(r.call.body, "total");
    const int64_t relay = intField(r.call.body, "relay");
    // Each report is capped at 2^50, which bounds how much one call can add to the running
    // counters.
    constexpr int64_t kMax = int64_t{1} << 50;
    if (total < 0 || relay < 0 || total > kMax || relay > kMax)
        throw ApiError(status::kBadRequest, msg::kBadRequest);
    App& app = r.call.app;
    auto lk = app.db.lock();
    Stmt up(app.db,
            "UPDATE sessions SET usage_total = usage_total + ?, usage_relay = usage_relay + ? "
            "WHERE id = ?");
    up.args(total, relay, r.sid).run();
    sendOk(r.call.res);
}

}  // namespace

void registerRtcRoutes(httplib::Server& svr, App& app) {
    // The table is static, so it is built once even if registration runs again. Each entry goes
    // through forSession before its action runs.
    static const ActionTable actions = {
        {"poll", forSession(poll)},       {"signal", forSession(signal)},
        {"message", forSession(message)}, {"end", forSession(end)},
        {"rate", forSession(rate)},       {"usage", forSession(usage)},
    };
    svr.Post("/api/rtc.php", [&app](const httplib::Request& req, httplib::Response& res) {
        serveActions(app, actions, req, res);
    });
}

}  // namespace brivana
