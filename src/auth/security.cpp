/*
 * Implements password hashing as PBKDF2-HMAC-SHA256, URL-safe Base64, random session tokens and
 * their digests, and the command-line helpers that create an administrator or replace a password.
 * KeyedHmac prepares the padded key states once per derivation. pbkdf2_impl derives each 32-byte
 * block from HMAC(salt || block index) and then runs the remaining iterations in one of two ways:
 * through EVP context copies, or, on x86-64 CPUs whose SHA extensions were detected at static
 * initialisation, through raw compressions in iterate_shani. hash_password and verify_password
 * hold a slot of one process-wide counting semaphore during the derivation. Stored hashes have
 * four dollar-separated fields: scheme, iteration count, padded Base64 salt and padded Base64 key.
 */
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

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "core/config.hpp"
#include "db/db.hpp"

namespace bw::auth {

namespace {

// Deleter so that MdCtx frees the context on every exit path, including the exceptions thrown by
// check.
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Throws instead of returning null, so KeyedHmac never holds an empty context.
MdCtx new_ctx() {
    MdCtx c(EVP_MD_CTX_new());
    if (!c) throw std::runtime_error("EVP_MD_CTX_new failed");
    return c;
}

// Fetched once: an implicit fetch on every init costs a lock and a lookup.
const EVP_MD* sha256_md() {
    // Function-local static: it is initialised once, thread-safely under the language rules, and
    // never freed. If the fetch throws, the static stays uninitialised and the next call tries
    // again.
    static EVP_MD* md = [] {
        EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        if (!m) throw std::runtime_error("SHA256 not available");
        return m;
    }();
    return md;
}

// OpenSSL EVP calls return 1 on success; any other value becomes a runtime_error carrying `what`.
void check(int ok, const char* what) {
    if (ok != 1) throw std::runtime_error(what);
}

// SHA-256 output size and input block size, in bytes.
constexpr size_t kDigest = 32;
constexpr size_t kBlock = 64;

// An HMAC-SHA256 keyed once: the inner and outer contexts hold the state
// after the padded key block; each MAC starts from copies of them.
class KeyedHmac {
public:
    // Keys longer than a block are first hashed to 32 bytes, with the rest of k left zero; shorter
    // keys are zero-padded. Example: a 10-byte password fills k[0..9] and leaves k[10..63] at 0
    // before the XOR with the pad bytes. Every stack copy is wiped before the constructor returns.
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
        // The raw padded blocks are kept because iterate_shani compresses them itself rather than
        // using the EVP contexts.
        std::memcpy(ipad_, ipad, kBlock);
        std::memcpy(opad_, opad, kBlock);
        OPENSSL_cleanse(k, sizeof k);
        OPENSSL_cleanse(ipad, sizeof ipad);
        OPENSSL_cleanse(opad, sizeof opad);
    }
    // Wipes the stored pad blocks; the three contexts are freed by MdCtx.
    ~KeyedHmac() {
        OPENSSL_cleanse(ipad_, sizeof ipad_);
        OPENSSL_cleanse(opad_, sizeof opad_);
    }
    // Not copyable: one instance owns three contexts and bytes derived from the key.
    KeyedHmac(const KeyedHmac&) = delete;
    KeyedHmac& operator=(const KeyedHmac&) = delete;

    const unsigned char* ipad() const { return ipad_; }
    const unsigned char* opad() const { return opad_; }

    // out = HMAC(key, a || b)
    void mac(const unsigned char* a, size_t alen, const unsigned char* b, size_t blen, unsigned char* out) {
        // Each MAC restarts work_ from a copy of the keyed inner state, so the key block is never
        // hashed again. a and b are hashed as one message, and empty parts are skipped. out may be
        // the same buffer as a, as in the EVP loop of pbkdf2_impl, because a is fully consumed
        // before out is written.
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
    unsigned char ipad_[kBlock], opad_[kBlock];
};

// ---- SHA-256 with the x86 SHA extensions ------------------------------------
// With the extensions one compression costs less than the EVP context copy
// around it, so the iteration loop of PBKDF2 (fixed 32-byte messages, always
// one block) runs on raw compressions of precomputed states instead.

#if defined(__x86_64__)

bool cpu_has_sha_extensions() {
    // CPUID leaf 1 ECX bits 9 and 19 report SSSE3 and SSE4.1, and leaf 7 subleaf 0 EBX bit 29
    // reports the SHA extensions. All three are required by the target attribute of
    // sha256_block_shani.
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    const bool sha = b & (1u << 29);
    return ssse3 && sse41 && sha;
}

// Read four words at a time with aligned loads, so the array must stay 16-byte aligned. Group g
// adds kRound[4g..4g+3] to its four message words.
alignas(16) constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The starting state from which iterate_shani compresses the ipad and opad blocks.
constexpr uint32_t kInitialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// One SHA-256 compression of a 64-byte block into state (a..h).
__attribute__((target("sha,sse4.1,ssse3"))) void sha256_block_shani(uint32_t state[8], const unsigned char* data) {
    // byteswap turns the big-endian message words into lane order. The shuffles below rearrange
    // the state a..h into the ABEF/CDGH layout that sha256rnds2 takes.
    const __m128i byteswap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0])), 0xB1);  // CDAB
    __m128i s1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4])), 0x1B);   // EFGH
    __m128i s0 = _mm_alignr_epi8(tmp, s1, 8);     // ABEF
    s1 = _mm_blend_epi16(s1, tmp, 0xF0);          // CDGH
    // Kept so the starting state can be added back after the 64 rounds.
    const __m128i abef = s0, cdgh = s1;
    __m128i w[4];
#pragma GCC unroll 16
    // Each of the 16 groups handles four message words and four rounds, two per sha256rnds2.
    // Groups 0-3 load the block; each later group derives its words from the previous sixteen,
    // held in the four-slot ring w.
    for (int g = 0; g < 16; ++g) {
        __m128i m;
        if (g < 4) {
            m = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)), byteswap);
        } else {
            // w[g&3] holds words g-4, then g-3, g-2, g-1 follow cyclically.
            __m128i x = _mm_sha256msg1_epu32(w[g & 3], w[(g + 1) & 3]);
            x = _mm_add_epi32(x, _mm_alignr_epi8(w[(g + 3) & 3], w[(g + 2) & 3], 4));
            m = _mm_sha256msg2_epu32(x, w[(g + 3) & 3]);
        }
        w[g & 3] = m;
        __m128i k = _mm_add_epi32(m, _mm_load_si128(reinterpret_cast<const __m128i*>(&kRound[4 * g])));
        s1 = _mm_sha256rnds2_epu32(s1, s0, k);
        // The second rnds2 takes the upper two words of k, moved down by shuffle 0x0E.
        s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(k, 0x0E));
    }
    // Adds the starting state back, then undoes the lane layout so that state again holds a..h in
    // order.
    s0 = _mm_add_epi32(s0, abef);
    s1 = _mm_add_epi32(s1, cdgh);
    tmp = _mm_shuffle_epi32(s0, 0x1B);            // FEBA
    s1 = _mm_shuffle_epi32(s1, 0xB1);             // DCHG
    s0 = _mm_blend_epi16(tmp, s1, 0xF0);          // DCBA
    s1 = _mm_alignr_epi8(s1, tmp, 8);             // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), s0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), s1);
}

// Writes the eight words as a 32-byte big-endian digest, byte-swapping each word on this
// little-endian target.
void store_be(const uint32_t st[8], unsigned char* out) {
    for (int i = 0; i < 8; ++i) {
        uint32_t v = __builtin_bswap32(st[i]);
        std::memcpy(out + 4 * i, &v, 4);
    }
}

// u <- HMAC(key, u), t ^= u, `rounds` times.
void iterate_shani(const KeyedHmac& key, unsigned char u[kDigest], unsigned char t[kDigest], uint32_t rounds) {
    // The key blocks are compressed once here, so each iteration costs two compressions: the inner
    // hash of u, then the outer hash of that digest. Each inner result is written into `outer` and
    // each outer result into `inner`, so `inner` always holds the current u.
    uint32_t istate[8], ostate[8];
    std::memcpy(istate, kInitialState, sizeof istate);
    std::memcpy(ostate, kInitialState, sizeof ostate);
    sha256_block_shani(istate, key.ipad());
    sha256_block_shani(ostate, key.opad());
    // Both messages are 32 bytes after one key block: 768 bits in all.
    alignas(16) unsigned char inner[kBlock] = {0}, outer[kBlock] = {0};
    // Padding for a 32-byte message after one key block: 0x80 goes at byte 32, and the last 8
    // bytes hold the big-endian bit length. 0x03 at byte 62 makes 0x0300 = 768 = (64 + 32) * 8.
    // store_be only overwrites bytes 0..31, so the padding survives every round.
    inner[32] = outer[32] = 0x80;
    inner[62] = outer[62] = 0x03;
    std::memcpy(inner, u, kDigest);
    uint32_t st[8];
    // With rounds 0 (a single iteration) the loop is skipped and u is copied back unchanged.
    for (uint32_t r = 0; r < rounds; ++r) {
        std::memcpy(st, istate, sizeof st);
        sha256_block_shani(st, inner);
        store_be(st, outer);
        std::memcpy(st, ostate, sizeof st);
        sha256_block_shani(st, outer);
        store_be(st, inner);
        for (size_t k = 0; k < kDigest; ++k) t[k] ^= inner[k];
    }
    // Leaves the last U in u, as the EVP loop does, then wipes every key-derived state.
    std::memcpy(u, inner, kDigest);
    OPENSSL_cleanse(istate, sizeof istate);
    OPENSSL_cleanse(ostate, sizeof ostate);
    OPENSSL_cleanse(st, sizeof st);
    OPENSSL_cleanse(inner, sizeof inner);
    OPENSSL_cleanse(outer, sizeof outer);
}

// Detected once at static initialisation; every pbkdf2_sha256 call reads it.
const bool g_sha_extensions = cpu_has_sha_extensions();

#else

// Other architectures always take the EVP loop.
constexpr bool g_sha_extensions = false;

#endif


// Created at first use with max_concurrent_hashes slots. That value is clamped to 1..4, so it
// stays under the compile-time maximum of 64.
std::counting_semaphore<64>& hash_slots() {
    static std::counting_semaphore<64> sem(max_concurrent_hashes());
    return sem;
}

// Holds one hashing slot for its lifetime.
struct HashSlot {
    // acquire blocks until a slot is free. The destructor releases the slot even when the
    // derivation throws.
    HashSlot() { hash_slots().acquire(); }
    ~HashSlot() { hash_slots().release(); }
    HashSlot(const HashSlot&) = delete;
    HashSlot& operator=(const HashSlot&) = delete;
};

// Index i is the character for the 6-bit value i. b64_value is the inverse and returns -1 for
// anything else, including '=', '+' and '/'.
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// Splits at every '$' and keeps empty fields: "a$$b" gives "a", "", "b", and text without '$'
// gives one field.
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

namespace {

// Block i, counted from 1, starts with U1 = HMAC(password, salt || big-endian i); then T = U1 xor
// U2 xor ... xor U_iterations. key_len 32 takes one block; key_len 40 takes two and uses 8 bytes
// of the second. key_len 0 returns an empty vector without computing any HMAC.
std::vector<unsigned char> pbkdf2_impl(std::string_view password, std::string_view salt, uint32_t iterations,
                                       size_t key_len, bool use_extensions) {
    // PBKDF2 needs at least one iteration, so zero throws before any hashing.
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
#if defined(__x86_64__)
        // The SHA-extension path runs the remaining iterations-1 rounds from the same pad blocks
        // and must produce the same bytes as the loop below.
        if (use_extensions) {
            iterate_shani(hmac, u, t, iterations - 1);
        } else
#endif
        {
            // u is both the input and the output of mac. This works because mac consumes a before
            // it writes out.
            for (uint32_t j = 1; j < iterations; ++j) {
                hmac.mac(u, kDigest, nullptr, 0, u);
                for (size_t k = 0; k < kDigest; ++k) t[k] ^= u[k];
            }
        }
        // The last block may be partial; done then reaches key_len and the loop ends.
        size_t take = std::min(kDigest, key_len - done);
        std::memcpy(out.data() + done, t, take);
        done += take;
    }
    OPENSSL_cleanse(u, sizeof u);
    OPENSSL_cleanse(t, sizeof t);
    return out;
}

}  // namespace

// Takes the SHA-extension path whenever the start-up CPU check passed.
std::vector<unsigned char> pbkdf2_sha256(std::string_view password, std::string_view salt, uint32_t iterations,
                                         size_t key_len) {
    return pbkdf2_impl(password, salt, iterations, key_len, g_sha_extensions);
}

namespace detail {
bool sha_extensions_available() { return g_sha_extensions; }
// Always uses the EVP loop, so the output of both paths can be compared.
std::vector<unsigned char> pbkdf2_sha256_evp(std::string_view password, std::string_view salt, uint32_t iterations,
                                             size_t key_len) {
    return pbkdf2_impl(password, salt, iterations, key_len, false);
}
}  // namespace detail

int max_concurrent_hashes() {
    // Half the cores (at least one) keeps the rest of the server responsive
    // while a burst of logins is being verified.
    unsigned hw = std::thread::hardware_concurrency();
    // Example: 16 hardware threads give 8, clamped to 4. A result of 0 or 1 threads gives 0, which
    // becomes 1.
    return static_cast<int>(std::clamp(hw / 2, 1u, 4u));
}

// Each 3 bytes become 4 characters. A trailing 1 or 2 bytes become 2 or 3 characters, plus "==" or
// "=" when pad is set. Example: 32 bytes are 10 groups plus 2 bytes, so 43 characters unpadded or
// 44 padded.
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
    // Strips at most two trailing '='.
    size_t pad = 0;
    while (pad < text.size() && pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
    std::string_view body = text.substr(0, text.size() - pad);
    // Once padding is present or required, the whole text must have a length that is a multiple of
    // 4: "QQ==" passes, while "QQ=" and, with require_padding, "QQ" fail.
    if (require_padding || pad > 0) {
        if (text.size() % 4 != 0) return std::nullopt;
    }
    // A body length of 4n+1 leaves only 6 bits, which cannot form a byte.
    if (body.size() % 4 == 1) return std::nullopt;
    if (pad > 0 && (body.size() + pad) % 4 != 0) return std::nullopt;
    std::vector<unsigned char> out;
    out.reserve(body.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    // Collects 6 bits per character and emits a byte whenever 8 are available; fewer than 8
    // leftover bits are dropped. Example: "QQ" gives 12 bits, which yield one byte from the top 8
    // with 4 bits left over.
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

// n 0 returns an empty vector without calling RAND_bytes; a RAND_bytes failure throws.
std::vector<unsigned char> random_bytes(size_t n) {
    std::vector<unsigned char> out(n);
    if (n && RAND_bytes(out.data(), static_cast<int>(n)) != 1) throw std::runtime_error("RAND_bytes failed");
    return out;
}

std::string hash_password(std::string_view password) {
    // The salt is fresh on each call, so the same password hashed twice gives different strings.
    // The slot is held only for the derivation, not for the encoding.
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
        // Any parse failure, and any exception from decoding or hashing, yields false.
        auto parts = split_dollar(stored);
        if (parts.size() != 4) return false;  // a "$" inside the key is no Base64 either
        if (parts[0] != "pbkdf2_sha256") return false;
        std::string_view count_text = parts[1];
        // At most ten digits, so the uint64 cannot overflow. The count must then fit in uint32 and
        // be nonzero, which keeps pbkdf2_impl from throwing on zero. Counts other than
        // PASSWORD_ITERATIONS are accepted.
        if (count_text.empty() || count_text.size() > 10) return false;
        uint64_t count = 0;
        for (char c : count_text) {
            if (c < '0' || c > '9') return false;
            count = count * 10 + uint64_t(c - '0');
        }
        if (count == 0 || count > 0xffffffffull) return false;
        // Both fields must be padded Base64, as hash_password writes them.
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
        // A stored key of any length other than 32 never verifies. CRYPTO_memcmp needs equal
        // lengths and takes the same time whatever the contents.
        if (expected->size() != key.size()) return false;
        return CRYPTO_memcmp(expected->data(), key.data(), key.size()) == 0;
    } catch (...) {
        return false;
    }
}

// 32 bytes encode to 43 unpadded characters, the length that looks_like_token checks.
std::string new_token() { return b64url_encode(random_bytes(32), false); }

std::string token_digest(std::string_view token) {
    unsigned char d[kDigest];
    unsigned int n = 0;
    // Each digest byte becomes two lower-case hex digits, high nibble first.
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
    // Checks only the length (43) and the alphabet, so any such string passes, whether or not
    // new_token made it.
    if (text.size() != 43) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return b64_value(c) >= 0; });
}

TimePoint now_utc() { return std::chrono::system_clock::now(); }

int64_t utc_timestamp(TimePoint t) {
    // duration_cast truncates toward zero to whole seconds.
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

TimePoint from_timestamp(int64_t seconds) { return TimePoint(std::chrono::seconds(seconds)); }

// Seconds since the epoch; session_ttl_seconds comes from the settings.
int64_t session_expiry() { return now_ts() + settings().session_ttl_seconds; }

void create_admin(const std::string& username, const std::string& password) {
    db::init_db();
    // The existence check and the insert are separate database calls. ON CONFLICT DO NOTHING stops
    // a concurrent insert of the same name from failing, and the first row stays.
    bool exists = db::with_db([&](db::DatabaseConnection& c) {
        return !c.execute("SELECT id FROM users WHERE username = ?", {username}).empty();
    });
    if (exists) return;
    // Hashing happens outside the unit of work so no connection waits on it.
    std::string hash = hash_password(password);
    const Settings& s = settings();
    // The home path is workspace_root joined with the user name; the quota and limits come from
    // the settings defaults.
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
    // An unknown user returns false without any hashing. The result is also false if the row
    // disappears between the check and the update.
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
