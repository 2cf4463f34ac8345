// Engines for the database tests: a fresh SQLite directory or a fresh
// PostgreSQL schema per test. PostgreSQL comes from BW_TEST_PG_URL when set,
// else from a throwaway server started through scripts/pg_test_server.sh.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "core/config.hpp"
#include "db/db.hpp"

namespace bwtest {

// Binds a loopback TCP socket to port 0 so the kernel picks a free port, reads the number back
// with getsockname and closes the socket before returning; nothing holds the port between this
// return and the next bind.
inline int free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// Runs cmd through the shell, gathers all of its stdout and stores the pclose status in *status,
// or -1 with an empty result when popen fails. Trailing newlines and spaces are stripped, so
// "a\nb\n" comes back as "a\nb".
inline std::string run_capture(const std::string& cmd, int* status) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) {
        *status = -1;
        return out;
    }
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    *status = ::pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

inline std::string pg_script() { return std::string(BW_SOURCE_DIR) + "/scripts/pg_test_server.sh"; }

// A PostgreSQL server owned by the test process, stopped at exit.
class OwnedPgServer {
public:
    // Starts the server through the script in a new private directory, on a port found just
    // before, with stderr merged into the captured text. On a non-zero status that text becomes
    // error, the script is told to stop what it began, and dir is cleared so the destructor does
    // nothing.
    OwnedPgServer() {
        char tmpl[] = "/tmp/bw-unit-pg.XXXXXX";
        if (!::mkdtemp(tmpl)) {
            error = "mkdtemp failed";
            return;
        }
        dir = tmpl;
        int st = 0;
        std::string out = run_capture(pg_script() + " start " + dir + " " +
                                          std::to_string(free_loopback_port()) + " 2>&1",
                                      &st);
        if (st != 0) {
            error = "scripts/pg_test_server.sh start failed: " + out;
            run_capture(pg_script() + " stop " + dir + " 2>&1", &st);
            dir.clear();
            return;
        }
        // The URL is the last line of the output: for "init\nready\nX" it is "X"; with no newline
        // the whole output is used.
        url = out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
    }
    // Stops the server only when the start succeeded, since dir is empty otherwise.
    ~OwnedPgServer() {
        if (!dir.empty()) {
            int st = 0;
            run_capture(pg_script() + " stop " + dir + " 2>&1", &st);
        }
    }
    bool halt() {
        int st = 0;
        run_capture(pg_script() + " halt " + dir + " 2>&1", &st);
        return st == 0;
    }
    bool resume() {
        int st = 0;
        run_capture(pg_script() + " resume " + dir + " 2>&1", &st);
        return st == 0;
    }
    std::string dir, url, error;
};

// The shared PostgreSQL base URL, or empty with the reason in *why.
inline const std::string& pg_base_url(std::string* why) {
    // The statics and call_once make the choice once per process, even with concurrent callers;
    // every later call returns the same url and reason.
    static std::once_flag once;
    static std::string url, reason;
    static std::unique_ptr<OwnedPgServer> owned;
    std::call_once(once, [] {
        // A non-empty BW_TEST_PG_URL is used as is and no server is started; an empty value counts
        // as unset.
        if (const char* env = std::getenv("BW_TEST_PG_URL"); env && *env) {
            url = env;
            return;
        }
        owned = std::make_unique<OwnedPgServer>();
        if (owned->url.empty()) reason = owned->error;
        else url = owned->url;
        // Stop it when the test program ends.
        std::atexit([] { owned.reset(); });
    });
    if (why) *why = reason;
    return url;
}

// Adds an option that sets search_path, choosing ? or & by whether base already has a query: base
// "b" and schema "s" give "b?options=-csearch_path%3Ds", and base "b?x=1" gives
// "b?x=1&options=...". %3D is the URL-encoded =.
inline std::string with_search_path(const std::string& base, const std::string& schema) {
    return base + (base.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" + schema;
}

// Runs one statement on the base database (schema management).
inline void pg_admin(const std::string& base, const std::string& sql) {
    // Points database_url at base, runs and commits sql, then restores the saved copy; the inner
    // block closes the connection before the settings are put back.
    bw::Settings s = bw::settings();
    bw::Settings saved = s;
    s.database_url = base;
    bw::set_settings_for_test(s);
    {
        auto c = bw::db::open_connection();
        c->execute(sql);
        c->commit();
    }
    bw::set_settings_for_test(saved);
}

// Points the settings at a fresh, empty database of `engine` for one test.
class TestDb {
public:
    // Empties the pool so no connection from an earlier test is reused, keeps the SQLite file
    // inside a new temporary directory and clears database_url; for postgres a uniquely named
    // schema is created and the URL points at it through search_path.
    explicit TestDb(const std::string& engine) : engine_(engine) {
        bw::db::reset_pool();
        bw::Settings s = bw::load_settings();
        char tmpl[] = "/tmp/bw-unit-db.XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        s.data_dir = dir_ + "/data";
        s.db_path = s.data_dir + "/ovelt.sqlite3";
        s.database_url.clear();
        if (engine == "postgres") {
            std::string why;
            base_ = pg_base_url(&why);
            if (base_.empty()) {
                skip_reason = "PostgreSQL not available (set BW_TEST_PG_URL or allow scripts/pg_test_server.sh): " + why;
                return;
            }
            static std::atomic<int> n{0};
            // The process id and a process-wide counter keep names apart across tests and across
            // test programs sharing one server: the third TestDb in process 4242 uses bwt_4242_3.
            schema_ = "bwt_" + std::to_string(::getpid()) + "_" + std::to_string(++n);
            // Applied before pg_admin, which saves and restores the current settings, so it
            // restores this test's settings, not the previous test's.
            bw::set_settings_for_test(s);
            pg_admin(base_, "CREATE SCHEMA " + schema_);
            s.database_url = with_search_path(base_, schema_);
        }
        bw::set_settings_for_test(s);
    }
    // The pool is emptied before the schema is dropped and again at the end; a failing DROP is
    // swallowed and remove_all reports through ec, so the destructor does not throw.
    ~TestDb() {
        bw::db::reset_pool();
        if (!schema_.empty()) {
            try {
                pg_admin(base_, "DROP SCHEMA " + schema_ + " CASCADE");
            } catch (...) {
            }
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        bw::db::reset_pool();
    }
    bool postgres() const { return engine_ == "postgres"; }
    const std::string& dir() const { return dir_; }
    std::string skip_reason;

private:
    std::string engine_, dir_, base_, schema_;
};

// Base of the engine-parametrised suites.
class EngineTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        db_ = std::make_unique<TestDb>(GetParam());
        if (!db_->skip_reason.empty()) GTEST_SKIP() << db_->skip_reason;
    }
    void TearDown() override { db_.reset(); }
    bool pg() const { return db_->postgres(); }
    std::unique_ptr<TestDb> db_;
};

inline std::string engine_name(const ::testing::TestParamInfo<std::string>& i) { return i.param; }

// Each statement as its own unit of work.
inline bw::db::Result q(std::string_view sql, const bw::db::Params& p = {}) {
    return bw::db::with_db([&](bw::db::DatabaseConnection& c) { return c.execute(sql, p); });
}

// table and where go into the SQL text unchanged; the default 1 = 1 counts every row, and
// count("jobs", "status = 'queued'") counts queued jobs.
inline int64_t count(const std::string& table, const std::string& where = "1 = 1") {
    return q("SELECT COUNT(*) AS n FROM " + table + " WHERE " + where).first()->i("n");
}

}  // namespace bwtest
