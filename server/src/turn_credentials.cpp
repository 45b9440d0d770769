/*
 * Builds the TURN ICE entry for a session: the user name joins the expiry and the session id, and
 * the credential is its HMAC-SHA1 under the shared secret, in base64.
 */
#include "turn_credentials.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

namespace brivana {

std::string turnUsername(int64_t expiresAt, int64_t sessionId) {
    return std::to_string(expiresAt) + ":" + std::to_string(sessionId);
}

std::string turnCredential(const std::string& secret, const std::string& username) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
              reinterpret_cast<const unsigned char*>(username.data()), username.size(), mac, &len))
        throw std::runtime_error("HMAC failed");
    // Base64 of len bytes takes 4*ceil(len/3) characters, plus the NUL that EVP_EncodeBlock
    // writes. SHA-1's 20 bytes give 28 + 1, and the string is then trimmed to 28.
    std::string out(4 * ((len + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, static_cast<int>(len));
    out.resize(static_cast<size_t>(n));
    return out;
}

nlohmann::ordered_json turnEntry(const TurnSettings& turn, int64_t sessionId, int64_t now) {
    const std::string user = turnUsername(now + turn.ttlS, sessionId);
    return {
        {"urls", turn.url}, {"username", user}, {"credential", turnCredential(turn.secret, user)}};
}

}  // namespace brivana
