/*
 * Reads and changes rows in the sessions, signals, messages and files tables, and builds the JSON
 * that a side gets when it polls. loadSession maps one row to a SessionRow, which the other
 * functions take as input. finishSession and chargeQuota use guarded UPDATEs, and the changed-row
 * count decides the outcome, so when two callers race on one row only one of them wins. pollAnswer
 * records the caller as present, reads what is new after three separate cursors, and adds the
 * queue place and technician name through queuePosition and techName.
 */
#include "sessions.h"

#include "api_error.h"
#include "clock.h"
#include "crypto.h"

namespace brivana {

namespace {

// Upper bound on the rows of each kind (signals, messages, files) that one poll returns; a client
// with more pending catches up over several polls.
constexpr int kPollBatch = 500;
// How recently, in milliseconds, the other side must have polled to count as online.
constexpr int64_t kPresenceMs = 5000;

}  // namespace

std::optional<SessionRow> loadSession(App& app, int64_t id) {
    auto rd = app.db.read();
    // IFNULL turns a missing creator, technician or client field into 0 or an empty string, which
    // is how SessionRow means "not set". The column order must match the indexes read below.
    Stmt st(rd,
            "SELECT id, code, status, created, IFNULL(created_by, 0), IFNULL(tech_id, 0), started, "
            "ended, "
            "joined, join_seq, IFNULL(client_name, ''), IFNULL(client_platform, ''), rating IS NOT "
            "NULL, "
            "usage_total, usage_relay FROM sessions WHERE id = ?");
    st.args(id);
    if (!st.step()) return std::nullopt;
    SessionRow s;
    s.id = st.i64(0);
    s.code = st.text(1);
    s.status = st.text(2);
    s.created = st.i64(3);
    s.createdBy = st.i64(4);
    s.techId = st.i64(5);
    s.started = st.i64(6);
    s.ended = st.i64(7);
    s.joined = st.i64(8);
    s.joinSeq = st.i64(9);
    s.clientName = st.text(10);
    s.clientPlatform = st.text(11);
    // Only whether a rating exists is fetched, not the rating itself.
    s.rated = st.i64(12) != 0;
    s.usageTotal = st.i64(13);
    s.usageRelay = st.i64(14);
    return s;
}

int64_t queuePosition(App& app, const SessionRow& s) {
    if (s.status != "waiting" || s.joined == 0) return 0;
    auto rd = app.db.read();
    Stmt st(
        rd,
        "SELECT COUNT(*) FROM sessions WHERE status = 'waiting' AND joined > 0 AND join_seq < ?");
    // The place is one plus the number of joined waiting sessions with a smaller join_seq; with
    // two such sessions ahead, the answer is 3.
    st.args(s.joinSeq);
    st.step();
    return st.i64(0) + 1;
}

bool finishSession(App& app, int64_t id, const std::string& finalStatus, bool onlyWaiting) {
    Tx tx(app.db);
    // The status guard in the WHERE clause is the only check. A closed session matches no row, and
    // with onlyWaiting neither does an active one.
    Stmt up(app.db, onlyWaiting ? "UPDATE sessions SET status = ?, ended = ? WHERE id = ? AND "
                                  "status = 'waiting'"
                                : "UPDATE sessions SET status = ?, ended = ? WHERE id = ? AND "
                                  "status IN ('waiting', 'active')");
    up.args(finalStatus, nowS(), id).run();
    // When no row changed, nothing is signalled and the transaction is left uncommitted.
    if (app.db.changes() == 0) return false;
    // The signal targets '*', so the polls of both sides pick it up.
    Stmt sig(app.db,
             "INSERT INTO signals (session_id, sender, target, type, payload, at) "
             "VALUES (?, 'system', '*', 'ended', ?, ?)");
    sig.args(id, nlohmann::ordered_json{{"status", finalStatus}}.dump(), nowS()).run();
    tx.commit();
    return true;
}

void chargeQuota(App& app, int64_t sid, Stored kind, int64_t count, int64_t bytes) {
    struct Kind {
        const char* sql;
        int64_t limit;
        const char* tooMany;
    };
    const Config& cfg = app.cfg;
    // Each kind picks its counter column, item limit and 429 text. The SQL adds ?1 items and ?2
    // bytes only if both new sums stay within ?4 and ?5.
    const Kind k =
        kind == Stored::File
            ? Kind{"UPDATE sessions SET n_files = n_files + ?1, stored_bytes = stored_bytes + ?2 "
                   "WHERE id = ?3 AND n_files + ?1 <= ?4 AND stored_bytes + ?2 <= ?5",
                   cfg.quotaFiles, "Esta sesión ya no admite más archivos."}
        : kind == Stored::Message
            ? Kind{"UPDATE sessions SET n_messages = n_messages + ?1, stored_bytes = stored_bytes "
                   "+ ?2 WHERE id = ?3 AND n_messages + ?1 <= ?4 AND stored_bytes + ?2 <= ?5",
                   cfg.quotaMessages, "Esta sesión ya no admite más mensajes."}
            : Kind{"UPDATE sessions SET n_signals = n_signals + ?1, stored_bytes = stored_bytes + "
                   "?2 WHERE id = ?3 AND n_signals + ?1 <= ?4 AND stored_bytes + ?2 <= ?5",
                   cfg.quotaSignals, "Esta sesión ya no admite más señales."};
    auto lk = app.db.lock();
    Stmt up(app.db, k.sql);
    up.args(count, bytes, sid, k.limit, cfg.quotaBytes).run();
    // One changed row means both limits held and the counters were raised.
    if (app.db.changes() == 1) return;
    // On refusal, find which limit failed. With quotaBytes 1000, stored_bytes 900 and 200 more
    // bytes, the total of 1100 breaks the byte limit and gives 413; otherwise the answer is 429,
    // which is also what a missing session row gets.
    Stmt used(app.db, "SELECT stored_bytes FROM sessions WHERE id = ?");
    used.args(sid);
    if (used.step() && used.i64(0) + bytes > cfg.quotaBytes)
        throw ApiError(status::kPayloadTooLarge, "Esta sesión ya no admite más datos.");
    throw ApiError(status::kTooManyRequests, k.tooMany);
}

std::string freshCode(App& app) {
    auto lk = app.db.lock();
    for (;;) {
        // Adding 100000000 keeps the first digit nonzero, so the code has nine digits while
        // randomBelow stays under its bound. The loop redraws only while a waiting or active
        // session holds the code, so codes of closed sessions can return.
        std::string code = std::to_string(100000000 + randomBelow(900000000));
        Stmt st(app.db,
                "SELECT 1 FROM sessions WHERE code = ? AND status IN ('waiting', 'active')");
        st.args(code);
        if (!st.step()) return code;
    }
}

std::string techName(App& app, int64_t techId) {
    auto rd = app.db.read();
    Stmt st(rd, "SELECT name FROM techs WHERE id = ?");
    st.args(techId);
    // An unknown technician gives an empty name.
    return st.step() ? st.text(0) : std::string();
}

int64_t addMessage(App& app, int64_t sid, const std::string& sender, const std::string& author,
                   const std::string& body, std::optional<int64_t> fileId) {
    auto lk = app.db.lock();
    Stmt st(app.db,
            "INSERT INTO messages (session_id, sender, author, body, at, file_id) VALUES (?, ?, ?, "
            "?, ?, ?)");
    // args binds the first five placeholders; the sixth is bound separately so that a message with
    // no file stores SQL NULL.
    st.args(sid, sender, author, body, nowS());
    if (fileId)
        st.bind(6, *fileId);
    else
        st.bind(6, nullptr);
    st.run();
    return app.db.lastInsertId();
}

std::string fileUrl(int64_t fileId, int64_t sid, const std::string& key) {
    // The key is the file's dl_key; download answers only when the file id, session id and key all
    // match.
    return "/api/upload.php?id=" + std::to_string(fileId) + "&s=" + std::to_string(sid) +
           "&k=" + key;
}

nlohmann::ordered_json pollAnswer(App& app, const SessionRow& s, Role role, int64_t after,
                                  int64_t mAfter, int64_t fAfter) {
    using json = nlohmann::ordered_json;
    const bool tech = role == Role::Tech;
    const int64_t now = nowMs();
    // Presence is stamped before any reading, so this poll counts when the other side next asks.
    app.presence.seen(s.id, tech, now);
    const int64_t otherSeen = app.presence.last(s.id, !tech);

    json messages = json::array(), files = json::array(), signals = json::array();
    // The cursor moves to the id of the last signal returned and stays at `after` when nothing new
    // arrived.
    int64_t cursor = after;
    auto rd = app.db.read();
    {
        Stmt st(rd,
                "SELECT id, sender, type, payload FROM signals WHERE session_id = ? AND id > ? "
                "AND (target = ? OR target = '*') ORDER BY id LIMIT ?");
        st.args(s.id, after, tech ? "tech" : "client", kPollBatch);
        while (st.step()) {
            json rec = {{"id", st.i64(0)}, {"sender", st.text(1)}, {"type", st.text(2)}};
            if (!st.isNull(3)) {
                // The payload is parsed without exceptions; one that is not valid JSON is left
                // out, and the signal is still delivered.
                json p = json::parse(st.text(3), nullptr, false);
                if (!p.is_discarded()) rec["payload"] = std::move(p);
            }
            cursor = st.i64(0);
            signals.push_back(std::move(rec));
        }
    }
    {
        Stmt st(rd,
                "SELECT id, sender, author, body, at, file_id FROM messages WHERE session_id = ? "
                "AND id > ? "
                "ORDER BY id LIMIT ?");
        // Messages and files are not filtered by side, and no cursor comes back for them; the
        // caller advances mAfter and fAfter from the ids it receives.
        st.args(s.id, mAfter, kPollBatch);
        while (st.step()) {
            json m = {{"id", st.i64(0)},
                      {"sender", st.text(1)},
                      {"author", st.text(2)},
                      {"body", st.text(3)},
                      {"at", st.i64(4)}};
            if (!st.isNull(5)) m["file_id"] = st.i64(5);
            messages.push_back(std::move(m));
        }
    }
    {
        Stmt st(rd,
                "SELECT id, name, mime, size, dl_key FROM files WHERE session_id = ? AND id > ? "
                "ORDER BY id LIMIT ?");
        st.args(s.id, fAfter, kPollBatch);
        while (st.step()) {
            files.push_back({{"id", st.i64(0)},
                             {"name", st.text(1)},
                             {"mime", st.text(2)},
                             {"size", st.i64(3)},
                             {"url", fileUrl(st.i64(0), s.id, st.text(4))}});
        }
    }
    // peer_online needs a stamp within kPresenceMs. At now 20000 with the peer seen at 16000, the
    // gap is 4000, so it is true; a stamp of 0 means never seen. "now" is sent in seconds.
    json answer = {
        {"ok", true},
        {"cursor", cursor},
        {"status", s.status},
        {"messages", std::move(messages)},
        {"files", std::move(files)},
        {"signals", std::move(signals)},
        {"started", s.started},
        {"now", now / 1000},
        {"peer_online", otherSeen > 0 && now - otherSeen <= kPresenceMs},
        {"queue_pos", queuePosition(app, s)},
    };
    if (s.techId) {
        answer["tech"] = {{"name", techName(app, s.techId)}};
    } else {
        answer["tech"] = nullptr;
    }
    // Client name and platform go only to the technician.
    if (tech) answer["client"] = {{"name", s.clientName}, {"platform", s.clientPlatform}};
    return answer;
}

}  // namespace brivana
