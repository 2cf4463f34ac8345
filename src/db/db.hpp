// Database connections on SQLite and PostgreSQL. Statements are written once
// in the SQLite dialect with "?" placeholders and translated for PostgreSQL.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace bw::db {

// A column value: null, integer, real or text.
using Value = std::variant<std::nullptr_t, int64_t, double, std::string>;

// A statement parameter; converts from the usual C++ types.
struct Param {
    Value v;
    Param() : v(nullptr) {}
    Param(std::nullptr_t) : v(nullptr) {}
    Param(bool b) : v(static_cast<int64_t>(b ? 1 : 0)) {}
    Param(int i) : v(static_cast<int64_t>(i)) {}
    Param(long i) : v(static_cast<int64_t>(i)) {}
    Param(long long i) : v(static_cast<int64_t>(i)) {}
    Param(unsigned i) : v(static_cast<int64_t>(i)) {}
    Param(unsigned long i) : v(static_cast<int64_t>(i)) {}
    Param(double d) : v(d) {}
    Param(const char* s) : v(std::string(s)) {}
    Param(std::string s) : v(std::move(s)) {}
    Param(std::string_view s) : v(std::string(s)) {}
    template <class T>
    Param(const std::optional<T>& o) : Param(o ? Param(*o) : Param(nullptr)) {}
    Param(Value val) : v(std::move(val)) {}
};
using Params = std::vector<Param>;

// A row: columns in select order, looked up by name.
class Row {
public:
    std::vector<std::pair<std::string, Value>> cols;

    bool has(std::string_view col) const;
    const Value& at(std::string_view col) const;  // throws std::out_of_range
    bool is_null(std::string_view col) const;
    // Typed access; null gives the default. Integers and reals convert to
    // each other; text to a number is parsed.
    int64_t i(std::string_view col, int64_t def = 0) const;
    double d(std::string_view col, double def = 0) const;
    std::string s(std::string_view col, std::string_view def = "") const;
    std::optional<int64_t> oi(std::string_view col) const;
    std::optional<std::string> os(std::string_view col) const;
    // Column -> JSON value (null, number or string) in select order.
    nlohmann::json to_json() const;
};

struct Result {
    std::vector<Row> rows;
    int64_t changes = 0;  // rows changed by INSERT/UPDATE/DELETE
    std::optional<Row> first() const { return rows.empty() ? std::nullopt : std::optional<Row>(rows.front()); }
    bool empty() const { return rows.empty(); }
};

// Failure of a statement or connection; `message` is the engine's text.
struct DbError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The connection itself could not be opened (unreachable server, ...).
struct ConnectError : DbError {
    using DbError::DbError;
};
// A unique or foreign key constraint failed (both engines map to this).
struct ConstraintError : DbError {
    using DbError::DbError;
};

class DatabaseConnection {
public:
    virtual ~DatabaseConnection() = default;
    virtual Result execute(std::string_view sql, const Params& params = {}) = 0;
    virtual Result executemany(std::string_view sql, const std::vector<Params>& rows) = 0;
    virtual void executescript(std::string_view script) = 0;
    virtual void commit() = 0;
    virtual void rollback() = 0;
    virtual void close() = 0;
    virtual std::string_view dialect() const = 0;  // "sqlite" or "postgres"
    bool is_postgres() const { return dialect() == "postgres"; }
};

// Translation applied for PostgreSQL: AUTOINCREMENT key to SERIAL, ? to $n.
std::string translate_for_postgres(std::string_view sql);

// Acquire a connection for one unit of work (exclusive use); the unit's
// transaction is committed by with_db on normal return and rolled back on
// error. Throws ConnectError when the database cannot be reached.
class Lease {
public:
    explicit Lease(bool read_only = false);  // read_only: see with_db_read
    ~Lease();
    Lease(Lease&&) noexcept;
    Lease& operator=(Lease&&) = delete;
    DatabaseConnection& operator*() { return *conn_; }
    DatabaseConnection* operator->() { return conn_.get(); }
    void release(bool ok);  // commit (ok) or roll back, then return to the pool
    bool connection_lost() const;  // the connection broke during the unit

private:
    std::unique_ptr<DatabaseConnection> conn_;
    bool done_ = false;
};

// Runs fn(conn) as one unit of work: commit on return, roll back and rethrow
// on exception, release always.
template <class F>
auto with_db(F&& fn) -> std::invoke_result_t<F, DatabaseConnection&> {
    Lease lease;
    using R = std::invoke_result_t<F, DatabaseConnection&>;
    try {
        if constexpr (std::is_void_v<R>) {
            fn(*lease);
            lease.release(true);
        } else {
            R r = fn(*lease);
            lease.release(true);
            return r;
        }
    } catch (...) {
        lease.release(false);
        throw;
    }
}

// A unit that only reads. On PostgreSQL its statements run without an
// enclosing transaction (no BEGIN and COMMIT round trips); each one sees what
// was committed before it started, as inside a read committed transaction.
// fn may run twice: once more on a fresh connection when a pooled one turns
// out to be dead. It must not write.
template <class F>
auto with_db_read(F&& fn) -> std::invoke_result_t<F, DatabaseConnection&> {
    using R = std::invoke_result_t<F, DatabaseConnection&>;
    for (int attempt = 0;; ++attempt) {
        // The second attempt checks its connection first, as other units do.
        Lease lease(attempt == 0);
        try {
            if constexpr (std::is_void_v<R>) {
                fn(*lease);
                lease.release(true);
                return;
            } else {
                R r = fn(*lease);
                lease.release(true);
                return r;
            }
        } catch (const DbError&) {
            const bool retry = attempt == 0 && lease.connection_lost();
            lease.release(false);
            if (!retry) throw;
        } catch (...) {
            lease.release(false);
            throw;
        }
    }
}

// Open a fresh connection bypassing any pool (benchmarks, tools).
std::unique_ptr<DatabaseConnection> open_connection();

// Drop pooled connections and forget which databases this process has
// initialised and switched to write-ahead logging (tests, settings change).
void reset_pool();

// Key of the database of the current settings: database_url when set, else
// the resolved path of the SQLite file.
std::string database_key();

// Changes whenever any connection, in this process or another, commits to
// the current database. None when that cannot be known without a query
// (PostgreSQL, or an SQLite file not yet set up here). Lets a cache keep a
// query's result exactly as long as nothing has been committed since.
struct ChangeStamp {
    std::array<unsigned char, 48> bytes{};
    bool operator==(const ChangeStamp&) const = default;
};
std::optional<ChangeStamp> change_stamp();

// Counters of this process, for tests and monitoring.
struct PoolStats {
    int64_t opened = 0;        // connections opened (pooled and direct)
    int64_t reused = 0;        // acquisitions served by an idle connection
    int64_t discarded = 0;     // broken connections dropped instead of reused
    int64_t wal_switches = 0;  // SQLite files switched to write-ahead logging
    int64_t init_runs = 0;     // init_db procedures completed
};
PoolStats pool_stats();

// ---- schema (schema.cpp) ----
// Creates and upgrades the schema and seeds catalogues, once per database per
// process. Throws on failure.
void init_db();
void ensure_schema(DatabaseConnection& conn);
// Column names of a table, in either dialect.
std::vector<std::string> table_columns(DatabaseConnection& conn, std::string_view table);

// Database-ready flag of the frame (false in degraded mode).
bool database_ready();
void set_database_ready(bool ready);

// Seeding steps that init_db runs after the schema, in registration order
// (runtime and package catalogues). The entry layer registers them at start,
// so this layer never calls upward.
void register_seed_hook(std::string name, std::function<void(DatabaseConnection&)> fn);

}  // namespace bw::db
