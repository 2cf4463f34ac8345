#include "auth/security.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <semaphore>
#include <stdexcept>
#include <thread>

#include "core/config.hpp"
#include "db/db.hpp"

namespace bw::auth {

namespace {

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

MdCtx new_ctx() {
    MdCtx c(EVP_MD_CTX_new());
    if (!c) throw std::runtime_error("EVP_MD_CTX_new failed");
    return c;
}

// Fetched once: an implicit fetch on every init costs a lock and a lookup.
const EVP_MD* sha256_md() {
    static EVP_MD* md = [] {
        EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        if (!m) throw std::runtime_error("SHA256 not available");
        return m;
    }();
    return md;
}

void check(int ok, const char* what) {
    if (ok != 1) throw std::runtime_error(what);
}

constexpr size_t kDigest = 32;
constexpr size_t kBlock = 64;

// An HMAC-SHA256 keyed once: the inner and outer contexts hold the state
// after the padded key block; each MAC starts from copies of them.
class KeyedHmac {
public:
    explicit KeyedHmac(std::string_view key) : inner_(new_ctx()), outer_(new_ctx()), work_(new_ctx()) {
        unsigned char k[kBlock] = {0};
        if (key.size() > kBlock) {
            unsigned int n = 0;
            check(EVP_Digest(key.data(), key.size(), k, &n, sha256_md(), nullptr), "digest");
        } else {
            std::memcpy(k, key.data(), key.size());
        }
        unsigned char ipad[kBlock], opad[kBlock];
        for (size_t i = 0; i < kBlock; ++i) {
            ipad[i] = k[i] ^ 0x36;
            opad[i] = k[i] ^ 0x5c;
        }
        check(EVP_DigestInit_ex(inner_.get(), sha256_md(), nullptr), "init");
        check(EVP_DigestUpdate(inner_.get(), ipad, kBlock), "update");
        check(EVP_DigestInit_ex(outer_.get(), sha256_md(), nullptr), "init");
        check(EVP_DigestUpdate(outer_.get(), opad, kBlock), "update");
        OPENSSL_cleanse(k, sizeof k);
        OPENSSL_cleanse(ipad, sizeof ipad);
        OPENSSL_cleanse(opad, sizeof opad);
    }

    // out = HMAC(key, a || b)
    void mac(const unsigned char* a, size_t alen, const unsigned char* b, size_t blen, unsigned char* out) {
        unsigned char inner_sum[kDigest];
        unsigned int n = 0;
        EVP_MD_CTX* w = work_.get();
        check(EVP_MD_CTX_copy_ex(w, inner_.get()), "copy");
        if (alen) check(EVP_DigestUpdate(w, a, alen), "update");
        if (blen) check(EVP_DigestUpdate(w, b, blen), "update");
        check(EVP_DigestFinal_ex(w, inner_sum, &n), "final");
        check(EVP_MD_CTX_copy_ex(w, outer_.get()), "copy");
        check(EVP_DigestUpdate(w, inner_sum, kDigest), "update");
        check(EVP_DigestFinal_ex(w, out, &n), "final");
    }

private:
    MdCtx inner_, outer_, work_;
};

std::counting_semaphore<64>& hash_slots() {
    static std::counting_semaphore<64> sem(max_concurrent_hashes());
    return sem;
}

// Holds one hashing slot for its lifetime.
struct HashSlot {
    HashSlot() { hash_slots().acquire(); }
    ~HashSlot() { hash_slots().release(); }
    HashSlot(const HashSlot&) = delete;
    HashSlot& operator=(const HashSlot&) = delete;
};

constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

std::vector<std::string_view> split_dollar(std::string_view s) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        size_t p = s.find('$', start);
        if (p == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, p - start));
        start = p + 1;
    }
}

}  // namespace

std::vector<unsigned char> pbkdf2_sha256(std::string_view password, std::string_view salt,
                                         uint32_t iterations, size_t key_len) {
    if (iterations == 0) throw std::invalid_argument("iteration count must be positive");
    KeyedHmac hmac(password);
    std::vector<unsigned char> out(key_len);
    unsigned char u[kDigest], t[kDigest];
    const auto* salt_bytes = reinterpret_cast<const unsigned char*>(salt.data());
    for (uint32_t block = 1, done = 0; done < key_len; ++block) {
        const unsigned char index[4] = {static_cast<unsigned char>(block >> 24),
                                        static_cast<unsigned char>(block >> 16),
                                        static_cast<unsigned char>(block >> 8),
                                        static_cast<unsigned char>(block)};
        hmac.mac(salt_bytes, salt.size(), index, 4, u);
        std::memcpy(t, u, kDigest);
        for (uint32_t j = 1; j < iterations; ++j) {
            hmac.mac(u, kDigest, nullptr, 0, u);
            for (size_t k = 0; k < kDigest; ++k) t[k] ^= u[k];
        }
        size_t take = std::min(kDigest, key_len - done);
        std::memcpy(out.data() + done, t, take);
        done += take;
    }
    OPENSSL_cleanse(u, sizeof u);
    OPENSSL_cleanse(t, sizeof t);
    return out;
}

int max_concurrent_hashes() {
    // Half the cores (at least one) keeps the rest of the server responsive
    // while a burst of logins is being verified.
    unsigned hw = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(hw / 2, 1u, 4u));
}

std::string b64url_encode(const unsigned char* data, size_t len, bool pad) {
    std::string out;
    out.reserve((len + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
        out += kB64Url[(v >> 18) & 63];
        out += kB64Url[(v >> 12) & 63];
        out += kB64Url[(v >> 6) & 63];
        out += kB64Url[v & 63];
    }
    size_t rest = len - i;
    if (rest == 1) {
        uint32_t v = uint32_t(data[i]) << 16;
        out += kB64Url[(v >> 18) & 63];
        out += kB64Url[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
        out += kB64Url[(v >> 18) & 63];
        out += kB64Url[(v >> 12) & 63];
        out += kB64Url[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

std::optional<std::vector<unsigned char>> b64url_decode(std::string_view text, bool require_padding) {
    size_t pad = 0;
    while (pad < text.size() && pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
    std::string_view body = text.substr(0, text.size() - pad);
    if (require_padding || pad > 0) {
        if (text.size() % 4 != 0) return std::nullopt;
    }
    if (body.size() % 4 == 1) return std::nullopt;
    if (pad > 0 && (body.size() + pad) % 4 != 0) return std::nullopt;
    std::vector<unsigned char> out;
    out.reserve(body.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : body) {
        int v = b64_value(c);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>((acc >> bits) & 0xff));
        }
    }
    return out;
}

std::vector<unsigned char> random_bytes(size_t n) {
    std::vector<unsigned char> out(n);
    if (n && RAND_bytes(out.data(), static_cast<int>(n)) != 1) throw std::runtime_error("RAND_bytes failed");
    return out;
}

std::string hash_password(std::string_view password) {
    auto salt = random_bytes(16);
    std::vector<unsigned char> key;
    {
        HashSlot slot;
        key = pbkdf2_sha256(password, std::string_view(reinterpret_cast<const char*>(salt.data()), salt.size()),
                            PASSWORD_ITERATIONS, 32);
    }
    return "pbkdf2_sha256$" + std::to_string(PASSWORD_ITERATIONS) + "$" + b64url_encode(salt, true) + "$" +
           b64url_encode(key, true);
}

bool verify_password(std::string_view password, std::string_view stored) noexcept {
    try {
        auto parts = split_dollar(stored);
        if (parts.size() != 4) return false;  // a "$" inside the key is no Base64 either
        if (parts[0] != "pbkdf2_sha256") return false;
        std::string_view count_text = parts[1];
        if (count_text.empty() || count_text.size() > 10) return false;
        uint64_t count = 0;
        for (char c : count_text) {
            if (c < '0' || c > '9') return false;
            count = count * 10 + uint64_t(c - '0');
        }
        if (count == 0 || count > 0xffffffffull) return false;
        auto salt = b64url_decode(parts[2], true);
        if (!salt) return false;
        auto expected = b64url_decode(parts[3], true);
        if (!expected) return false;
        std::vector<unsigned char> key;
        {
            HashSlot slot;
            key = pbkdf2_sha256(password,
                                std::string_view(reinterpret_cast<const char*>(salt->data()), salt->size()),
                                static_cast<uint32_t>(count), 32);
        }
        if (expected->size() != key.size()) return false;
        return CRYPTO_memcmp(expected->data(), key.data(), key.size()) == 0;
    } catch (...) {
        return false;
    }
}

std::string new_token() { return b64url_encode(random_bytes(32), false); }

std::string token_digest(std::string_view token) {
    unsigned char d[kDigest];
    unsigned int n = 0;
    check(EVP_Digest(token.data(), token.size(), d, &n, sha256_md(), nullptr), "digest");
    static const char hex[] = "0123456789abcdef";
    std::string out(64, '0');
    for (size_t i = 0; i < kDigest; ++i) {
        out[2 * i] = hex[d[i] >> 4];
        out[2 * i + 1] = hex[d[i] & 15];
    }
    return out;
}

bool looks_like_token(std::string_view text) {
    if (text.size() != 43) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return b64_value(c) >= 0; });
}

TimePoint now_utc() { return std::chrono::system_clock::now(); }

int64_t utc_timestamp(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

TimePoint from_timestamp(int64_t seconds) { return TimePoint(std::chrono::seconds(seconds)); }

int64_t session_expiry() { return now_ts() + settings().session_ttl_seconds; }

void create_admin(const std::string& username, const std::string& password) {
    db::init_db();
    bool exists = db::with_db([&](db::DatabaseConnection& c) {
        return !c.execute("SELECT id FROM users WHERE username = ?", {username}).empty();
    });
    if (exists) return;
    // Hashing happens outside the unit of work so no connection waits on it.
    std::string hash = hash_password(password);
    const Settings& s = settings();
    std::string home = (std::filesystem::path(s.workspace_root) / username).string();
    int64_t now = now_ts();
    db::with_db([&](db::DatabaseConnection& c) {
        c.execute(
            "INSERT INTO users (username, password_hash, role, full_name, active, quota_bytes, "
            "memory_limit_mb, cpu_limit_percent, max_processes, must_change_password, home_path, "
            "created_at, updated_at) VALUES (?, ?, 'admin', 'Administrator', 1, ?, ?, ?, ?, 0, ?, ?, ?) "
            "ON CONFLICT (username) DO NOTHING",
            {username, hash, s.default_quota_bytes, s.default_memory_limit_mb, s.default_cpu_limit_percent,
             s.default_max_processes, home, now, now});
    });
}

bool set_password(const std::string& username, const std::string& password) {
    bool exists = db::with_db([&](db::DatabaseConnection& c) {
        return !c.execute("SELECT id FROM users WHERE username = ?", {username}).empty();
    });
    if (!exists) return false;
    std::string hash = hash_password(password);
    return db::with_db([&](db::DatabaseConnection& c) {
        return c.execute("UPDATE users SET password_hash = ?, updated_at = ? WHERE username = ?",
                         {hash, now_ts(), username})
                   .changes > 0;
    });
}

}  // namespace bw::auth
