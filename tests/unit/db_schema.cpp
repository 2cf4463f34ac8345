// Schema creation, in-place upgrade of an older database, and init_db's
// once-only and failure behaviour, on both engines.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

#include "db_support.hpp"

using namespace bw::db;
using bwtest::count;
using bwtest::q;

namespace {

class DbSchema : public bwtest::EngineTest {};
INSTANTIATE_TEST_SUITE_P(Engines, DbSchema, ::testing::Values("sqlite", "postgres"), bwtest::engine_name);

const std::vector<std::string> kAllTables = {
    "users", "sessions", "r_versions", "python_versions", "python_environments", "python_environment_users",
    "allowed_packages", "auth_settings", "auth_identities", "ai_settings", "git_settings", "projects",
    "project_members", "ldap_groups", "r_sessions", "python_sessions", "jobs", "scheduled_tasks"};

std::set<std::string> columns(const std::string& table) {
    auto v = with_db([&](DatabaseConnection& c) { return table_columns(c, table); });
    return {v.begin(), v.end()};
}

std::set<std::string> indexes(bool pg) {
    auto r = q(pg ? "SELECT indexname AS name FROM pg_indexes WHERE schemaname = current_schema()"
                  : "SELECT name FROM sqlite_master WHERE type = 'index'");
    std::set<std::string> out;
    for (const auto& row : r.rows) out.insert(row.s("name"));
    return out;
}

// Hooks stay registered for the whole test program; they act only while a
// test arms them.
struct HookProbe {
    std::vector<std::string> calls;
    bool fail_second = false;
    bool armed = false;
};
HookProbe& probe() {
    static HookProbe p;
    static bool registered = [] {
        register_seed_hook("test-first", [](DatabaseConnection& c) {
            if (!probe().armed) return;
            probe().calls.push_back("first");
            c.execute("INSERT INTO r_versions (version, created_at, updated_at) VALUES ('9.9', 1, 1) "
                      "ON CONFLICT (version) DO NOTHING");
        });
        register_seed_hook("test-second", [](DatabaseConnection& c) {
            if (!probe().armed) return;
            probe().calls.push_back("second");
            if (probe().fail_second) throw std::runtime_error("seed failed");
        });
        return true;
    }();
    (void)registered;
    return p;
}

struct Armed {
    Armed() {
        probe().calls.clear();
        probe().fail_second = false;
        probe().armed = true;
    }
    ~Armed() { probe().armed = false; }
};

TEST_P(DbSchema, EmptyDatabaseGetsEveryTableOnce) {
    Armed armed;
    auto before = pool_stats();
    init_db();
    init_db();
    EXPECT_EQ(pool_stats().init_runs - before.init_runs, 1);
    EXPECT_EQ(probe().calls, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(count("r_versions", "version = '9.9'"), 1);

    for (const auto& t : kAllTables) EXPECT_FALSE(columns(t).empty()) << t;
    EXPECT_TRUE(columns("users").count("last_login_at"));
    EXPECT_EQ(columns("scheduled_tasks").size(), 24u);
    EXPECT_EQ(columns("jobs").size(), 17u);
    auto idx = indexes(pg());
    EXPECT_TRUE(idx.count("idx_scheduled_tasks_due"));
    EXPECT_TRUE(idx.count("idx_scheduled_tasks_owner"));

    // Defaults, keys and checks as declared.
    q("INSERT INTO users (username, password_hash, role, quota_bytes, home_path, created_at, updated_at) "
      "VALUES ('u', 'h', 'user', 5368709120, '/h', 1, 1)");
    auto u = q("SELECT * FROM users WHERE username = 'u'").first();
    EXPECT_EQ(u->s("full_name"), "");
    EXPECT_EQ(u->i("active"), 1);
    EXPECT_EQ(u->i("quota_bytes"), 5368709120);
    EXPECT_TRUE(u->is_null("last_login_at"));
    q("INSERT INTO git_settings (id, created_at, updated_at) VALUES (1, 1, 1)");
    EXPECT_EQ(q("SELECT config_json FROM git_settings").first()->s("config_json"), "{}");
    EXPECT_THROW(q("INSERT INTO git_settings (id, created_at, updated_at) VALUES (2, 1, 1)"), DbError);
    EXPECT_THROW(q("INSERT INTO users (username, password_hash, role, quota_bytes, home_path, created_at, updated_at) "
                   "VALUES ('v', 'h', 'root', 0, '/h', 1, 1)"),
                 DbError);
    q("INSERT INTO r_sessions (id, user_id, username, workspace_path, version_id, r_version, started_at, last_seen_at) "
      "VALUES ('s1', 1, 'u', '/h', 1, '4.4.1', 1, 1)");
    EXPECT_THROW(q("INSERT INTO r_sessions (id, user_id, username, workspace_path, version_id, r_version, started_at, "
                   "last_seen_at) VALUES ('s2', 1, 'u', '/h', 1, '4.4.1', 1, 1)"),
                 ConstraintError);
    EXPECT_EQ(q("SELECT status FROM r_sessions").first()->s("status"), "starting");
}

TEST_P(DbSchema, FailedInitialisationIsCompletedByTheNextCall) {
    Armed armed;
    probe().fail_second = true;
    auto before = pool_stats();
    EXPECT_THROW(init_db(), std::runtime_error);
    EXPECT_EQ(pool_stats().init_runs, before.init_runs);
    if (pg()) {
        // One transaction: nothing of the failed attempt remains.
        EXPECT_TRUE(columns("users").empty());
    } else {
        // Tables took effect as they ran; the seeding was rolled back.
        EXPECT_FALSE(columns("users").empty());
        EXPECT_EQ(count("r_versions"), 0);
    }
    probe().fail_second = false;
    init_db();
    EXPECT_EQ(pool_stats().init_runs - before.init_runs, 1);
    EXPECT_EQ(count("r_versions", "version = '9.9'"), 1);
}

TEST_P(DbSchema, OlderDatabaseIsUpgradedInPlace) {
    std::ifstream in(std::string(BW_SOURCE_DIR) + "/tests/fixtures/old_release_sqlite.sql");
    ASSERT_TRUE(in);
    std::stringstream script;
    script << in.rdbuf();
    with_db([&](DatabaseConnection& c) { c.executescript(script.str()); });
    ASSERT_FALSE(columns("users").count("last_login_at"));

    bw::Settings s = bw::settings();
    s.default_memory_limit_mb = 3072;
    s.default_cpu_limit_percent = 150;
    s.default_max_processes = 96;
    bw::set_settings_for_test(s);
    init_db();

    // Columns of later releases and the missing tables exist.
    for (const auto& t : kAllTables) EXPECT_FALSE(columns(t).empty()) << t;
    for (const char* c : {"last_login_at", "memory_limit_mb", "cpu_limit_percent", "max_processes", "must_change_password"})
        EXPECT_TRUE(columns("users").count(c)) << c;
    for (const char* c : {"claimed_by", "claimed_pid", "heartbeat_at", "result_files"})
        EXPECT_TRUE(columns("jobs").count(c)) << c;
    EXPECT_EQ(columns("scheduled_tasks").size(), 24u);

    // Data survived.
    EXPECT_EQ(count("users"), 5);
    EXPECT_EQ(q("SELECT full_name FROM users WHERE username = 'habitual'").first()->s("full_name"), "Entra a diario");
    auto job = q("SELECT * FROM jobs WHERE id = 'job-1'").first();
    EXPECT_EQ(job->s("output"), "listo");
    EXPECT_EQ(job->s("result_files"), "[]");
    EXPECT_EQ(job->s("claimed_by"), "");
    auto task = q("SELECT * FROM scheduled_tasks WHERE id = 'task-1'").first();
    EXPECT_EQ(task->s("schedule_kind"), "once");
    EXPECT_EQ(task->s("job_id"), "job-1");
    EXPECT_TRUE(task->is_null("weekday"));

    // Existing sessions keep working: not revoked.
    EXPECT_EQ(count("sessions", "revoked_at IS NULL AND revoked_reason = ''"), 2);

    // Repairs: limits from the settings, last login from sessions, first
    // password change only for local users who never logged in.
    struct Expect {
        const char* user;
        int64_t must_change;
        bool has_login;
    } expect[] = {
        {"admin", 0, false}, {"nueva", 1, false}, {"habitual", 0, true}, {"externa", 0, false}, {"baja", 0, false}};
    for (const auto& e : expect) {
        auto u = q("SELECT * FROM users WHERE username = ?", {e.user}).first();
        ASSERT_TRUE(u) << e.user;
        EXPECT_EQ(u->i("must_change_password"), e.must_change) << e.user;
        EXPECT_EQ(!u->is_null("last_login_at"), e.has_login) << e.user;
        EXPECT_EQ(u->i("memory_limit_mb"), 3072) << e.user;
        EXPECT_EQ(u->i("cpu_limit_percent"), 150) << e.user;
        EXPECT_EQ(u->i("max_processes"), 96) << e.user;
    }
    EXPECT_EQ(q("SELECT last_login_at FROM users WHERE username = 'habitual'").first()->i("last_login_at"), 1600005000);
    EXPECT_EQ(count("r_versions", "enabled = 1"), 1);
    EXPECT_EQ(q("SELECT enabled FROM r_versions WHERE version = '4.1.0'").first()->i("enabled"), 0);
    EXPECT_EQ(count("python_versions", "enabled = 1"), 0);
}

TEST_P(DbSchema, RepairsRunAtEveryStartAndOnlyWhereNeeded) {
    init_db();
    q("INSERT INTO users (username, password_hash, role, quota_bytes, memory_limit_mb, cpu_limit_percent, "
      "max_processes, home_path, created_at, updated_at, last_login_at) "
      "VALUES ('m', 'h', 'user', 0, 0, -5, 64, '/h', 1, 1, 1)");
    q("INSERT INTO r_versions (version, installed, enabled, created_at, updated_at) VALUES ('4.0.0', 0, 1, 1, 1)");
    q("INSERT INTO r_versions (version, installed, enabled, created_at, updated_at) VALUES ('4.4.1', 1, 1, 1, 1)");
    // The next start of another process runs ensure_schema again.
    with_db([](DatabaseConnection& c) { ensure_schema(c); });
    const auto& s = bw::settings();
    auto u = q("SELECT * FROM users WHERE username = 'm'").first();
    EXPECT_EQ(u->i("memory_limit_mb"), s.default_memory_limit_mb);
    EXPECT_EQ(u->i("cpu_limit_percent"), s.default_cpu_limit_percent);
    EXPECT_EQ(u->i("max_processes"), 64);
    EXPECT_EQ(u->i("must_change_password"), 0);  // logged in before
    EXPECT_EQ(q("SELECT enabled FROM r_versions WHERE version = '4.0.0'").first()->i("enabled"), 0);
    EXPECT_EQ(q("SELECT enabled FROM r_versions WHERE version = '4.4.1'").first()->i("enabled"), 1);
    // Idempotent: a second pass changes nothing.
    with_db([](DatabaseConnection& c) { ensure_schema(c); });
    EXPECT_EQ(count("users"), 1);
    EXPECT_EQ(q("SELECT max_processes FROM users").first()->i("max_processes"), 64);
}

}  // namespace

namespace {

// Several server processes starting together against one database.
TEST_P(DbSchema, ProcessesStartingTogetherAllInitialise) {
    constexpr int kProcs = 4;
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> kids;
    for (int k = 0; k < kProcs; ++k) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // No connection is open yet in the parent, so none is shared.
            ::close(go[1]);
            char c;
            if (::read(go[0], &c, 1) < 0) ::_exit(3);
            int rc = 0;
            try {
                init_db();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "child init_db failed: %s\n", e.what());
                rc = 1;
            }
            ::_exit(rc);  // skip the parent's exit handlers
        }
        kids.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);  // releases every child at once
    for (pid_t pid : kids) {
        int st = 0;
        ASSERT_EQ(::waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
    }
    init_db();
    EXPECT_TRUE(columns("users").count("last_login_at"));
}

}  // namespace
