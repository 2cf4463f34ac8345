// Cost of one unit of work (acquire, one primary-key SELECT, commit, release)
// through the pool, against opening a connection per unit in the same run.
//
//   bench_db_unit [--units N] [--baseline-units N] [--sqlite-only]
//
// PostgreSQL comes from BW_TEST_PG_URL, else a throwaway server is started
// with scripts/pg_test_server.sh (loopback only) and stopped at the end.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "db/db.hpp"

using namespace bw::db;
using Clock = std::chrono::steady_clock;

namespace {

// Summary of one timed run: the median and the 99th percentile of the per-unit times, in
// microseconds.
struct Figures {
    double median_us = 0, p99_us = 0;
};

// Sorts the samples in place and reads order statistics from them, so it needs at least one
// sample; main refuses fewer than 100 units. For 20000 samples the median is index 10000.
Figures summarise(std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    Figures f;
    f.median_us = us[us.size() / 2];
    // For 20000 samples p99 is index 19800; for 100 samples 100*0.99 gives 99, which is the last
    // index, and the min keeps any rounding inside the vector.
    f.p99_us = us[std::min(us.size() - 1, static_cast<size_t>(us.size() * 0.99))];
    return f;
}

// Ids 1 to kRows are inserted explicitly so every id the runs compute below exists.
constexpr int kRows = 1000;
constexpr const char* kSelect = "SELECT id, name, n FROM bench_rows WHERE id = ?";

// Empties and refills the table on each call, so the SQLite and PostgreSQL reports both start from
// the same 1000 rows, all written in one with_db call.
void prepare_table() {
    with_db([](DatabaseConnection& c) {
        c.execute("CREATE TABLE IF NOT EXISTS bench_rows (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, "
                  "n INTEGER NOT NULL)");
        c.execute("DELETE FROM bench_rows");
        std::vector<Params> rows;
        for (int k = 1; k <= kRows; ++k) rows.push_back({k, "row-" + std::to_string(k), k * 7});
        c.executemany("INSERT INTO bench_rows (id, name, n) VALUES (?, ?, ?)", rows);
    });
}

Figures run_pooled(int units) {
    std::vector<double> us;
    us.reserve(units);
    for (int k = 0; k < units; ++k) {
        // 7919 and 1000 share no factor, so each block of 1000 consecutive k visits every id once
        // in scattered order: k=0 gives 1, k=1 gives 920, k=2 gives 839.
        int64_t id = 1 + (k * 7919) % kRows;
        auto t0 = Clock::now();
        // The timed span covers the whole with_db call, including taking and returning the pooled
        // connection.
        auto r = with_db([&](DatabaseConnection& c) { return c.execute(kSelect, {id}); });
        auto t1 = Clock::now();
        // The row is checked outside the timed span; a missing or wrong row stops the whole
        // benchmark with status 1, because its figures would mean nothing.
        if (r.empty() || r.rows[0].i("id") != id) {
            std::fprintf(stderr, "wrong row for id %lld\n", static_cast<long long>(id));
            std::exit(1);
        }
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    return summarise(us);
}

// Same id sequence as run_pooled, but every unit opens, commits and closes its own connection
// inside the timed span, so connection setup and teardown are counted.
Figures run_open_per_unit(int units) {
    std::vector<double> us;
    us.reserve(units);
    for (int k = 0; k < units; ++k) {
        int64_t id = 1 + (k * 7919) % kRows;
        auto t0 = Clock::now();
        {
            auto c = open_connection();
            auto r = c->execute(kSelect, {id});
            c->commit();
            c->close();
            // An empty result ends the benchmark with status 1 and no message.
            if (r.empty()) std::exit(1);
        }
        auto t1 = Clock::now();
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    return summarise(us);
}

void report(const char* engine, int units, int base_units) {
    prepare_table();
    // The warm-up result is discarded, and the warm-up runs at most 2000 units, so the timed run
    // starts with the pool and caches already in use.
    run_pooled(std::min(units, 2000));  // warm-up
    Figures pooled = run_pooled(units);
    Figures base = run_open_per_unit(base_units);
    std::printf("%-9s %-14s %7d %11.1f %9.1f\n", engine, "pooled", units, pooled.median_us, pooled.p99_us);
    std::printf("%-9s %-14s %7d %11.1f %9.1f\n", engine, "open-per-unit", base_units, base.median_us, base.p99_us);
    // A ratio above 1 means a pooled unit was that many times faster at the median.
    std::printf("%-9s median ratio open-per-unit / pooled: %.1fx\n", engine, base.median_us / pooled.median_us);
    std::fflush(stdout);
}

// Binding to port 0 lets the kernel pick an unused loopback port, and getsockname reads it back.
// The socket is closed before returning so the test server can bind that port.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// Runs cmd through the shell and returns all of its standard output with trailing newlines
// removed; *status receives the pclose result. If popen fails, the empty string is returned and
// *status keeps the caller's value.
std::string capture(const std::string& cmd, int* status) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    *status = ::pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    int units = 20000, base_units = 2000;
    bool sqlite_only = false;
    for (int i = 1; i < argc; ++i) {
        // atoi turns a non-numeric value into 0, which the check below refuses; a flag given as
        // the last argument, without a value, is ignored.
        if (!std::strcmp(argv[i], "--units") && i + 1 < argc) units = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--baseline-units") && i + 1 < argc) base_units = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--sqlite-only")) sqlite_only = true;
    }
    // This floor is what lets summarise index its samples without an empty check.
    if (units < 100 || base_units < 100) {
        std::fprintf(stderr, "need at least 100 units\n");
        return 2;
    }

    // mkdtemp rewrites the XXXXXX in tmpl in place, so the array must be writable.
    char tmpl[] = "/tmp/bw-bench-db.XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    bw::Settings s = bw::load_settings();
    s.data_dir = dir + "/data";
    s.db_path = s.data_dir + "/ovelt.sqlite3";
    // With database_url empty the first report runs on the SQLite file at db_path.
    s.database_url.clear();
    bw::set_settings_for_test(s);

    std::printf("%-9s %-14s %7s %11s %9s\n", "engine", "mode", "units", "median_us", "p99_us");
    report("sqlite", units, base_units);

    if (!sqlite_only) {
        std::string url, pgdir;
        if (const char* env = std::getenv("BW_TEST_PG_URL"); env && *env) {
            url = env;
        } else {
            char pgtmpl[] = "/tmp/bw-bench-pg.XXXXXX";  // reachable by the postgres user
            pgdir = ::mkdtemp(pgtmpl);
            int st = 0;
            std::string out = capture(std::string(BW_SOURCE_DIR) + "/scripts/pg_test_server.sh start " + pgdir + " " +
                                          std::to_string(free_port()) + " 2>&1",
                                      &st);
            // Only the last line of the script's output is taken as the URL: output "x\ny" gives
            // "y", and output with no newline is used whole.
            if (st == 0) url = out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
            else std::fprintf(stderr, "PostgreSQL skipped: %s\n", out.c_str());
        }
        if (!url.empty()) {
            s.database_url = url;
            bw::set_settings_for_test(s);
            // Drops pooled connections so the next acquire connects with the new URL instead of
            // reusing SQLite connections.
            reset_pool();
            // A new backend costs milliseconds: fewer baseline units.
            report("postgres", units, std::max(100, base_units / 5));
            // Pooled PostgreSQL connections are released before the throwaway server is stopped
            // below.
            reset_pool();
        }
        if (!pgdir.empty()) {
            int st = 0;
            capture(std::string(BW_SOURCE_DIR) + "/scripts/pg_test_server.sh stop " + pgdir + " 2>&1", &st);
        }
    }
    reset_pool();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
