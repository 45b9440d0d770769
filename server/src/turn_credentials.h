// Time-limited relay credentials in the usual REST form: the user name is
// "<expiry, Unix seconds>:<session id>" and the password the base64 HMAC-SHA1
// of that name under the secret shared with the TURN server, which checks both
// the MAC and the expiry by itself.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace brivana {

struct TurnSettings {
    std::string url;     // --turn-url, e.g. "turn:127.0.0.1:3478"; empty: no relay
    std::string secret;  // --turn-secret; never logged
    int ttlS = 86400;    // --turn-ttl
};

std::string turnUsername(int64_t expiresAt, int64_t sessionId);
std::string turnCredential(const std::string& secret, const std::string& username);

// The ICE server entry for a session at time `now` (Unix seconds).
nlohmann::ordered_json turnEntry(const TurnSettings& turn, int64_t sessionId, int64_t now);

}  // namespace brivana
