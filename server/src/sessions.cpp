#include "sessions.hpp"

#include "crypto.hpp"
#include "http_common.hpp"

namespace brivana {

namespace {

constexpr int kPollBatch = 500;
constexpr int64_t kPresenceMs = 5000;

}  // namespace

std::optional<SessionRow> load_session(App& app, int64_t id) {
    std::lock_guard lk(app.db.mu);
    Stmt st(app.db,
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
    s.created_by = st.i64(4);
    s.tech_id = st.i64(5);
    s.started = st.i64(6);
    s.ended = st.i64(7);
    s.joined = st.i64(8);
    s.join_seq = st.i64(9);
    s.client_name = st.text(10);
    s.client_platform = st.text(11);
    s.rated = st.i64(12) != 0;
    s.usage_total = st.i64(13);
    s.usage_relay = st.i64(14);
    return s;
}

int64_t queue_position(App& app, const SessionRow& s) {
    if (s.status != "waiting" || s.joined == 0) return 0;
    std::lock_guard lk(app.db.mu);
    Stmt st(
        app.db,
        "SELECT COUNT(*) FROM sessions WHERE status = 'waiting' AND joined > 0 AND join_seq < ?");
    st.args(s.join_seq);
    st.step();
    return st.i64(0) + 1;
}

bool finish_session(App& app, int64_t id, const std::string& final_status) {
    std::lock_guard lk(app.db.mu);
    Tx tx(app.db);
    Stmt up(app.db,
            "UPDATE sessions SET status = ?, ended = ? WHERE id = ? AND status IN ('waiting', "
            "'active')");
    up.args(final_status, now_s(), id).run();
    if (app.db.changes() == 0) return false;
    Stmt sig(app.db,
             "INSERT INTO signals (session_id, sender, target, type, payload, at) "
             "VALUES (?, 'system', '*', 'ended', ?, ?)");
    sig.args(id, nlohmann::ordered_json{{"status", final_status}}.dump(), now_s()).run();
    tx.commit();
    return true;
}

std::string fresh_code(App& app) {
    std::lock_guard lk(app.db.mu);
    for (;;) {
        std::string code = std::to_string(100000000 + random_below(900000000));
        Stmt st(app.db,
                "SELECT 1 FROM sessions WHERE code = ? AND status IN ('waiting', 'active')");
        st.args(code);
        if (!st.step()) return code;
    }
}

std::string tech_name(App& app, int64_t tech_id) {
    std::lock_guard lk(app.db.mu);
    Stmt st(app.db, "SELECT name FROM techs WHERE id = ?");
    st.args(tech_id);
    return st.step() ? st.text(0) : std::string();
}

int64_t add_message(App& app, int64_t sid, const std::string& sender, const std::string& author,
                    const std::string& body, std::optional<int64_t> file_id) {
    std::lock_guard lk(app.db.mu);
    Stmt st(app.db,
            "INSERT INTO messages (session_id, sender, author, body, at, file_id) VALUES (?, ?, ?, "
            "?, ?, ?)");
    st.args(sid, sender, author, body, now_s());
    if (file_id)
        st.bind(6, *file_id);
    else
        st.bind(6, nullptr);
    st.run();
    return app.db.last_insert_id();
}

std::string file_url(int64_t file_id, int64_t sid, const std::string& key) {
    return "/api/upload.php?id=" + std::to_string(file_id) + "&s=" + std::to_string(sid) +
           "&k=" + key;
}

nlohmann::ordered_json poll_answer(App& app, const SessionRow& s, Role role, int64_t after,
                                   int64_t m_after, int64_t f_after) {
    using json = nlohmann::ordered_json;
    const bool tech = role == Role::Tech;
    const int64_t now = now_ms();
    app.presence.seen(s.id, tech, now);
    const int64_t other_seen = app.presence.last(s.id, !tech);

    json messages = json::array(), files = json::array(), signals = json::array();
    int64_t cursor = after;
    std::lock_guard lk(app.db.mu);
    {
        Stmt st(app.db,
                "SELECT id, sender, type, payload FROM signals WHERE session_id = ? AND id > ? "
                "AND (target = ? OR target = '*') ORDER BY id LIMIT ?");
        st.args(s.id, after, tech ? "tech" : "client", kPollBatch);
        while (st.step()) {
            json rec = {{"id", st.i64(0)}, {"sender", st.text(1)}, {"type", st.text(2)}};
            if (!st.is_null(3)) {
                json p = json::parse(st.text(3), nullptr, false);
                if (!p.is_discarded()) rec["payload"] = std::move(p);
            }
            cursor = st.i64(0);
            signals.push_back(std::move(rec));
        }
    }
    {
        Stmt st(app.db,
                "SELECT id, sender, author, body, at, file_id FROM messages WHERE session_id = ? "
                "AND id > ? "
                "ORDER BY id LIMIT ?");
        st.args(s.id, m_after, kPollBatch);
        while (st.step()) {
            json m = {{"id", st.i64(0)},
                      {"sender", st.text(1)},
                      {"author", st.text(2)},
                      {"body", st.text(3)},
                      {"at", st.i64(4)}};
            if (!st.is_null(5)) m["file_id"] = st.i64(5);
            messages.push_back(std::move(m));
        }
    }
    {
        Stmt st(app.db,
                "SELECT id, name, mime, size, dl_key FROM files WHERE session_id = ? AND id > ? "
                "ORDER BY id LIMIT ?");
        st.args(s.id, f_after, kPollBatch);
        while (st.step()) {
            files.push_back({{"id", st.i64(0)},
                             {"name", st.text(1)},
                             {"mime", st.text(2)},
                             {"size", st.i64(3)},
                             {"url", file_url(st.i64(0), s.id, st.text(4))}});
        }
    }
    json answer = {
        {"ok", true},
        {"cursor", cursor},
        {"status", s.status},
        {"messages", std::move(messages)},
        {"files", std::move(files)},
        {"signals", std::move(signals)},
        {"started", s.started},
        {"now", now / 1000},
        {"peer_online", other_seen > 0 && now - other_seen <= kPresenceMs},
        {"queue_pos", queue_position(app, s)},
    };
    if (s.tech_id) {
        answer["tech"] = {{"name", tech_name(app, s.tech_id)}};
    } else {
        answer["tech"] = nullptr;
    }
    if (tech) answer["client"] = {{"name", s.client_name}, {"platform", s.client_platform}};
    return answer;
}

}  // namespace brivana
