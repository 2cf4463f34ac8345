// disk_usage against `du -sb --apparent-size` on a tree of 100,000 files
// made in the same run. Prints the times and the speed ratio (du time /
// disk_usage time; the goal is at least 0.8).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "provision/provision.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
    char tmpl[] = "/tmp/bw-bench-du-XXXXXX";
    fs::path root = ::mkdtemp(tmpl);
    // 40 top directories, 25 subdirectories each, 100 files per leaf; a few
    // links and a trash directory as homes have them.
    std::string buf(4096, 'x');
    int made = 0;
    for (int a = 0; made < files; ++a) {
        fs::path top = root / ("d" + std::to_string(a));
        for (int b = 0; b < 25 && made < files; ++b) {
            fs::path leaf = top / ("s" + std::to_string(b));
            fs::create_directories(leaf);
            for (int c = 0; c < 100 && made < files; ++c, ++made) {
                std::string name = (leaf / ("f" + std::to_string(c) + ".dat")).string();
                int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                (void)!::write(fd, buf.data(), (made * 37) % buf.size());
                ::close(fd);
            }
        }
    }
    fs::create_directories(root / ".ovelt-trash-1");
    fs::create_symlink(root / "d0", root / "link-to-dir");

    auto time_it = [&](auto&& fn) {
        std::vector<double> t;
        for (int i = 0; i < rounds; ++i) {
            auto s = Clock::now();
            fn();
            t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
        }
        std::sort(t.begin(), t.end());
        return t[t.size() / 2];
    };
    int64_t ours = bw::provision::disk_usage(root.string());  // warm the cache
    std::string du_out;
    double du_ms = time_it([&] {
        du_out = bw::proc::run({"du", "-sb", "--apparent-size", root.string()}).out;
    });
    double our_ms = time_it([&] { ours = bw::provision::disk_usage(root.string()); });
    std::printf("files=%d rounds=%d\n", made, rounds);
    std::printf("disk_usage: %.1f ms (median), %lld bytes of files\n", our_ms, static_cast<long long>(ours));
    std::printf("du -sb --apparent-size: %.1f ms (median), %s", du_ms, du_out.c_str());
    std::printf("speed ratio (du time / disk_usage time): %.2f (goal >= 0.8)\n", du_ms / our_ms);
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
