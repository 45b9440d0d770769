// Random tokens, digests and password hashes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brivana {

// Hex text of n random bytes from the system's CSPRNG.
std::string randomHex(size_t nBytes);
// A uniformly drawn whole number in [0, bound).
uint64_t randomBelow(uint64_t bound);
std::string sha256Hex(std::string_view data);
// Compares two texts without leaking where they differ through timing.
bool ctEqual(std::string_view a, std::string_view b);

// "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>"
std::string hashPassword(std::string_view password);
bool verifyPassword(std::string_view password, const std::string& stored);

}  // namespace brivana
