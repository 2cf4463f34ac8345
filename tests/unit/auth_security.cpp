// Password hashes, tokens and time helpers.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <set>
#include <string>
#include <vector>

#include "auth/security.hpp"

using namespace bw::auth;

namespace {

// Each byte becomes two lowercase hex digits, high half first, so {0x0f, 0xa0} becomes "0fa0";
// this is the form every expected key below is written in.
std::string hex(const std::vector<unsigned char>& v) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (unsigned char c : v) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// Reference derivation straight through OpenSSL with HMAC-SHA256, used to check the library's own
// functions. The EXPECT_EQ records a failed call but still returns the zero-filled buffer, so the
// comparison that follows fails as well.
std::vector<unsigned char> openssl_pbkdf2(const std::string& pw, const std::string& salt, int iter, size_t len) {
    std::vector<unsigned char> out(len);
    EXPECT_EQ(1, PKCS5_PBKDF2_HMAC(pw.data(), static_cast<int>(pw.size()),
                                   reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                                   iter, EVP_sha256(), static_cast<int>(len), out.data()));
    return out;
}

// Builds a stored hash in the same '$'-separated form hash_password writes: algorithm, decimal
// iteration count, padded base64url salt, then a padded base64url 32-byte key. Tests can then pick
// the salt and iteration count themselves instead of relying on hash_password.
std::string make_hash(const std::string& pw, const std::string& salt_raw, int iter) {
    std::vector<unsigned char> salt(salt_raw.begin(), salt_raw.end());
    return "pbkdf2_sha256$" + std::to_string(iter) + "$" + b64url_encode(salt, true) + "$" +
           b64url_encode(openssl_pbkdf2(pw, salt_raw, iter, 32), true);
}

}  // namespace

// Both the default pbkdf2_sha256 and detail::pbkdf2_sha256_evp must reproduce fixed outputs for
// 64-, 40-, 32- and 16-byte keys.
TEST(Pbkdf2, PublishedVectors) {
    struct Case {
        std::string pw, salt;
        uint32_t iter;
        size_t len;
        std::string expected;
    };
    // The last case builds its strings with explicit lengths so the embedded NUL bytes stay part
    // of password and salt.
    const std::vector<Case> cases = {
        // RFC 7914, section 11.
        {"passwd", "salt", 1, 64,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
         "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
        {"Password", "NaCl", 80000, 64,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
         "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
        // Widely published PBKDF2-HMAC-SHA256 vectors.
        {"password", "salt", 1, 32, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
        {"password", "salt", 2, 32, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
        {"password", "salt", 4096, 32, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 40,
         "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16, "89b69d0516f829893c696226650a8687"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, hex(pbkdf2_sha256(c.pw, c.salt, c.iter, c.len))) << c.pw << " " << c.iter;
        EXPECT_EQ(c.expected, hex(detail::pbkdf2_sha256_evp(c.pw, c.salt, c.iter, c.len))) << c.pw << " " << c.iter;
    }
}

TEST(Pbkdf2, SameAsOpenSslForManyShapes) {
    // Key lengths crossing block boundaries, HMAC keys longer than a block
    // (hashed first) and exactly one block, and the empty password.
    const std::vector<std::string> passwords = {"", "x", std::string(64, 'k'), std::string(65, 'k'),
                                                std::string(200, 'z'), "contraseña"};
    const std::vector<int> iters = {1, 2, 3, 1000, 26000};
    const std::vector<size_t> lens = {1, 31, 32, 33, 64, 100};
    for (const auto& pw : passwords)
        for (int it : iters)
            for (size_t len : lens) {
                // Only 32-byte keys run at 26000 iterations; every other combination of password,
                // count and length still runs.
                if (it > 1000 && len != 32) continue;
                std::string ref = hex(openssl_pbkdf2(pw, "NaCl-salt-16byte", it, len));
                EXPECT_EQ(ref, hex(pbkdf2_sha256(pw, "NaCl-salt-16byte", it, len)))
                    << "pw.size=" << pw.size() << " iter=" << it << " len=" << len;
                EXPECT_EQ(ref, hex(detail::pbkdf2_sha256_evp(pw, "NaCl-salt-16byte", it, len)))
                    << "portable path, pw.size=" << pw.size() << " iter=" << it << " len=" << len;
            }
}

TEST(PasswordHash, FormatAndRoundTrip) {
    for (std::string pw : {"secreto123", "", "ñandú 🙂"}) {
        std::string h1 = hash_password(pw), h2 = hash_password(pw);
        EXPECT_NE(h1, h2);  // fresh salt
        ASSERT_EQ(0u, h1.rfind("pbkdf2_sha256$260000$", 0));
        // Worked sizes: 16 bytes are five 3-byte groups plus one byte, giving 6 quads, 24
        // characters ending in "=="; 32 bytes are ten groups plus two bytes, giving 11 quads, 44
        // characters ending in "=".
        std::string rest = h1.substr(std::string("pbkdf2_sha256$260000$").size());
        auto dollar = rest.find('$');
        ASSERT_NE(std::string::npos, dollar);
        EXPECT_EQ(24u, dollar);                       // 16-byte salt with padding
        EXPECT_EQ(44u, rest.size() - dollar - 1);     // 32-byte key with padding
        EXPECT_TRUE(verify_password(pw, h1));
        EXPECT_TRUE(verify_password(pw, h2));
        EXPECT_FALSE(verify_password(pw + "x", h1));
    }
}

// verify_password reads the iteration count from the stored string, so hashes made with 26000 or
// even 1 iteration verify, not just the 260000 that hash_password writes.
TEST(PasswordHash, OtherIterationCountsVerify) {
    std::string h = make_hash("clave", "0123456789abcdef", 26000);
    EXPECT_TRUE(verify_password("clave", h));
    EXPECT_FALSE(verify_password("clave2", h));
    EXPECT_TRUE(verify_password("clave", make_hash("clave", "s", 1)));
}

TEST(PasswordHash, MalformedStoredValuesNeverVerify) {
    std::string good = make_hash("pw", "0123456789abcdef", 10);
    // parts_of(i) returns the i-th '$'-separated field (0 algorithm, 1 count, 2 salt, 3 key); for
    // the last field find gives npos and substr runs to the end.
    auto parts_of = [&](int i) {
        size_t start = 0;
        for (int k = 0; k < i; ++k) start = good.find('$', start) + 1;
        size_t end = good.find('$', start);
        return good.substr(start, end == std::string::npos ? std::string::npos : end - start);
    };
    std::string salt = parts_of(2), key = parts_of(3);
    ASSERT_TRUE(verify_password("pw", good));
    // Each entry changes one thing in an otherwise valid hash: case of the algorithm name, empty,
    // zero, negative or overflowing counts, a truncated key, a fifth field, standard-alphabet
    // characters, and a well-formed key of 16 instead of 32 bytes.
    const std::vector<std::string> bad = {
        "",
        "pbkdf2_sha256",
        "pbkdf2_sha256$10$" + salt,                       // three fields
        "pbkdf2_sha1$10$" + salt + "$" + key,             // other algorithm
        "PBKDF2_SHA256$10$" + salt + "$" + key,
        "pbkdf2_sha256$abc$" + salt + "$" + key,          // count not decimal
        "pbkdf2_sha256$-10$" + salt + "$" + key,
        "pbkdf2_sha256$0$" + salt + "$" + key,
        "pbkdf2_sha256$$" + salt + "$" + key,
        "pbkdf2_sha256$99999999999999999999$" + salt + "$" + key,
        "pbkdf2_sha256$10$" + salt + "!$" + key,          // salt not Base64
        "pbkdf2_sha256$10$" + salt.substr(1) + "$" + key, // salt with wrong padding
        "pbkdf2_sha256$10$" + salt + "$" + key.substr(0, 40),
        "pbkdf2_sha256$10$" + salt + "$" + key + "$extra",
        "pbkdf2_sha256$10$" + salt + "$" + std::string(44, '/'),  // standard, not URL-safe, alphabet
        "pbkdf2_sha256$10$" + salt + "$" + b64url_encode(std::vector<unsigned char>(16, 1), true),
    };
    for (const auto& s : bad) EXPECT_FALSE(verify_password("pw", s)) << s;
}

// The third case exercises '-' and '_', which the URL-safe alphabet uses where the standard one
// has '+' and '/'. "f" is one byte, so its padded form needs "==" and its bare form drops them.
TEST(Base64Url, EncodeDecode) {
    struct Case {
        std::string raw, padded, bare;
    };
    for (const auto& c : std::vector<Case>{{"", "", ""},
                                           {"f", "Zg==", "Zg"},
                                           {"fo", "Zm8=", "Zm8"},
                                           {"foo", "Zm9v", "Zm9v"},
                                           {"\xfb\xff\xfe", "-__-", "-__-"}}) {
        std::vector<unsigned char> raw(c.raw.begin(), c.raw.end());
        EXPECT_EQ(c.padded, b64url_encode(raw, true));
        EXPECT_EQ(c.bare, b64url_encode(raw, false));
        // b64url_decode returns an optional, with a value only for well-formed input; the checks
        // below cover missing, short and excess padding and the standard alphabet.
        EXPECT_EQ(raw, *b64url_decode(c.padded, true));
        EXPECT_EQ(raw, *b64url_decode(c.bare, false));
    }
    EXPECT_FALSE(b64url_decode("Zg", true));
    EXPECT_FALSE(b64url_decode("Zg=", true));
    EXPECT_FALSE(b64url_decode("Z===", true));
    EXPECT_FALSE(b64url_decode("+/==", true));
}

// Tokens are 43 characters, the unpadded base64url length of 32 bytes; 50 draws must all differ.
TEST(Tokens, ShapeDigestAndTimes) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string t = new_token();
        EXPECT_EQ(43u, t.size());
        EXPECT_TRUE(looks_like_token(t));
        EXPECT_TRUE(seen.insert(t).second);
    }
    // looks_like_token refuses 42 characters and also refuses a padded form that adds '=' to reach
    // 43.
    EXPECT_FALSE(looks_like_token(std::string(42, 'a')));
    EXPECT_FALSE(looks_like_token(std::string(42, 'a') + "="));
    // token_digest is compared with the standard SHA-256 hex digests of the empty string and
    // "abc".
    EXPECT_EQ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", token_digest(""));
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", token_digest("abc"));

    using namespace std::chrono;
    EXPECT_EQ(1700000000, utc_timestamp(from_timestamp(1700000000)));
    EXPECT_EQ(1700000000, utc_timestamp(from_timestamp(1700000000) + milliseconds(999)));  // truncated
    int64_t before = utc_timestamp(system_clock::now());
    // now_ts is read after the system clock, so it may be at most one second ahead if a tick falls
    // between the two calls.
    int64_t now = now_ts();
    EXPECT_LE(before, now);
    EXPECT_LE(now - before, 1);
}
