// Password hashing cost: our PBKDF2-HMAC-SHA256 against OpenSSL's
// PKCS5_PBKDF2_HMAC at the stored iteration count, in the same run.
// Usage: bench_pbkdf2 [rounds]   (default 5; the median of each is reported)
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "auth/security.hpp"

namespace {

// Returns the upper median, index 2 of 4 sorted samples. The vector is taken by value, so the
// caller's samples keep their order.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <class F>
double time_ms(F&& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    // At least one round, so 0 or a non-numeric argument still leaves median a sample to read.
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string pw = "correct horse battery staple";
    const std::string salt = "0123456789abcdef";
    const int iters = bw::auth::PASSWORD_ITERATIONS;

    // ref is sized for the 32-byte key OpenSSL writes into; ours and portable are filled by
    // assignment from the functions' results.
    std::vector<unsigned char> ref(32), ours, portable;
    std::vector<double> t_ossl, t_ours, t_portable;
    // Interleaved so that machine noise hits both sides alike.
    for (int r = 0; r < rounds; ++r) {
        t_ossl.push_back(time_ms([&] {
            PKCS5_PBKDF2_HMAC(pw.data(), static_cast<int>(pw.size()),
                              reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                              iters, EVP_sha256(), 32, ref.data());
        }));
        // Each round times OpenSSL, the main implementation and the EVP path in that fixed order.
        t_ours.push_back(time_ms([&] { ours = bw::auth::pbkdf2_sha256(pw, salt, iters, 32); }));
        t_portable.push_back(time_ms([&] { portable = bw::auth::detail::pbkdf2_sha256_evp(pw, salt, iters, 32); }));
    }
    // Only the last round's outputs are compared; any difference ends with status 1 before any
    // timing is printed.
    if (ours != ref || portable != ref) {
        std::fprintf(stderr, "MISMATCH: outputs differ\n");
        return 1;
    }
    double a = median(t_ossl), b = median(t_ours), c = median(t_portable);
    std::printf("pbkdf2_sha256 iterations=%d rounds=%d sha_extensions=%d\n", iters, rounds,
                bw::auth::detail::sha_extensions_available() ? 1 : 0);
    std::printf("openssl PKCS5_PBKDF2_HMAC     median %.1f ms\n", a);
    // The ratio is our median over OpenSSL's, so 0.5 means half of OpenSSL's time.
    std::printf("bw::auth::pbkdf2_sha256       median %.1f ms  ratio %.3f (goal <= 0.6)\n", b, b / a);
    std::printf("  portable path (EVP copies)  median %.1f ms  ratio %.3f\n", c, c / a);
    return 0;
}
