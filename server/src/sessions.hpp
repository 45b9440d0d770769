// Support sessions: loading, queue places, ending, chat lines, and the poll answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app.hpp"
#include "auth.hpp"

namespace brivana {

struct SessionRow {
    int64_t id = 0;
    std::string code;
    std::string status;  // waiting, active, ended, cancelled
    int64_t created = 0;
    int64_t created_by = 0;
    int64_t tech_id = 0;  // 0 until taken
    int64_t started = 0;
    int64_t ended = 0;
    int64_t joined = 0;    // Unix seconds; 0 until a client joined
    int64_t join_seq = 0;  // order of joining, for the waiting line
    std::string client_name;
    std::string client_platform;
    bool rated = false;
    int64_t usage_total = 0;
    int64_t usage_relay = 0;
};

inline bool is_open(const std::string& status) {
    return status == "waiting" || status == "active";
}

std::optional<SessionRow> load_session(App& app, int64_t id);
// 1-based place among waiting sessions with a client, by join time; 0 when not waiting.
int64_t queue_position(App& app, const SessionRow& s);
// Moves an open session to its final status and tells both sides with a system "ended"
// signal. Returns false when the session was already over.
bool finish_session(App& app, int64_t id, const std::string& final_status);
// A nine-digit code not used by any open session.
std::string fresh_code(App& app);
std::string tech_name(App& app, int64_t tech_id);
int64_t add_message(App& app, int64_t sid, const std::string& sender, const std::string& author,
                    const std::string& body, std::optional<int64_t> file_id);
std::string file_url(int64_t file_id, int64_t sid, const std::string& key);
// The poll answer for one side; also marks that side present.
nlohmann::ordered_json poll_answer(App& app, const SessionRow& s, Role role, int64_t after,
                                   int64_t m_after, int64_t f_after);

}  // namespace brivana
