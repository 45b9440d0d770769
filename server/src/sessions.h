// Support sessions: loading, queue places, ending, chat lines, and the poll answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app.h"
#include "auth.h"

namespace brivana {

struct SessionRow {
    int64_t id = 0;
    std::string code;
    std::string status;  // waiting, active, ended, cancelled
    int64_t created = 0;
    int64_t createdBy = 0;
    int64_t techId = 0;  // 0 until taken
    int64_t started = 0;
    int64_t ended = 0;
    int64_t joined = 0;   // Unix seconds; 0 until a client joined
    int64_t joinSeq = 0;  // order of joining, for the waiting line
    std::string clientName;
    std::string clientPlatform;
    bool rated = false;
    int64_t usageTotal = 0;
    int64_t usageRelay = 0;
};

inline bool isOpen(const std::string& status) {
    return status == "waiting" || status == "active";
}

std::optional<SessionRow> loadSession(App& app, int64_t id);
// 1-based place among waiting sessions with a client, by join time; 0 when not waiting.
int64_t queuePosition(App& app, const SessionRow& s);
// Moves an open session (only a waiting one when onlyWaiting) to its final status and tells both
// sides with a system "ended" signal, in one step in the database. Returns false when the
// session was not in a status it may leave.
bool finishSession(App& app, int64_t id, const std::string& finalStatus, bool onlyWaiting = false);

// What a session stores, counted against its quota.
enum class Stored { File, Message, Signal };
// Inside the caller's transaction: counts `count` more items of a kind and `bytes` more bytes
// for the session, or throws 413 (bytes) or 429 (items) when that would pass the session's quota.
void chargeQuota(App& app, int64_t sid, Stored kind, int64_t count, int64_t bytes);
// A nine-digit code not used by any open session.
std::string freshCode(App& app);
std::string techName(App& app, int64_t techId);
int64_t addMessage(App& app, int64_t sid, const std::string& sender, const std::string& author,
                   const std::string& body, std::optional<int64_t> fileId);
std::string fileUrl(int64_t fileId, int64_t sid, const std::string& key);
// The poll answer for one side; also marks that side present.
nlohmann::ordered_json pollAnswer(App& app, const SessionRow& s, Role role, int64_t after,
                                  int64_t mAfter, int64_t fAfter);

}  // namespace brivana
