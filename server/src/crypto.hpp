// Random tokens, digests and password hashes.
#pragma once

#include <string>
#include <string_view>

namespace brivana {

// Hex text of n random bytes from the system's CSPRNG.
std::string random_hex(size_t n_bytes);
// A uniformly drawn whole number in [0, bound).
uint64_t random_below(uint64_t bound);
std::string sha256_hex(std::string_view data);
// Compares two texts without leaking where they differ through timing.
bool ct_equal(std::string_view a, std::string_view b);

// "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>"
std::string hash_password(std::string_view password);
bool verify_password(std::string_view password, const std::string& stored);

}  // namespace brivana
