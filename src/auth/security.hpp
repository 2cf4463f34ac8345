// Password hashes, session tokens and the stored-time helpers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bw::auth {

inline constexpr int PASSWORD_ITERATIONS = 260000;

// PBKDF2-HMAC-SHA256; same output as OpenSSL's PKCS5_PBKDF2_HMAC, but the
// HMAC key schedule is done once per call instead of once per iteration.
// Not bounded by the hashing limit below (callers that serve requests use
// hash_password / verify_password).
std::vector<unsigned char> pbkdf2_sha256(std::string_view password, std::string_view salt,
                                         uint32_t iterations, size_t key_len = 32);

// "pbkdf2_sha256$260000$<salt>$<key>" with a fresh 16-byte salt.
std::string hash_password(std::string_view password);
// Never throws; malformed stored values simply do not verify.
bool verify_password(std::string_view password, std::string_view stored) noexcept;

namespace detail {
// Whether pbkdf2_sha256 runs on the CPU's SHA extensions; and the portable
// path (EVP contexts only), for tests and benchmarks.
bool sha_extensions_available();
std::vector<unsigned char> pbkdf2_sha256_evp(std::string_view password, std::string_view salt,
                                             uint32_t iterations, size_t key_len = 32);
}  // namespace detail

// Hashing costs a large share of a core; at most this many run at once.
int max_concurrent_hashes();

// URL-safe Base64 (RFC 4648 section 5).
std::string b64url_encode(const unsigned char* data, size_t len, bool pad);
inline std::string b64url_encode(const std::vector<unsigned char>& v, bool pad) {
    return b64url_encode(v.data(), v.size(), pad);
}
// Strict decoder: URL-safe alphabet only; padding, when present, must be correct.
std::optional<std::vector<unsigned char>> b64url_decode(std::string_view text, bool require_padding);

std::vector<unsigned char> random_bytes(size_t n);  // cryptographically secure

// 32 random bytes, URL-safe Base64 without padding (43 characters).
std::string new_token();
// SHA-256 of the token as 64 lower-case hex digits.
std::string token_digest(std::string_view token);
// Whether text has the shape of a token made by new_token.
bool looks_like_token(std::string_view text);

// Stored times: whole seconds since the epoch, UTC, truncated.
using TimePoint = std::chrono::system_clock::time_point;
TimePoint now_utc();
int64_t utc_timestamp(TimePoint t);
TimePoint from_timestamp(int64_t seconds);
inline int64_t now_ts() { return utc_timestamp(now_utc()); }
// Now plus session_ttl_seconds.
int64_t session_expiry();

// The first administrator (management command line): does nothing when a
// user of that name exists.
void create_admin(const std::string& username, const std::string& password);
// True when the user exists and its password was replaced.
bool set_password(const std::string& username, const std::string& password);

}  // namespace bw::auth
