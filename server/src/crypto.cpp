/*
 * Wraps OpenSSL for hex-encoded random tokens, uniform random numbers, SHA-256 digests,
 * constant-time comparison and salted PBKDF2-SHA256 password records. Every random byte comes from
 * RAND_bytes, and a failure there throws instead of returning weak output. hashPassword writes a
 * four-field "$"-separated record that verifyPassword splits apart, checks and recomputes.
 */
#include "crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace brivana {

namespace {

constexpr int kIterations = 210000;

std::string toHex(const unsigned char* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s(n * 2, '0');
    for (size_t i = 0; i < n; ++i) {
        // The high nibble comes first, so the byte 0xA7 becomes "a7".
        s[2 * i] = d[p[i] >> 4];
        s[2 * i + 1] = d[p[i] & 15];
    }
    return s;
}

// Accepts either letter case, clears out before filling it, and fails on odd length or any non-hex
// character; an empty text succeeds with an empty out.
bool fromHex(std::string_view h, std::vector<unsigned char>& out) {
    if (h.size() % 2) return false;
    out.clear();
    auto v = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < h.size(); i += 2) {
        int a = v(h[i]), b = v(h[i + 1]);
        if (a < 0 || b < 0) return false;
        out.push_back(static_cast<unsigned char>(a * 16 + b));
    }
    return true;
}

void fillRandom(unsigned char* p, size_t n) {
    if (RAND_bytes(p, static_cast<int>(n)) != 1) throw std::runtime_error("no random bytes");
}

std::string pbkdf2(std::string_view password, const unsigned char* salt, size_t saltLen,
                   int iterations) {
    // 32 bytes is the SHA-256 output size, so the stored hash is 64 hex characters.
    unsigned char out[32];
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt,
                          static_cast<int>(saltLen), iterations, EVP_sha256(), sizeof out,
                          out) != 1) {
        throw std::runtime_error("password hashing failed");
    }
    return toHex(out, sizeof out);
}

}  // namespace

std::string randomHex(size_t nBytes) {
    std::vector<unsigned char> b(nBytes);
    fillRandom(b.data(), b.size());
    return toHex(b.data(), b.size());
}

uint64_t randomBelow(uint64_t bound) {
    // limit is the largest multiple of bound that fits, and draws at or above it are retried so
    // every remainder is equally likely; for bound 10, UINT64_MAX % 10 is 5, so values from
    // 18446744073709551610 upward are redrawn.
    uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
    for (;;) {
        uint64_t v;
        fillRandom(reinterpret_cast<unsigned char*>(&v), sizeof v);
        if (v < limit) return v % bound;
    }
}

std::string sha256Hex(std::string_view data) {
    unsigned char out[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
    return toHex(out, sizeof out);
}

bool ctEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // The length check may return early, so only the length can show in timing, not the position
    // of a differing byte.
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hashPassword(std::string_view password) {
    unsigned char salt[16];
    fillRandom(salt, sizeof salt);
    return "pbkdf2-sha256$" + std::to_string(kIterations) + "$" + toHex(salt, sizeof salt) + "$" +
           pbkdf2(password, salt, sizeof salt, kIterations);
}

bool verifyPassword(std::string_view password, const std::string& stored) {
    // Unknown accounts are checked against a fixed dummy record so that both paths cost the same.
    static const std::string dummy = hashPassword("brivana-dummy-password");
    // An empty record still pays for a full PBKDF2 run against the dummy, and the !stored.empty()
    // at the end makes that run always fail.
    const std::string& rec = stored.empty() ? dummy : stored;
    size_t p1 = rec.find('$'), p2 = rec.find('$', p1 + 1), p3 = rec.find('$', p2 + 1);
    if (p1 == std::string::npos || p2 == std::string::npos || p3 == std::string::npos) return false;
    if (rec.substr(0, p1) != "pbkdf2-sha256") return false;
    int iterations = 0;
    try {
        iterations = std::stoi(rec.substr(p1 + 1, p2 - p1 - 1));
    } catch (...) {
        return false;
    }
    // Bounding the iteration count keeps a malformed or altered record from making one check far
    // too slow, or far too weak.
    if (iterations < 1000 || iterations > 10000000) return false;
    std::vector<unsigned char> salt;
    if (!fromHex(rec.substr(p2 + 1, p3 - p2 - 1), salt)) return false;
    std::string h = pbkdf2(password, salt.data(), salt.size(), iterations);
    // Everything after the third "$" is the hash, so trailing text makes the lengths differ and
    // the check fails.
    return ctEqual(h, rec.substr(p3 + 1)) && !stored.empty();
}

}  // namespace brivana
