// Tables, in-place upgrades and the once-per-process initialisation.
//
// The schema has no version number: upgrades are driven by which columns
// exist, so every step here must be safe to run again. Byte counts and times
// are BIGINT: on PostgreSQL INTEGER is 32 bits, which cannot hold a quota
// above 2 GiB or a time after January 2038 (SQLite treats both alike).
#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "core/config.hpp"
#include "db/db.hpp"

namespace bw::db {

namespace detail {
// Supplies the opened, reused, discarded and write-ahead switch counters kept by the connection
// layer; pool_stats adds init_runs from this file on top of them.
PoolStats connection_counters();  // db.cpp
}

namespace {

// In creation order; `users` without last_login_at, which the upgrade adds.
const char* const kTables[] = {
    R"(CREATE TABLE IF NOT EXISTS users (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL,
    role TEXT NOT NULL CHECK (role IN ('admin', 'user')),
    full_name TEXT NOT NULL DEFAULT '',
    active INTEGER NOT NULL DEFAULT 1,
    quota_bytes BIGINT NOT NULL,
    memory_limit_mb INTEGER NOT NULL DEFAULT 0,
    cpu_limit_percent INTEGER NOT NULL DEFAULT 0,
    max_processes INTEGER NOT NULL DEFAULT 0,
    must_change_password INTEGER NOT NULL DEFAULT 0,
    home_path TEXT NOT NULL,
    created_at BIGINT NOT NULL,
    updated_at BIGINT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS sessions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    token_hash TEXT NOT NULL UNIQUE,
    expires_at BIGINT NOT NULL,
    created_at BIGINT NOT NULL,
    revoked_at BIGINT,
    revoked_reason TEXT NOT NULL DEFAULT ''
))",
    R"(CREATE TABLE IF NOT EXISTS r_versions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    version TEXT NOT NULL UNIQUE,
    binary_path TEXT NOT NULL DEFAULT '',
    installed INTEGER NOT NULL DEFAULT 0,
    enabled INTEGER NOT NULL DEFAULT 0,
    source TEXT NOT NULL DEFAULT 'catalog',
    created_at BIGINT NOT NULL,
    updated_at BIGINT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS python_versions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    version TEXT NOT NULL UNIQUE,
    binary_path TEXT NOT NULL DEFAULT '',
    installed INTEGER NOT NULL DEFAULT 0,
    enabled INTEGER NOT NULL DEFAULT 0,
    source TEXT NOT NULL DEFAULT 'detected',
    created_at BIGINT NOT NULL,
    updated_at BIGINT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS python_environments (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    slug TEXT NOT NULL UNIQUE,
    python_version_id INTEGER NOT NULL REFERENCES python_versions(id) ON DELETE RESTRICT,
    path TEXT NOT NULL,
    active INTEGER NOT NULL DEFAULT 1,
    created_at BIGINT NOT NULL,
    updated_at BIGINT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS python_environment_users (
    environment_id INTEGER NOT NULL REFERENCES python_environments(id) ON DELETE CASCADE,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    created_at BIGINT NOT NULL,
    PRIMARY KEY (environment_id, user_id)
))",
    R"(CREATE TABLE IF NOT EXISTS allowed_packages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    package TEXT NOT NULL UNIQUE,
    enabled INTEGER NOT NULL DEFAULT 1,
    created_at BIGINT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS auth_settings (
    provider TEXT NOT NULL PRIMARY KEY,
    enabled INTEGER NOT NULL DEFAULT 0,
    config_json TEXT NOT NULL DEFAULT '{}',
    created_at BIGINT NOT NULL,
    updated_at BIGINT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS auth_identities (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    provider TEXT NOT NULL,
    subject TEXT NOT NULL,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    created_at BIGINT NOT NULL,
    updated_at BIGINT NOT NULL,
    UNIQUE (provider, subject)
))",
    R"(CREATE TABLE IF NOT EXISTS ai_settings (
    provider TEXT NOT NULL PRIMARY KEY,
    enabled INTEGER NOT NULL DEFAULT 0,
    config_json TEXT NOT NULL DEFAULT '{}',
    created_at BIGINT NOT NULL,
    updated_at BIGINT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS git_settings (
    id INTEGER NOT NULL PRIMARY KEY CHECK (id = 1),
    enabled INTEGER NOT NULL DEFAULT 0,
    config_json TEXT NOT NULL DEFAULT '{}',
    created_at BIGINT NOT NULL,
    updated_at BIGINT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS projects (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    slug TEXT NOT NULL UNIQUE,
    description TEXT NOT NULL DEFAULT '',
    path TEXT NOT NULL,
    active INTEGER NOT NULL DEFAULT 1,
    created_at BIGINT NOT NULL,
    updated_at BIGINT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS project_members (
    project_id INTEGER NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    created_at BIGINT NOT NULL,
    PRIMARY KEY (project_id, user_id)
))",
    R"(CREATE TABLE IF NOT EXISTS ldap_groups (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    group_dn TEXT NOT NULL,
    role TEXT NOT NULL DEFAULT 'user' CHECK (role IN ('admin', 'user')),
    active INTEGER NOT NULL DEFAULT 1,
    created_at BIGINT NOT NULL,
    updated_at BIGINT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS r_sessions (
    id TEXT NOT NULL PRIMARY KEY,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    username TEXT NOT NULL,
    workspace_id TEXT NOT NULL DEFAULT 'home',
    workspace_path TEXT NOT NULL,
    version_id INTEGER NOT NULL,
    r_version TEXT NOT NULL,
    pid INTEGER,
    status TEXT NOT NULL DEFAULT 'starting',
    container_mode TEXT NOT NULL DEFAULT '',
    started_at BIGINT NOT NULL,
    last_seen_at BIGINT NOT NULL,
    ended_at BIGINT,
    UNIQUE (user_id, workspace_id, version_id)
))",
    R"(CREATE TABLE IF NOT EXISTS python_sessions (
    id TEXT NOT NULL PRIMARY KEY,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    username TEXT NOT NULL,
    workspace_id TEXT NOT NULL DEFAULT 'home',
    workspace_path TEXT NOT NULL,
    version_id INTEGER NOT NULL,
    python_version TEXT NOT NULL,
    pid INTEGER,
    status TEXT NOT NULL DEFAULT 'starting',
    container_mode TEXT NOT NULL DEFAULT '',
    started_at BIGINT NOT NULL,
    last_seen_at BIGINT NOT NULL,
    ended_at BIGINT,
    UNIQUE (user_id, workspace_id, version_id)
))",
    R"(CREATE TABLE IF NOT EXISTS jobs (
    id TEXT NOT NULL PRIMARY KEY,
    kind TEXT NOT NULL,
    label TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'queued',
    message TEXT NOT NULL DEFAULT '',
    payload_json TEXT NOT NULL DEFAULT '{}',
    output TEXT NOT NULL DEFAULT '',
    result_files TEXT NOT NULL DEFAULT '[]',
    log_path TEXT NOT NULL DEFAULT '',
    created_by INTEGER REFERENCES users(id) ON DELETE SET NULL,
    claimed_by TEXT NOT NULL DEFAULT '',
    claimed_pid INTEGER,
    heartbeat_at BIGINT,
    started_at BIGINT,
    finished_at BIGINT,
    created_at BIGINT NOT NULL,
    updated_at BIGINT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS scheduled_tasks (
    id TEXT NOT NULL PRIMARY KEY,
    label TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'scheduled',
    message TEXT NOT NULL DEFAULT '',
    owner_user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    runtime TEXT NOT NULL CHECK (runtime IN ('r', 'python')),
    version_id INTEGER,
    environment_id INTEGER,
    workspace TEXT NOT NULL DEFAULT 'home',
    file_path TEXT NOT NULL DEFAULT '',
    code_snapshot TEXT NOT NULL DEFAULT '',
    payload_json TEXT NOT NULL DEFAULT '{}',
    schedule_kind TEXT NOT NULL DEFAULT 'once',
    time_of_day TEXT NOT NULL DEFAULT '',
    weekday INTEGER,
    week_of_month INTEGER,
    timezone TEXT NOT NULL DEFAULT '',
    last_run_at BIGINT,
    last_job_id TEXT,
    run_at BIGINT NOT NULL,
    job_id TEXT REFERENCES jobs(id) ON DELETE SET NULL,
    cancelled_at BIGINT,
    created_at BIGINT NOT NULL,
    updated_at BIGINT NOT NULL
))",
};

// Run after every table exists, on each initialisation; IF NOT EXISTS makes a repeat harmless.
// Column order matters: both indexes lead with the column a lookup filters on by equality (status,
// owner_user_id), followed by the one it ranges or sorts on.
const char* const kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_scheduled_tasks_due ON scheduled_tasks (status, run_at)",
    "CREATE INDEX IF NOT EXISTS idx_scheduled_tasks_owner ON scheduled_tasks (owner_user_id, created_at)",
};

// One column an older database may lack: its table, its name, and the text placed verbatim after
// the name in ALTER TABLE ... ADD COLUMN.
struct ColumnAdd {
    const char* table;
    const char* column;
    // A NOT NULL declaration here needs a DEFAULT, since existing rows must receive a value when
    // the column is added; every NOT NULL entry below carries one.
    const char* decl;
};

// Steps 1, 3, 4 and 5: columns of later releases.
const ColumnAdd kUsersAdds[] = {
    {"users", "last_login_at", "BIGINT"},
    {"users", "memory_limit_mb", "INTEGER NOT NULL DEFAULT 0"},
    {"users", "cpu_limit_percent", "INTEGER NOT NULL DEFAULT 0"},
    {"users", "max_processes", "INTEGER NOT NULL DEFAULT 0"},
    {"users", "must_change_password", "INTEGER NOT NULL DEFAULT 0"},
};
// Entries are grouped by table because add_missing_columns rereads the column list each time the
// table name differs from the previous entry's; interleaving tables would stay correct but cost
// extra queries.
const ColumnAdd kLaterAdds[] = {
    {"sessions", "revoked_at", "BIGINT"},
    {"sessions", "revoked_reason", "TEXT NOT NULL DEFAULT ''"},
    {"jobs", "claimed_by", "TEXT NOT NULL DEFAULT ''"},
    {"jobs", "claimed_pid", "INTEGER"},
    {"jobs", "heartbeat_at", "BIGINT"},
    {"jobs", "result_files", "TEXT NOT NULL DEFAULT '[]'"},
    {"scheduled_tasks", "schedule_kind", "TEXT NOT NULL DEFAULT 'once'"},
    {"scheduled_tasks", "time_of_day", "TEXT NOT NULL DEFAULT ''"},
    {"scheduled_tasks", "weekday", "INTEGER"},
    {"scheduled_tasks", "week_of_month", "INTEGER"},
    {"scheduled_tasks", "timezone", "TEXT NOT NULL DEFAULT ''"},
    {"scheduled_tasks", "last_run_at", "BIGINT"},
    {"scheduled_tasks", "last_job_id", "TEXT"},
};

// Adds each listed column its table lacks, with one ALTER per column. On an up-to-date database it
// issues only the column queries. Example: if jobs lacks only heartbeat_at, kLaterAdds reads
// sessions, jobs and scheduled_tasks once each and runs a single ALTER.
template <size_t N>
void add_missing_columns(DatabaseConnection& conn, const ColumnAdd (&adds)[N]) {
    std::string table;
    std::set<std::string> have;
    for (const auto& a : adds) {
        // The column set is read for the first entry and again whenever the table changes; entries
        // of the same table reuse it.
        if (table != a.table) {
            table = a.table;
            auto cols = table_columns(conn, table);
            have = std::set<std::string>(cols.begin(), cols.end());
        }
        // Present already, either from CREATE TABLE on a fresh database or from an earlier run.
        if (have.count(a.column)) continue;
        // Names come from the constant tables above, never from input.
        try {
            conn.execute(std::string("ALTER TABLE ") + a.table + " ADD COLUMN " + a.column + " " + a.decl);
        } catch (const DbError&) {
            // Another process starting at the same moment may have added it
            // (SQLite; PostgreSQL start-ups are serialised by init_db).
            auto now = table_columns(conn, table);
            // On SQLite the error is dropped only when a re-read shows the column now exists.
            // Otherwise, and always on PostgreSQL, the original error propagates, and init_db's
            // with_db rolls back the whole unit.
            if (conn.is_postgres() || std::find(now.begin(), now.end(), a.column) == now.end()) throw;
        }
        // Recorded so a repeated entry later in the same list is skipped rather than added twice.
        have.insert(a.column);
    }
}

// Seed hooks by name, in registration order. init_db copies the list under this mutex, so a
// registration made during an initialisation neither waits for it nor changes the pass already
// running.
std::mutex g_hooks_mutex;
std::vector<std::pair<std::string, std::function<void(DatabaseConnection&)>>> g_hooks;

// Held for the whole procedure, so threads of one process run it at most once at a time, for any
// key. g_done_mutex is separate so initialised() can answer without waiting for a running
// initialisation.
std::mutex g_init_mutex;  // the initialisation lock
std::mutex g_done_mutex;  // guards g_initialised
// database_key values already initialised in this process; emptied by detail::forget_initialised.
std::set<std::string> g_initialised;
// Atomic because pool_stats reads it without taking any of these mutexes.
std::atomic<int64_t> g_init_runs{0};

bool initialised(const std::string& key) {
    std::lock_guard<std::mutex> lk(g_done_mutex);
    return g_initialised.count(key) > 0;
}

// Serialises the procedure across processes that start together against one
// PostgreSQL database: concurrent CREATE TABLE IF NOT EXISTS can fail there
// with a duplicate catalogue entry.
constexpr const char* kPgInitLock = "SELECT pg_advisory_xact_lock(4271286412)";

}  // namespace

std::vector<std::string> table_columns(DatabaseConnection& conn, std::string_view table) {
    std::vector<std::string> out;
    if (conn.is_postgres()) {
        auto r = conn.execute(
            "SELECT column_name FROM information_schema.columns "
            "WHERE table_schema = current_schema() AND table_name = ? ORDER BY ordinal_position",
            {std::string(table)});
        for (const auto& row : r.rows) out.push_back(row.s("column_name"));
    } else {
        auto r = conn.execute("SELECT name FROM pragma_table_info(?)", {std::string(table)});
        for (const auto& row : r.rows) out.push_back(row.s("name"));
    }
    return out;
}

// Runs inside the caller's unit, and each step can run again: present columns are skipped and each
// UPDATE's WHERE matches only rows not yet in the target state. Order matters. Step 1 adds
// last_login_at, which steps 6 and 7 read. Step 6 fills last_login_at from sessions before step 7
// runs, so users who have logged in are not forced to change their password. Step 7 leaves admins
// and accounts linked to an external identity alone.
void ensure_schema(DatabaseConnection& conn) {
    const Settings& s = settings();
    // 1. users: columns of later releases.
    add_missing_columns(conn, kUsersAdds);
    // 2. users: limits left at 0 or below take the configured defaults.
    conn.execute("UPDATE users SET memory_limit_mb = ? WHERE memory_limit_mb <= 0", {s.default_memory_limit_mb});
    // Example: with default_cpu_limit_percent 50, users at 0 or -5 become 50 while one at 20 keeps
    // 20.
    conn.execute("UPDATE users SET cpu_limit_percent = ? WHERE cpu_limit_percent <= 0",
                 {s.default_cpu_limit_percent});
    conn.execute("UPDATE users SET max_processes = ? WHERE max_processes <= 0", {s.default_max_processes});
    // 3-5. sessions, jobs, scheduled_tasks: columns of later releases.
    add_missing_columns(conn, kLaterAdds);
    // 6. last login of older rows from their latest session.
    conn.execute(
        "UPDATE users SET last_login_at = (SELECT MAX(sessions.created_at) FROM sessions "
        "WHERE sessions.user_id = users.id) "
        "WHERE last_login_at IS NULL AND EXISTS (SELECT 1 FROM sessions WHERE sessions.user_id = users.id)");
    // 7. local accounts that never logged in must change their password first.
    conn.execute(
        "UPDATE users SET must_change_password = 1 "
        "WHERE role = 'user' AND active = 1 AND last_login_at IS NULL AND must_change_password = 0 "
        "AND id NOT IN (SELECT user_id FROM auth_identities)");
    // 8. a runtime that is not installed cannot stay offered.
    conn.execute("UPDATE r_versions SET enabled = 0 WHERE installed = 0 AND enabled = 1");
    conn.execute("UPDATE python_versions SET enabled = 0 WHERE installed = 0 AND enabled = 1");
}

// Hooks registered after init_db has finished for a database run only when init_db runs again for
// that key, for instance after forget_initialised empties the set.
void register_seed_hook(std::string name, std::function<void(DatabaseConnection&)> fn) {
    std::lock_guard<std::mutex> lk(g_hooks_mutex);
    for (auto& h : g_hooks) {
        if (h.first == name) {  // registering again replaces, keeping the order
            h.second = std::move(fn);
            return;
        }
    }
    g_hooks.emplace_back(std::move(name), std::move(fn));
}

// Checks twice: the first check lets later calls return without the lock, and the second stops a
// thread that waited from repeating a run that just finished. All steps share one with_db unit, so
// any throw rolls back the tables, upgrades and seeds together. The key is then left unrecorded
// and the next call retries from the start. Example: two threads call at once; one runs while the
// other waits, then sees the key and returns.
void init_db() {
    const std::string key = database_key();
    if (initialised(key)) return;
    std::lock_guard<std::mutex> lk(g_init_mutex);
    if (initialised(key)) return;

    std::vector<std::pair<std::string, std::function<void(DatabaseConnection&)>>> hooks;
    {
        std::lock_guard<std::mutex> hl(g_hooks_mutex);
        hooks = g_hooks;
    }
    with_db([&](DatabaseConnection& c) {
        // The advisory lock is transaction-scoped, so it holds until with_db commits or rolls
        // back, hooks included. A second process blocks here and afterwards finds the tables
        // present.
        if (c.is_postgres()) c.execute(kPgInitLock);
        for (const char* sql : kTables) c.execute(sql);
        for (const char* sql : kIndexes) c.execute(sql);
        ensure_schema(c);
        // Hooks run in registration order on the upgraded schema; a hook that throws also undoes
        // the schema work of this pass.
        for (auto& [name, fn] : hooks) fn(c);
    });
    {
        // Recorded only after with_db has returned, that is, after the commit succeeded.
        std::lock_guard<std::mutex> dl(g_done_mutex);
        g_initialised.insert(key);
    }
    ++g_init_runs;
}

namespace detail {
// Empties the per-process record, so the next init_db for any database reruns the whole procedure,
// including the seed hooks.
void forget_initialised() {
    std::lock_guard<std::mutex> dl(g_done_mutex);
    g_initialised.clear();
}
}  // namespace detail

// Combines the connection layer's counters with init_runs from here. Each value is read
// separately, so the result is not one consistent snapshot.
PoolStats pool_stats() {
    PoolStats s = detail::connection_counters();
    s.init_runs = g_init_runs.load();
    return s;
}

}  // namespace bw::db
