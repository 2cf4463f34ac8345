// Connection layer over the sqlite3 and libpq C APIs, with a pool that hands
// each unit of work a connection for its exclusive use.
//
// Pool design: one pool per database (keyed like init_db). A unit of work
// (Lease) takes an idle connection or opens a new one, and gives it back on
// release after its commit or rollback; at most kMaxIdle connections stay
// idle, the rest are closed. A connection is never in two leases at once.
//  - SQLite: the connection settings (foreign_keys, busy_timeout) are applied
//    when it opens and re-applied on release when the unit ran a PRAGMA. The
//    transaction starts with BEGIN IMMEDIATE at the unit's first write, so the
//    busy wait covers lock contention (a read snapshot taken at acquisition
//    would make a later write fail at once with SQLITE_BUSY instead of
//    waiting). Reads before the first write see committed data. Each pool
//    keeps one extra "keeper" connection open so that the last close of a
//    unit never checkpoints and deletes the write-ahead log.
//  - PostgreSQL: BEGIN runs at acquisition. A connection whose BEGIN fails
//    (the server restarted, the backend was terminated) is discarded and the
//    next idle one tried, then a new one opened; when the server cannot be
//    reached the acquisition fails with libpq's error as ConnectError. A
//    statement that fails with the connection gone marks it broken, so it is
//    closed instead of returning to the pool.
//  - reset_pool() retires every pool: idle connections close at once, leased
//    ones close when their unit ends.
#include "db/db.hpp"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "core/http.hpp"

#ifdef BW_WITH_POSTGRES
#include <libpq-fe.h>
#endif

namespace bw::db {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- Row

namespace {

std::optional<int64_t> parse_int(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    if (s.empty()) return std::nullopt;
    if (s.front() == '+') s.remove_prefix(1);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc() && p == s.data() + s.size()) return v;
    double d = 0;
    auto [p2, ec2] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec2 == std::errc() && p2 == s.data() + s.size()) return static_cast<int64_t>(d);
    return std::nullopt;
}

std::optional<double> parse_real(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    double d = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec == std::errc() && p == s.data() + s.size()) return d;
    return std::nullopt;
}

std::string real_text(double d) {
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
    std::string out(buf, ec == std::errc() ? p : buf);
    // Whole reals keep a decimal point so they still read as reals.
    if (out.find_first_of(".eEn") == std::string::npos) out += ".0";
    return out;
}

}  // namespace

bool Row::has(std::string_view col) const {
    for (const auto& c : cols)
        if (c.first == col) return true;
    return false;
}

const Value& Row::at(std::string_view col) const {
    for (const auto& c : cols)
        if (c.first == col) return c.second;
    throw std::out_of_range("no column '" + std::string(col) + "' in row");
}

bool Row::is_null(std::string_view col) const {
    return std::holds_alternative<std::nullptr_t>(at(col));
}

int64_t Row::i(std::string_view col, int64_t def) const {
    const Value& v = at(col);
    if (auto p = std::get_if<int64_t>(&v)) return *p;
    if (auto p = std::get_if<double>(&v)) return static_cast<int64_t>(*p);
    if (auto p = std::get_if<std::string>(&v)) return parse_int(*p).value_or(def);
    return def;
}

double Row::d(std::string_view col, double def) const {
    const Value& v = at(col);
    if (auto p = std::get_if<double>(&v)) return *p;
    if (auto p = std::get_if<int64_t>(&v)) return static_cast<double>(*p);
    if (auto p = std::get_if<std::string>(&v)) return parse_real(*p).value_or(def);
    return def;
}

std::string Row::s(std::string_view col, std::string_view def) const {
    const Value& v = at(col);
    if (auto p = std::get_if<std::string>(&v)) return *p;
    if (auto p = std::get_if<int64_t>(&v)) return std::to_string(*p);
    if (auto p = std::get_if<double>(&v)) return real_text(*p);
    return std::string(def);
}

std::optional<int64_t> Row::oi(std::string_view col) const {
    if (is_null(col)) return std::nullopt;
    return i(col);
}

std::optional<std::string> Row::os(std::string_view col) const {
    if (is_null(col)) return std::nullopt;
    return s(col);
}

nlohmann::json Row::to_json() const {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [name, v] : cols) {
        if (auto p = std::get_if<int64_t>(&v)) out[name] = *p;
        else if (auto p = std::get_if<double>(&v)) out[name] = *p;
        else if (auto p = std::get_if<std::string>(&v)) out[name] = *p;
        else out[name] = nullptr;
    }
    return out;
}

// ---------------------------------------------------------------- translation

namespace {

bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Matches `word` case-insensitively at sql[pos]; returns the end or npos.
size_t match_word(std::string_view sql, size_t pos, std::string_view word) {
    if (pos + word.size() > sql.size()) return std::string_view::npos;
    for (size_t k = 0; k < word.size(); ++k)
        if (std::toupper(static_cast<unsigned char>(sql[pos + k])) != word[k]) return std::string_view::npos;
    size_t end = pos + word.size();
    if (end < sql.size() && ident_char(sql[end])) return std::string_view::npos;
    return end;
}

size_t skip_blanks(std::string_view sql, size_t pos) {
    while (pos < sql.size() && std::isspace(static_cast<unsigned char>(sql[pos]))) ++pos;
    return pos;
}

std::string replace_autoincrement(std::string_view sql) {
    std::string out;
    out.reserve(sql.size());
    size_t i = 0;
    while (i < sql.size()) {
        char c = sql[i];
        if ((c == 'I' || c == 'i') && (i == 0 || !ident_char(sql[i - 1]))) {
            size_t p = match_word(sql, i, "INTEGER");
            size_t q = std::string_view::npos;
            if (p != std::string_view::npos) {
                size_t p1 = skip_blanks(sql, p);
                size_t e1 = p1 > p ? match_word(sql, p1, "PRIMARY") : std::string_view::npos;
                if (e1 != std::string_view::npos) {
                    size_t p2 = skip_blanks(sql, e1);
                    size_t e2 = p2 > e1 ? match_word(sql, p2, "KEY") : std::string_view::npos;
                    if (e2 != std::string_view::npos) {
                        size_t p3 = skip_blanks(sql, e2);
                        q = p3 > e2 ? match_word(sql, p3, "AUTOINCREMENT") : std::string_view::npos;
                    }
                }
            }
            if (q != std::string_view::npos) {
                out += "SERIAL PRIMARY KEY";
                i = q;
                continue;
            }
        }
        out += c;
        ++i;
    }
    return out;
}

bool contains_nocase(std::string_view hay, std::string_view upper_needle) {
    if (hay.size() < upper_needle.size()) return false;
    for (size_t i = 0; i + upper_needle.size() <= hay.size(); ++i) {
        size_t k = 0;
        while (k < upper_needle.size() &&
               std::toupper(static_cast<unsigned char>(hay[i + k])) == upper_needle[k])
            ++k;
        if (k == upper_needle.size()) return true;
    }
    return false;
}

}  // namespace

std::string translate_for_postgres(std::string_view sql) {
    std::string step1 = contains_nocase(sql, "AUTOINCREMENT") ? replace_autoincrement(sql) : std::string(sql);
    if (step1.find('?') == std::string::npos) return step1;
    std::string out;
    out.reserve(step1.size() + 16);
    int n = 0;
    char quote = 0;  // inside '...' or "..." a question mark is text
    for (char c : step1) {
        if (quote) {
            if (c == quote) quote = 0;
            out += c;
        } else if (c == '\'' || c == '"') {
            quote = c;
            out += c;
        } else if (c == '?') {
            out += '$';
            out += std::to_string(++n);
        } else {
            out += c;
        }
    }
    return out;
}

// ---------------------------------------------------------------- shared state

namespace {

struct Counters {
    std::atomic<int64_t> opened{0}, reused{0}, discarded{0}, wal_switches{0};
};
Counters g_counters;

constexpr size_t kMaxIdle = 16;

std::string trim_text(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    size_t b = 0;
    while (b < s.size() && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    return s.substr(b);
}

// First keyword of a statement, upper-cased (comments and blanks skipped).
std::string first_keyword(std::string_view sql) {
    size_t i = 0;
    for (;;) {
        i = skip_blanks(sql, i);
        if (sql.compare(i, 2, "--") == 0) {
            size_t e = sql.find('\n', i);
            if (e == std::string_view::npos) return {};
            i = e + 1;
        } else if (sql.compare(i, 2, "/*") == 0) {
            size_t e = sql.find("*/", i + 2);
            if (e == std::string_view::npos) return {};
            i = e + 2;
        } else {
            break;
        }
    }
    std::string kw;
    while (i < sql.size() && ident_char(sql[i]))
        kw += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++])));
    return kw;
}

bool is_dml_keyword(const std::string& kw) {
    return kw == "INSERT" || kw == "UPDATE" || kw == "DELETE" || kw == "REPLACE" || kw == "WITH";
}

// Statements that run outside the unit's transaction on SQLite unless one is
// already open: schema changes take effect as they run, and transaction
// control or PRAGMAs must not be wrapped.
bool is_autocommit_keyword(const std::string& kw) {
    static const std::set<std::string> k = {"CREATE", "ALTER", "DROP", "PRAGMA", "BEGIN", "COMMIT", "END",
                                            "ROLLBACK", "SAVEPOINT", "RELEASE", "VACUUM", "ANALYZE",
                                            "REINDEX", "ATTACH", "DETACH"};
    return k.count(kw) > 0;
}

}  // namespace

// The pooled connection kinds share this base so a Lease can give them back.
struct Pool;
class PooledConnection : public DatabaseConnection {
public:
    std::shared_ptr<Pool> pool;  // null for direct connections
    bool broken = false;
    bool no_wait = false;  // serves units that run under loop::NoWait
    // Prepares the connection for a new unit; false when it is unusable.
    virtual bool start_unit() = 0;
    // Prepares it for a unit that only reads (see with_db_read).
    virtual bool start_read_unit() { return start_unit(); }
    // True when the connection ended its unit cleanly and may serve another.
    virtual bool reusable() = 0;
};

struct Pool {
    std::string key;
    bool postgres = false;
    std::string url;       // PostgreSQL connection string
    std::string path;      // resolved SQLite file
    std::string data_dir;  // created before the first SQLite open
    std::mutex m;
    std::vector<std::unique_ptr<PooledConnection>> idle;
    std::vector<std::unique_ptr<PooledConnection>> idle_no_wait;  // read-only, never wait
    bool retired = false;
    sqlite3* keeper = nullptr;
    // The shared-memory index of the write-ahead log, mapped read-only for
    // change_stamp(); mapped once the keeper connection holds the file open.
    std::mutex shm_m;
    const unsigned char* shm = nullptr;

    ~Pool() {
        idle.clear();
        idle_no_wait.clear();
        if (keeper) sqlite3_close_v2(keeper);
        if (shm) munmap(const_cast<unsigned char*>(shm), kShmMapBytes);
    }
    static constexpr size_t kShmMapBytes = 4096;
};

// ---------------------------------------------------------------- SQLite

namespace {

std::mutex g_wal_mutex;
std::set<std::string> g_wal_files;  // resolved paths switched in this process

[[noreturn]] void throw_sqlite(sqlite3* db, const std::string& msg) {
    int ext = sqlite3_extended_errcode(db);
    // ON DELETE RESTRICT is reported through the trigger code, with the
    // foreign key message.
    if (ext == SQLITE_CONSTRAINT_UNIQUE || ext == SQLITE_CONSTRAINT_PRIMARYKEY ||
        ext == SQLITE_CONSTRAINT_FOREIGNKEY ||
        (ext == SQLITE_CONSTRAINT_TRIGGER && msg.rfind("FOREIGN KEY constraint failed", 0) == 0))
        throw ConstraintError(msg);
    throw DbError(msg);
}

void sqlite_exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errmsg(db);
        sqlite3_free(err);
        throw_sqlite(db, msg);
    }
}

sqlite3* sqlite_open_raw(const std::string& path) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        if (db) sqlite3_close_v2(db);
        throw ConnectError("unable to open database file " + path + ": " + msg);
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 15000);
    return db;
}

constexpr const char* kSqliteSettings = "PRAGMA foreign_keys = ON; PRAGMA busy_timeout = 15000";
constexpr const char* kSqliteNoWaitSettings = "PRAGMA foreign_keys = ON; PRAGMA busy_timeout = 0; PRAGMA query_only = 1";

class SqliteConnection final : public PooledConnection {
public:
    explicit SqliteConnection(sqlite3* db) : db_(db) {}
    ~SqliteConnection() override { close(); }

    std::string_view dialect() const override { return "sqlite"; }

    Result execute(std::string_view sql, const Params& params) override {
        Cached& st = prepare(sql);
        Result r;
        if (!st.stmt) return r;
        refuse_writes_if_no_wait(st);
        begin_if_needed(st);
        run(st, params, &r.rows);
        if (st.dml) r.changes = sqlite3_changes64(db_);
        return r;
    }

    Result executemany(std::string_view sql, const std::vector<Params>& rows) override {
        Cached& st = prepare(sql);
        Result r;
        if (!st.stmt) return r;
        refuse_writes_if_no_wait(st);
        begin_if_needed(st);
        for (const auto& p : rows) {
            run(st, p, nullptr);
            if (st.dml) r.changes += sqlite3_changes64(db_);
        }
        return r;
    }

    void executescript(std::string_view script) override {
        check_open();
        if (no_wait) throw WouldBlock();
        commit();
        std::string text(script);
        pragma_touched_ = true;  // a script may change connection settings
        sqlite_exec(db_, text.c_str());
    }

    void commit() override {
        check_open();
        if (!sqlite3_get_autocommit(db_)) sqlite_exec(db_, "COMMIT");
    }

    void rollback() override {
        check_open();
        if (!sqlite3_get_autocommit(db_)) sqlite_exec(db_, "ROLLBACK");
    }

    void close() override {
        if (!db_) return;
        for (auto& [k, c] : cache_) sqlite3_finalize(c.stmt);
        cache_.clear();
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }

    bool start_unit() override { return db_ != nullptr; }

    bool reusable() override {
        if (!db_ || broken || !sqlite3_get_autocommit(db_)) return false;
        if (pragma_touched_) {
            try {
                sqlite_exec(db_, no_wait ? kSqliteNoWaitSettings : kSqliteSettings);
            } catch (const DbError&) {
                return false;
            }
            pragma_touched_ = false;
        }
        return true;
    }

private:
    struct Cached {
        sqlite3_stmt* stmt = nullptr;
        bool dml = false;
        bool begins = false;  // opens the unit's transaction when none is open
    };

    void check_open() {
        if (!db_) throw DbError("Cannot operate on a closed database.");
    }

    Cached& prepare(std::string_view sql) {
        check_open();
        auto it = cache_.find(sql);
        if (it != cache_.end()) return it->second;
        if (cache_.size() >= 64) {
            for (auto& [k, c] : cache_) sqlite3_finalize(c.stmt);
            cache_.clear();
        }
        Cached c;
        const char* tail = nullptr;
        int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                    &c.stmt, &tail);
        if (rc != SQLITE_OK) throw_sqlite(db_, sqlite3_errmsg(db_));
        if (tail && tail < sql.data() + sql.size()) {
            sqlite3_stmt* extra = nullptr;
            int n = static_cast<int>(sql.data() + sql.size() - tail);
            int rc2 = sqlite3_prepare_v2(db_, tail, n, &extra, nullptr);
            if (extra || rc2 != SQLITE_OK) {
                sqlite3_finalize(extra);
                sqlite3_finalize(c.stmt);
                throw DbError("You can only execute one statement at a time.");
            }
        }
        std::string kw = first_keyword(sql);
        c.dml = is_dml_keyword(kw);
        c.begins = c.stmt && !sqlite3_stmt_readonly(c.stmt) && !is_autocommit_keyword(kw);
        if (kw == "PRAGMA") pragma_touched_ = true;
        return cache_.emplace(std::string(sql), c).first->second;
    }

    // A no-wait connection only reads: a write would take the write lock.
    void refuse_writes_if_no_wait(const Cached& st) {
        if (no_wait && !sqlite3_stmt_readonly(st.stmt)) throw WouldBlock();
    }

    void begin_if_needed(const Cached& st) {
        if (st.begins && sqlite3_get_autocommit(db_)) sqlite_exec(db_, "BEGIN IMMEDIATE");
    }

    void bind(sqlite3_stmt* s, const Params& params) {
        int expected = sqlite3_bind_parameter_count(s);
        if (expected != static_cast<int>(params.size()))
            throw DbError("Incorrect number of bindings supplied. The current statement uses " +
                          std::to_string(expected) + ", and there are " + std::to_string(params.size()) +
                          " supplied.");
        for (int k = 0; k < expected; ++k) {
            const Value& v = params[k].v;
            int rc;
            if (auto p = std::get_if<int64_t>(&v)) rc = sqlite3_bind_int64(s, k + 1, *p);
            else if (auto p = std::get_if<double>(&v)) rc = sqlite3_bind_double(s, k + 1, *p);
            else if (auto p = std::get_if<std::string>(&v))
                rc = sqlite3_bind_text64(s, k + 1, p->data(), p->size(), SQLITE_STATIC, SQLITE_UTF8);
            else rc = sqlite3_bind_null(s, k + 1);
            if (rc != SQLITE_OK) throw_sqlite(db_, sqlite3_errmsg(db_));
        }
    }

    void run(Cached& st, const Params& params, std::vector<Row>* rows) {
        sqlite3_stmt* s = st.stmt;
        struct Reset {
            sqlite3_stmt* s;
            ~Reset() {
                sqlite3_reset(s);
                sqlite3_clear_bindings(s);
            }
        } guard{s};
        bind(s, params);
        int ncol = sqlite3_column_count(s);
        for (;;) {
            int rc = sqlite3_step(s);
            if (rc == SQLITE_DONE) break;
            if (no_wait && ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED)) throw WouldBlock();
            if (rc != SQLITE_ROW) throw_sqlite(db_, sqlite3_errmsg(db_));
            if (!rows) continue;
            Row row;
            row.cols.reserve(ncol);
            for (int k = 0; k < ncol; ++k) {
                const char* name = sqlite3_column_name(s, k);
                Value v;
                switch (sqlite3_column_type(s, k)) {
                case SQLITE_INTEGER: v = static_cast<int64_t>(sqlite3_column_int64(s, k)); break;
                case SQLITE_FLOAT: v = sqlite3_column_double(s, k); break;
                case SQLITE_NULL: v = nullptr; break;
                default: {
                    const unsigned char* t = sqlite3_column_text(s, k);
                    int n = sqlite3_column_bytes(s, k);
                    v = std::string(reinterpret_cast<const char*>(t), t ? n : 0);
                }
                }
                row.cols.emplace_back(name ? name : "", std::move(v));
            }
            rows->push_back(std::move(row));
        }
    }

    sqlite3* db_;
    struct SqlHash {
        using is_transparent = void;
        size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
    };
    // Looked up by the statement text without copying it.
    std::unordered_map<std::string, Cached, SqlHash, std::equal_to<>> cache_;
    bool pragma_touched_ = false;
};

void ensure_keeper(Pool& pool) {
    std::lock_guard<std::mutex> lk(pool.m);
    if (pool.keeper || pool.retired) return;
    sqlite3* k = sqlite_open_raw(pool.path);
    // A connection opens the write-ahead log and its index at its first
    // read, and from then on keeps them from being removed and created anew
    // when the other connections close (change_stamp maps that index).
    if (sqlite3_exec(k, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(k);
        return;
    }
    pool.keeper = k;
}

std::unique_ptr<PooledConnection> open_sqlite(const std::shared_ptr<Pool>& pool) {
    std::error_code ec;
    fs::create_directories(pool->data_dir, ec);
    if (ec) throw ConnectError("unable to create data directory " + pool->data_dir + ": " + ec.message());
    sqlite3* db = sqlite_open_raw(pool->path);
    auto conn = std::make_unique<SqliteConnection>(db);
    try {
        sqlite_exec(db, kSqliteSettings);
        bool switched;
        {
            std::lock_guard<std::mutex> lk(g_wal_mutex);
            switched = g_wal_files.count(pool->path) > 0;
        }
        if (!switched) {
            std::lock_guard<std::mutex> lk(g_wal_mutex);
            if (!g_wal_files.count(pool->path)) {
                sqlite_exec(db, "PRAGMA journal_mode = WAL");
                g_wal_files.insert(pool->path);
                ++g_counters.wal_switches;
            }
        }
        ensure_keeper(*pool);
    } catch (const ConnectError&) {
        throw;
    } catch (const DbError& e) {
        throw ConnectError(e.what());
    }
    ++g_counters.opened;
    return conn;
}

}  // namespace

// ---------------------------------------------------------------- PostgreSQL

namespace {

#ifdef BW_WITH_POSTGRES

std::string pg_error_text(PGconn* c, PGresult* r) {
    std::string msg;
    if (r) {
        const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
        if (primary) {
            msg = primary;
            if (const char* detail = PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL)) msg += std::string("\nDETAIL:  ") + detail;
        } else {
            msg = PQresultErrorMessage(r);
        }
    }
    if (trim_text(msg).empty()) msg = PQerrorMessage(c);
    return trim_text(msg);
}

enum : Oid { kBool = 16, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700, kFloat8 = 701, kNumeric = 1700 };

class PgConnection final : public PooledConnection {
public:
    explicit PgConnection(PGconn* c) : c_(c) {}
    ~PgConnection() override { close(); }

    std::string_view dialect() const override { return "postgres"; }

    Result execute(std::string_view sql, const Params& params) override {
        ensure_txn();
        std::string q = translate_for_postgres(sql);
        return run(q, params, true);
    }

    Result executemany(std::string_view sql, const std::vector<Params>& rows) override {
        ensure_txn();
        std::string q = translate_for_postgres(sql);
        Result total;
        for (const auto& p : rows) total.changes += run(q, p, false).changes;
        return total;
    }

    void executescript(std::string_view script) override {
        ensure_txn();
        size_t start = 0;
        while (start <= script.size()) {
            size_t end = script.find(';', start);
            if (end == std::string_view::npos) end = script.size();
            std::string piece = trim_text(std::string(script.substr(start, end - start)));
            if (!piece.empty()) run(translate_for_postgres(piece), {}, false);
            start = end + 1;
        }
    }

    void commit() override {
        check_open();
        if (!in_txn_) return;
        if (PQtransactionStatus(c_) == PQTRANS_INERROR) {
            // The server would answer COMMIT with a silent rollback.
            rollback();
            throw DbError("the transaction was aborted by an earlier failed statement and has been rolled back");
        }
        in_txn_ = false;
        simple("COMMIT");
    }

    void rollback() override {
        check_open();
        if (in_txn_ || PQtransactionStatus(c_) != PQTRANS_IDLE) {
            in_txn_ = false;
            simple("ROLLBACK");
        }
    }

    void close() override {
        if (c_) PQfinish(c_);
        c_ = nullptr;
    }

    // No BEGIN: each statement runs on its own, and sees what was committed
    // before it started, as it would inside a read committed transaction.
    // A dead connection shows at the first statement (with_db_read retries).
    bool start_read_unit() override {
        if (!c_ || broken || PQstatus(c_) != CONNECTION_OK) return false;
        read_only_unit_ = true;
        in_txn_ = false;
        return true;
    }

    bool start_unit() override {
        read_only_unit_ = false;
        if (!c_ || broken || PQstatus(c_) != CONNECTION_OK) return false;
        try {
            simple("BEGIN");
            in_txn_ = true;
            return true;
        } catch (const DbError&) {
            broken = true;
            return false;
        }
    }

    bool reusable() override {
        return c_ && !broken && PQstatus(c_) == CONNECTION_OK && PQtransactionStatus(c_) == PQTRANS_IDLE;
    }

    std::string last_error() const { return c_ ? trim_text(PQerrorMessage(c_)) : std::string(); }

private:
    void check_open() {
        if (!c_) throw DbError("connection already closed");
    }

    void ensure_txn() {
        check_open();
        if (!in_txn_ && !read_only_unit_) {
            simple("BEGIN");
            in_txn_ = true;
        }
    }

    void simple(const char* sql) {
        PGresult* r = PQexec(c_, sql);
        ExecStatusType st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
        if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) fail(r);
        PQclear(r);
    }

    [[noreturn]] void fail(PGresult* r) {
        std::string msg = pg_error_text(c_, r);
        std::string state;
        if (r) {
            if (const char* s = PQresultErrorField(r, PG_DIAG_SQLSTATE)) state = s;
            PQclear(r);
        }
        if (PQstatus(c_) == CONNECTION_BAD) broken = true;
        if (state == "23505" || state == "23503") throw ConstraintError(msg);
        throw DbError(msg);
    }

    Result run(const std::string& q, const Params& params, bool want_rows) {
        const int n = static_cast<int>(params.size());
        std::vector<std::string> text(n);
        std::vector<const char*> values(n, nullptr);
        std::vector<Oid> types(n, 0);
        for (int k = 0; k < n; ++k) {
            const Value& v = params[k].v;
            if (auto p = std::get_if<int64_t>(&v)) {
                text[k] = std::to_string(*p);
                types[k] = kInt8;
            } else if (auto p = std::get_if<double>(&v)) {
                text[k] = real_text(*p);
                types[k] = kFloat8;
            } else if (auto p = std::get_if<std::string>(&v)) {
                text[k] = *p;
            } else {
                continue;  // null: value stays nullptr, type left to the server
            }
            values[k] = text[k].c_str();
        }
        PGresult* r = PQexecParams(c_, q.c_str(), n, n ? types.data() : nullptr, n ? values.data() : nullptr,
                                   nullptr, nullptr, 0);
        ExecStatusType st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
        if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) fail(r);
        Result out;
        const char* ct = PQcmdTuples(r);
        if (ct && *ct) out.changes = std::atoll(ct);
        if (want_rows && st == PGRES_TUPLES_OK) {
            const int nrows = PQntuples(r), ncols = PQnfields(r);
            std::vector<std::string> names(ncols);
            std::vector<Oid> oids(ncols);
            for (int k = 0; k < ncols; ++k) {
                names[k] = PQfname(r, k);
                oids[k] = PQftype(r, k);
            }
            out.rows.reserve(nrows);
            for (int i = 0; i < nrows; ++i) {
                Row row;
                row.cols.reserve(ncols);
                for (int k = 0; k < ncols; ++k) {
                    Value v;
                    if (!PQgetisnull(r, i, k)) {
                        const char* s = PQgetvalue(r, i, k);
                        switch (oids[k]) {
                        case kInt2:
                        case kInt4:
                        case kInt8:
                        case kOid: v = static_cast<int64_t>(std::strtoll(s, nullptr, 10)); break;
                        case kFloat4:
                        case kFloat8:
                        case kNumeric: v = parse_real(s).value_or(std::strtod(s, nullptr)); break;
                        case kBool: v = static_cast<int64_t>(s[0] == 't' ? 1 : 0); break;
                        default: v = std::string(s, PQgetlength(r, i, k));
                        }
                    }
                    row.cols.emplace_back(names[k], std::move(v));
                }
                out.rows.push_back(std::move(row));
            }
        }
        PQclear(r);
        return out;
    }

    PGconn* c_;
    bool in_txn_ = false;
    bool read_only_unit_ = false;
};

void ignore_notice(void*, const char*) {}

std::unique_ptr<PooledConnection> open_postgres(const std::string& url) {
    PGconn* c = PQconnectdb(url.c_str());
    if (!c) throw ConnectError("out of memory while connecting to PostgreSQL");
    if (PQstatus(c) != CONNECTION_OK) {
        std::string msg = trim_text(PQerrorMessage(c));
        PQfinish(c);
        throw ConnectError(msg);
    }
    // Notices ("relation already exists, skipping") would go to stderr.
    PQsetNoticeProcessor(c, ignore_notice, nullptr);
    if (std::strcmp(pg_encoding_to_char(PQclientEncoding(c)), "UTF8") != 0 && PQsetClientEncoding(c, "UTF8") != 0) {
        std::string msg = trim_text(PQerrorMessage(c));
        PQfinish(c);
        throw ConnectError(msg);
    }
    ++g_counters.opened;
    return std::make_unique<PgConnection>(c);
}

#else

std::unique_ptr<PooledConnection> open_postgres(const std::string&) {
    throw ConnectError(
        "PostgreSQL requiere instalar la biblioteca cliente libpq y compilar el servidor con soporte para "
        "PostgreSQL (BW_WITH_POSTGRES)");
}

#endif

}  // namespace

// ---------------------------------------------------------------- pools

namespace {

std::mutex g_pools_mutex;
std::unordered_map<std::string, std::shared_ptr<Pool>> g_pools;  // by raw settings identity

std::string resolve_path(const std::string& p) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(fs::absolute(p, ec), ec);
    return ec ? p : r.string();
}

std::shared_ptr<Pool> current_pool() {
    const Settings& s = settings();
    std::string ident = s.database_url.empty() ? "sqlite:" + s.db_path : "pg:" + s.database_url;
    std::lock_guard<std::mutex> lk(g_pools_mutex);
    auto it = g_pools.find(ident);
    if (it != g_pools.end()) return it->second;
    auto pool = std::make_shared<Pool>();
    if (!s.database_url.empty()) {
        pool->postgres = true;
        pool->url = s.database_url;
        pool->key = s.database_url;
    } else {
        pool->data_dir = s.data_dir.empty() ? fs::path(s.db_path).parent_path().string() : s.data_dir;
        std::error_code ec;
        fs::create_directories(pool->data_dir, ec);
        pool->path = resolve_path(s.db_path);
        pool->key = pool->path;
    }
    g_pools.emplace(ident, pool);
    return pool;
}

std::unique_ptr<PooledConnection> open_for(const std::shared_ptr<Pool>& pool) {
    return pool->postgres ? open_postgres(pool->url) : open_sqlite(pool);
}

// A connection for a unit under loop::NoWait: SQLite only (a PostgreSQL
// statement is a network round trip), read-only, and never waiting for a
// lock; write-ahead logging lets such reads run beside a writer.
std::unique_ptr<PooledConnection> acquire_no_wait(const std::shared_ptr<Pool>& pool) {
    if (pool->postgres) throw WouldBlock();
    {
        std::lock_guard<std::mutex> lk(pool->m);
        if (pool->retired) throw WouldBlock();
        if (!pool->idle_no_wait.empty()) {
            auto c = std::move(pool->idle_no_wait.back());
            pool->idle_no_wait.pop_back();
            ++g_counters.reused;
            return c;
        }
    }
    {
        // The file is set up (and switched to write-ahead logging) by an
        // ordinary connection first.
        std::lock_guard<std::mutex> lk(g_wal_mutex);
        if (!g_wal_files.count(pool->path)) throw WouldBlock();
    }
    sqlite3* db = nullptr;
    try {
        db = sqlite_open_raw(pool->path);
        sqlite_exec(db, kSqliteNoWaitSettings);
    } catch (const DbError&) {
        if (db) sqlite3_close_v2(db);
        throw WouldBlock();  // the worker pool reports the real error
    }
    sqlite3_busy_timeout(db, 0);
    auto c = std::make_unique<SqliteConnection>(db);
    c->no_wait = true;
    c->pool = pool;
    ++g_counters.opened;
    return c;
}

std::unique_ptr<PooledConnection> acquire(bool read_only) {
    auto pool = current_pool();
    if (loop::must_not_wait()) return acquire_no_wait(pool);
    auto start = [read_only](PooledConnection& c) { return read_only ? c.start_read_unit() : c.start_unit(); };
    for (;;) {
        std::unique_ptr<PooledConnection> c;
        {
            std::lock_guard<std::mutex> lk(pool->m);
            if (pool->idle.empty()) break;
            c = std::move(pool->idle.back());
            pool->idle.pop_back();
        }
        if (start(*c)) {
            ++g_counters.reused;
            return c;
        }
        ++g_counters.discarded;
    }
    auto c = open_for(pool);
    c->pool = pool;
    if (!start(*c)) {
#ifdef BW_WITH_POSTGRES
        if (auto* pg = dynamic_cast<PgConnection*>(c.get())) throw ConnectError(pg->last_error());
#endif
        throw ConnectError("the new database connection could not start a transaction");
    }
    return c;
}

void give_back(std::unique_ptr<DatabaseConnection> conn) {
    auto* pc = static_cast<PooledConnection*>(conn.get());
    std::shared_ptr<Pool> pool = pc->pool;
    if (!pool) return;
    if (!pc->reusable()) {
        if (pc->broken) ++g_counters.discarded;
        return;
    }
    std::lock_guard<std::mutex> lk(pool->m);
    auto& list = pc->no_wait ? pool->idle_no_wait : pool->idle;
    if (pool->retired || list.size() >= (pc->no_wait ? 2u : kMaxIdle)) return;
    list.emplace_back(static_cast<PooledConnection*>(conn.release()));
}

}  // namespace

Lease::Lease(bool read_only) : conn_(acquire(read_only)) {}

bool Lease::connection_lost() const {
    return conn_ && static_cast<const PooledConnection*>(conn_.get())->broken;
}

Lease::~Lease() {
    if (!done_ && conn_) {
        try {
            release(false);
        } catch (...) {
        }
    }
}

Lease::Lease(Lease&& o) noexcept : conn_(std::move(o.conn_)), done_(o.done_) { o.done_ = true; }

void Lease::release(bool ok) {
    if (done_ || !conn_) return;
    done_ = true;
    auto* pc = static_cast<PooledConnection*>(conn_.get());
    if (ok) {
        try {
            conn_->commit();
        } catch (...) {
            try {
                conn_->rollback();
            } catch (...) {
                pc->broken = true;
            }
            give_back(std::move(conn_));
            throw;
        }
    } else {
        try {
            conn_->rollback();
        } catch (...) {
            pc->broken = true;
        }
    }
    give_back(std::move(conn_));
}

std::unique_ptr<DatabaseConnection> open_connection() {
    auto pool = current_pool();
    auto c = open_for(pool);  // not linked to the pool: closed by its owner
    return c;
}

namespace detail {
void forget_initialised();  // schema.cpp
}

void reset_pool() {
    std::unordered_map<std::string, std::shared_ptr<Pool>> old;
    {
        std::lock_guard<std::mutex> lk(g_pools_mutex);
        old.swap(g_pools);
    }
    // A file removed and created again under the same path (tests) must be
    // switched and initialised again; repeating either on a live database
    // changes nothing.
    {
        std::lock_guard<std::mutex> lk(g_wal_mutex);
        g_wal_files.clear();
    }
    detail::forget_initialised();
    for (auto& [ident, pool] : old) {
        std::vector<std::unique_ptr<PooledConnection>> idle, idle_no_wait;
        sqlite3* keeper = nullptr;
        {
            std::lock_guard<std::mutex> lk(pool->m);
            pool->retired = true;
            idle.swap(pool->idle);
            idle_no_wait.swap(pool->idle_no_wait);
            std::swap(keeper, pool->keeper);
        }
        if (keeper) sqlite3_close_v2(keeper);
    }
}

std::string database_key() { return current_pool()->key; }

// The write-ahead log's index starts with two copies of a 48-byte header;
// a commit rewrites the second copy, then the first (with a change counter
// and checksums that differ from every earlier header). Readers take the
// first copy as the commit point, so once a commit has returned to its
// caller, in any process, the first copy differs from what it was before.
std::optional<ChangeStamp> change_stamp() {
    auto pool = current_pool();
    if (pool->postgres) return std::nullopt;
    {
        std::lock_guard<std::mutex> lk(g_wal_mutex);
        if (!g_wal_files.count(pool->path)) return std::nullopt;
    }
    const unsigned char* shm = nullptr;
    {
        std::lock_guard<std::mutex> lk(pool->shm_m);
        if (!pool->shm) {
            {
                std::lock_guard<std::mutex> pk(pool->m);
                if (!pool->keeper) return std::nullopt;  // nothing keeps the index file alive yet
            }
            int fd = ::open((pool->path + "-shm").c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return std::nullopt;
            struct stat sb;
            if (fstat(fd, &sb) == 0 && static_cast<size_t>(sb.st_size) >= Pool::kShmMapBytes) {
                void* m = mmap(nullptr, Pool::kShmMapBytes, PROT_READ, MAP_SHARED, fd, 0);
                if (m != MAP_FAILED) pool->shm = static_cast<const unsigned char*>(m);
            }
            ::close(fd);
            if (!pool->shm) return std::nullopt;
        }
        shm = pool->shm;
    }
    ChangeStamp st;
    std::atomic_thread_fence(std::memory_order_acquire);
    std::memcpy(st.bytes.data(), shm, st.bytes.size());
    std::atomic_thread_fence(std::memory_order_acquire);
    uint32_t version = 0;
    std::memcpy(&version, st.bytes.data(), 4);
    if (version != 3007000 || st.bytes[12] != 1) return std::nullopt;  // unknown layout, or not initialised
    return st;
}

namespace detail {
PoolStats connection_counters() {
    PoolStats s;
    s.opened = g_counters.opened;
    s.reused = g_counters.reused;
    s.discarded = g_counters.discarded;
    s.wal_switches = g_counters.wal_switches;
    return s;
}
}  // namespace detail

// ---------------------------------------------------------------- ready flag

namespace {
std::atomic<bool> g_ready{true};
}

bool database_ready() { return g_ready.load(); }
void set_database_ready(bool ready) { g_ready.store(ready); }

}  // namespace bw::db
