// Connection layer on both engines: units of work, values, errors, pooling,
// concurrency and a PostgreSQL server that goes away and comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http.hpp"
#include "db_support.hpp"

using namespace bw::db;
using bwtest::count;
using bwtest::q;

namespace {

class DbConn : public bwtest::EngineTest {};
INSTANTIATE_TEST_SUITE_P(Engines, DbConn, ::testing::Values("sqlite", "postgres"), bwtest::engine_name);

struct Boom : std::runtime_error {
    Boom() : std::runtime_error("boom") {}
};

TEST(DbTranslate, AutoincrementAndPlaceholders) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, x TEXT)", "CREATE TABLE t (id SERIAL PRIMARY KEY, x TEXT)"},
        {"id integer  primary\n\tKEY   AutoIncrement,", "id SERIAL PRIMARY KEY,"},
        {"SELECT * FROM t WHERE a = ? AND b IN (?, ?)", "SELECT * FROM t WHERE a = $1 AND b IN ($2, $3)"},
        // Not the phrase: left alone.
        {"id INTEGER PRIMARY KEY, note TEXT DEFAULT 'AUTOINCREMENT'", "id INTEGER PRIMARY KEY, note TEXT DEFAULT 'AUTOINCREMENT'"},
        {"x BIGINTEGER PRIMARY KEY AUTOINCREMENT", "x BIGINTEGER PRIMARY KEY AUTOINCREMENT"},
        {"UPDATE t SET a = ? WHERE b = '?' AND c = ?", "UPDATE t SET a = $1 WHERE b = '?' AND c = $2"},
        {"SELECT 1", "SELECT 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(translate_for_postgres(c.in), c.out) << c.in;
}

TEST_P(DbConn, ErrorAfterTwoInsertsLeavesNoRow) {
    q("CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE)");
    EXPECT_THROW(with_db([](DatabaseConnection& c) {
                     c.execute("INSERT INTO t (name) VALUES (?)", {"a"});
                     c.execute("INSERT INTO t (name) VALUES (?)", {"b"});
                     throw Boom();
                 }),
                 Boom);
    EXPECT_EQ(count("t"), 0);

    // A failing statement rolls back the unit too, and is a ConstraintError.
    q("INSERT INTO t (name) VALUES (?)", {"dup"});
    EXPECT_THROW(with_db([](DatabaseConnection& c) {
                     c.execute("INSERT INTO t (name) VALUES (?)", {"x"});
                     c.execute("INSERT INTO t (name) VALUES (?)", {"dup"});
                 }),
                 ConstraintError);
    EXPECT_EQ(count("t"), 1);

    // An explicit commit ends the transaction early; the rest is rolled back.
    EXPECT_THROW(with_db([](DatabaseConnection& c) {
                     c.execute("INSERT INTO t (name) VALUES (?)", {"kept"});
                     c.commit();
                     c.execute("INSERT INTO t (name) VALUES (?)", {"lost"});
                     throw Boom();
                 }),
                 Boom);
    EXPECT_EQ(count("t", "name = 'kept'"), 1);
    EXPECT_EQ(count("t", "name = 'lost'"), 0);

    // Connections that saw those failures serve the next units normally.
    for (int k = 0; k < 3; ++k) q("INSERT INTO t (name) VALUES (?)", {"n" + std::to_string(k)});
    EXPECT_EQ(count("t"), 5);
}

TEST_P(DbConn, SwallowedStatementErrorIsNotReportedAsCommitted) {
    q("CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE)");
    q("INSERT INTO t (name) VALUES ('a')");
    auto unit = [] {
        with_db([](DatabaseConnection& c) {
            c.execute("INSERT INTO t (name) VALUES ('b')");
            try {
                c.execute("INSERT INTO t (name) VALUES ('a')");
            } catch (const ConstraintError&) {
            }
        });
    };
    if (pg()) {
        // The server aborts the transaction at the failed statement: the
        // commit must say so instead of silently rolling back.
        EXPECT_THROW(unit(), DbError);
        EXPECT_EQ(count("t"), 1);
    } else {
        unit();
        EXPECT_EQ(count("t"), 2);
    }
}

TEST_P(DbConn, ValuesRoundTripWithTypes) {
    q("CREATE TABLE v (id INTEGER PRIMARY KEY AUTOINCREMENT, n BIGINT, r REAL, t TEXT, f INTEGER, z TEXT)");
    auto r = with_db([](DatabaseConnection& c) {
        return c.execute("INSERT INTO v (n, r, t, f, z) VALUES (?, ?, ?, ?, ?) RETURNING id",
                         {int64_t(5368709120), 2.5, "ñandú ?", true, nullptr});
    });
    ASSERT_EQ(r.rows.size(), 1u);
    int64_t id = r.first()->i("id");
    EXPECT_EQ(id, 1);
    auto row = q("SELECT n, r, t, f, z, COUNT(*) OVER () AS c FROM v WHERE id = ?", {id}).first();
    ASSERT_TRUE(row);
    EXPECT_EQ(std::get<int64_t>(row->at("n")), 5368709120);
    EXPECT_DOUBLE_EQ(std::get<double>(row->at("r")), 2.5);
    EXPECT_EQ(std::get<std::string>(row->at("t")), "ñandú ?");
    EXPECT_EQ(std::get<int64_t>(row->at("f")), 1);
    EXPECT_TRUE(row->is_null("z"));
    EXPECT_EQ(std::get<int64_t>(row->at("c")), 1);
    EXPECT_EQ(row->s("z", "none"), "none");
    EXPECT_EQ(row->to_json(), nlohmann::json::parse(R"({"n":5368709120,"r":2.5,"t":"ñandú ?","f":1,"z":null,"c":1})"));
    EXPECT_FALSE(q("SELECT id FROM v WHERE id = ?", {999}).first());
    // Booleans from PostgreSQL come back as 0/1 like SQLite's.
    auto b = q("SELECT (1 = 1) AS yes, (1 = 0) AS no").first();
    EXPECT_EQ(b->i("yes"), 1);
    EXPECT_EQ(b->i("no"), 0);

    // Changed-row counts (the job claim relies on them).
    auto upd = with_db([](DatabaseConnection& c) {
        c.executemany("INSERT INTO v (t) VALUES (?)", {{"a"}, {"b"}, {"c"}});
        return c.execute("UPDATE v SET f = 0 WHERE t IN (?, ?)", {"a", "b"});
    });
    EXPECT_EQ(upd.changes, 2);
    EXPECT_EQ(q("UPDATE v SET f = 0 WHERE id = -1").changes, 0);

    // Scripts: several statements, translated piece by piece on PostgreSQL.
    with_db([](DatabaseConnection& c) {
        c.executescript(
            "CREATE TABLE s (id INTEGER PRIMARY KEY AUTOINCREMENT, x TEXT);\n"
            "INSERT INTO s (x) VALUES ('one');\n  INSERT INTO s (x) VALUES ('two');\n");
    });
    EXPECT_EQ(count("s"), 2);
    EXPECT_THROW(q("SELECT 1; SELECT 2"), DbError);
}

TEST_P(DbConn, AutoincrementTableGetsSequentialIds) {
    q("CREATE TABLE a (id integer PRIMARY KEY\n   AUTOINCREMENT, name TEXT)");
    std::vector<int64_t> ids;
    for (const char* n : {"x", "y", "z"})
        ids.push_back(q("INSERT INTO a (name) VALUES (?) RETURNING id", {n}).first()->i("id"));
    EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3}));
    // A rolled-back insert never hands its id to another row in SQLite's
    // AUTOINCREMENT nor PostgreSQL's sequence: ids stay unique and rising.
    EXPECT_THROW(with_db([](DatabaseConnection& c) {
                     c.execute("INSERT INTO a (name) VALUES ('gone')");
                     throw Boom();
                 }),
                 Boom);
    EXPECT_GT(q("INSERT INTO a (name) VALUES ('w') RETURNING id").first()->i("id"), 3);
}

TEST_P(DbConn, ForeignKeyActionsAndConstraintErrors) {
    init_db();
    q("INSERT INTO users (username, password_hash, role, quota_bytes, home_path, created_at, updated_at) "
      "VALUES ('ana', 'h', 'user', 0, '/h/ana', 1, 1)");
    int64_t uid = q("SELECT id FROM users WHERE username = 'ana'").first()->i("id");
    q("INSERT INTO sessions (user_id, token_hash, expires_at, created_at) VALUES (?, 'tk', 9, 1)", {uid});
    q("INSERT INTO projects (name, slug, path, created_at, updated_at) VALUES ('p', 'p', '/p', 1, 1)");
    q("INSERT INTO project_members (project_id, user_id, created_at) VALUES (1, ?, 1)", {uid});
    q("INSERT INTO jobs (id, kind, label, created_by, created_at, updated_at) VALUES ('j1', 'script', 'l', ?, 1, 1)",
      {uid});
    q("INSERT INTO python_versions (version, installed, created_at, updated_at) VALUES ('3.12', 1, 1, 1)");
    q("INSERT INTO python_environments (name, slug, python_version_id, path, created_at, updated_at) "
      "VALUES ('e', 'e', 1, '/e', 1, 1)");

    // Unique and foreign key violations are ConstraintError on both engines.
    EXPECT_THROW(q("INSERT INTO sessions (user_id, token_hash, expires_at, created_at) VALUES (?, 'tk', 9, 1)", {uid}),
                 ConstraintError);
    EXPECT_THROW(q("INSERT INTO sessions (user_id, token_hash, expires_at, created_at) VALUES (999, 'x', 9, 1)"),
                 ConstraintError);
    // Restrict: a runtime in use by an environment cannot go.
    EXPECT_THROW(q("DELETE FROM python_versions WHERE id = 1"), ConstraintError);

    // Cascade and set null, on SQLite too (foreign keys on every connection,
    // pooled or not).
    for (int k = 0; k < 3; ++k) q("SELECT 1");
    q("DELETE FROM users WHERE id = ?", {uid});
    EXPECT_EQ(count("sessions"), 0);
    EXPECT_EQ(count("project_members"), 0);
    EXPECT_TRUE(q("SELECT created_by FROM jobs WHERE id = 'j1'").first()->is_null("created_by"));

    // A unit that switched foreign keys off does not hand that on.
    if (!pg()) {
        q("PRAGMA foreign_keys = OFF");
        for (int k = 0; k < 4; ++k)
            EXPECT_THROW(q("INSERT INTO sessions (user_id, token_hash, expires_at, created_at) VALUES (999, ?, 9, 1)",
                           {"t" + std::to_string(k)}),
                         ConstraintError);
    }
}

TEST_P(DbConn, ConcurrentFirstUseInitialisesAndSwitchesOnce) {
    auto before = pool_stats();
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> ts;
    for (int k = 0; k < kThreads; ++k) {
        ts.emplace_back([&] {
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield();
            try {
                init_db();
                with_db([](DatabaseConnection& c) { c.execute("SELECT COUNT(*) FROM users"); });
            } catch (...) {
                ++failures;
            }
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(failures.load(), 0);
    auto after = pool_stats();
    EXPECT_EQ(after.init_runs - before.init_runs, 1);
    if (!pg()) {
        EXPECT_EQ(after.wal_switches - before.wal_switches, 1);
        EXPECT_EQ(q("PRAGMA journal_mode").first()->s("journal_mode"), "wal");
        auto fk = q("PRAGMA foreign_keys").first()->i("foreign_keys");
        EXPECT_EQ(fk, 1);
        auto bt = q("PRAGMA busy_timeout").first();
        EXPECT_EQ(bt->i(bt->cols[0].first), 15000);
    }
    init_db();
    EXPECT_EQ(pool_stats().init_runs - before.init_runs, 1);
}

TEST_P(DbConn, ConcurrentUnitsNeverShareAConnection) {
    q("CREATE TABLE c (id INTEGER PRIMARY KEY AUTOINCREMENT, k INTEGER NOT NULL)");
    constexpr int kThreads = 6, kUnits = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([&, t] {
            for (int u = 0; u < kUnits; ++u) {
                try {
                    with_db([&](DatabaseConnection& c) {
                        c.execute("INSERT INTO c (k) VALUES (?)", {t});
                        // Within one unit a connection sees its own write and
                        // nobody else's uncommitted one.
                        auto n = c.execute("SELECT COUNT(*) AS n FROM c WHERE k = ?", {t}).first()->i("n");
                        if (n != u + 1) ++failures;
                        if (u % 7 == 3) throw Boom();
                    });
                } catch (const Boom&) {
                    with_db([&](DatabaseConnection& c) { c.execute("INSERT INTO c (k) VALUES (?)", {t}); });
                } catch (...) {
                    ++failures;
                }
            }
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(count("c"), kThreads * kUnits);
}

TEST_P(DbConn, LockContentionWaitsForTheHolder) {
    q("CREATE TABLE k (id INTEGER PRIMARY KEY AUTOINCREMENT, v INTEGER NOT NULL)");
    q("INSERT INTO k (v) VALUES (0)");
    std::atomic<bool> holder_writing{false}, holder_committed{false}, waiter_done{false};
    bool waiter_saw_commit = false;
    std::thread holder([&] {
        with_db([&](DatabaseConnection& c) {
            c.execute("UPDATE k SET v = v + 1 WHERE id = 1");
            holder_writing = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            holder_committed = true;  // set just before the commit in release
        });
    });
    while (!holder_writing) std::this_thread::yield();
    std::thread waiter([&] {
        with_db([&](DatabaseConnection& c) {
            // A read first: it must not turn the later write into an
            // immediate busy failure.
            c.execute("SELECT v FROM k WHERE id = 1");
            c.execute("UPDATE k SET v = v + 10 WHERE id = 1");
            waiter_saw_commit = holder_committed.load();
        });
        waiter_done = true;
    });
    holder.join();
    waiter.join();
    EXPECT_TRUE(waiter_done);
    EXPECT_TRUE(waiter_saw_commit);
    EXPECT_EQ(q("SELECT v FROM k WHERE id = 1").first()->i("v"), 11);
}

// Units run on the event loop: reads at once on SQLite (beside a writer that
// holds its lock), anything that could wait raised as WouldBlock.
TEST_P(DbConn, NoWaitUnitsReadAtOnceOrRaiseWouldBlock) {
    q("CREATE TABLE k (id INTEGER PRIMARY KEY AUTOINCREMENT, v INTEGER NOT NULL)");
    q("INSERT INTO k (v) VALUES (0)");
    const bool sqlite = GetParam() == std::string("sqlite");
    auto read_v = [] {
        return with_db([](DatabaseConnection& c) { return c.execute("SELECT v FROM k WHERE id = 1").first()->i("v"); });
    };
    {
        bw::loop::NoWait no_wait;
        if (sqlite) EXPECT_EQ(read_v(), 0);
        else EXPECT_THROW(read_v(), bw::WouldBlock);
        EXPECT_THROW(with_db([](DatabaseConnection& c) { c.execute("UPDATE k SET v = 5 WHERE id = 1"); }),
                     bw::WouldBlock);
        EXPECT_THROW(with_db([](DatabaseConnection& c) { c.executescript("DELETE FROM k"); }), bw::WouldBlock);
    }
    EXPECT_EQ(read_v(), 0);
    if (!sqlite) return;

    // A writer holding its transaction open does not hold up a no-wait read.
    std::atomic<bool> writing{false}, release{false};
    std::thread holder([&] {
        with_db([&](DatabaseConnection& c) {
            c.execute("UPDATE k SET v = 7 WHERE id = 1");
            writing = true;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
    });
    while (!writing) std::this_thread::yield();
    auto t0 = std::chrono::steady_clock::now();
    {
        bw::loop::NoWait no_wait;
        EXPECT_EQ(read_v(), 0);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    release = true;
    holder.join();
    bw::loop::NoWait no_wait;
    EXPECT_EQ(read_v(), 7);
}

TEST_P(DbConn, ChangeStampMovesWithEveryCommitAndOnlyThen) {
    q("CREATE TABLE k (id INTEGER PRIMARY KEY AUTOINCREMENT, v INTEGER NOT NULL)");
    auto s0 = change_stamp();
    if (GetParam() != std::string("sqlite")) {
        EXPECT_FALSE(s0.has_value());  // would need a query: the caller must not cache
        return;
    }
    ASSERT_TRUE(s0.has_value());
    q("SELECT COUNT(*) FROM k");
    EXPECT_EQ(change_stamp(), s0);
    std::vector<ChangeStamp> seen{*s0};
    for (int k = 0; k < 5; ++k) {
        // Each commit, by a pooled or a separate connection, gives a new stamp.
        if (k % 2) q("INSERT INTO k (v) VALUES (?)", {k});
        else {
            auto c = open_connection();
            c->execute("INSERT INTO k (v) VALUES (?)", {k});
            c->commit();
        }
        auto s = change_stamp();
        ASSERT_TRUE(s.has_value());
        for (auto& old : seen) EXPECT_FALSE(*s == old) << "commit " << k;
        seen.push_back(*s);
    }
    // A rolled-back unit changes nothing.
    EXPECT_THROW(with_db([](DatabaseConnection& c) {
                     c.execute("INSERT INTO k (v) VALUES (9)");
                     throw Boom();
                 }),
                 Boom);
    EXPECT_EQ(change_stamp(), seen.back());
}

TEST(DbPostgresRestart, UnitsFailWhileDownAndRecoverWithoutRestart) {
    bwtest::TestDb db("sqlite");  // temp dirs and settings restore
    bwtest::OwnedPgServer server;
    if (server.url.empty()) GTEST_SKIP() << "PostgreSQL not available: " << server.error;
    bw::Settings s = bw::settings();
    s.database_url = server.url;
    bw::set_settings_for_test(s);
    reset_pool();

    init_db();
    // Several pooled connections, all of which will be broken by the stop.
    std::vector<std::thread> ts;
    for (int k = 0; k < 4; ++k)
        ts.emplace_back([] {
            with_db([](DatabaseConnection& c) {
                c.execute("SELECT pg_sleep(0.05)");
            });
        });
    for (auto& t : ts) t.join();
    q("INSERT INTO allowed_packages (package, created_at) VALUES ('before', 1)");

    // A restart leaves the pool holding dead connections: a read unit does not
    // see them (it takes no BEGIN to find out, and tries once more).
    ASSERT_TRUE(server.halt());
    ASSERT_TRUE(server.resume());
    EXPECT_EQ(with_db_read([](DatabaseConnection& c) {
                  return c.execute("SELECT COUNT(*) AS n FROM allowed_packages").first()->i("n");
              }),
              1);

    ASSERT_TRUE(server.halt());
    for (int k = 0; k < 3; ++k) {
        try {
            q("SELECT COUNT(*) FROM allowed_packages");
            ADD_FAILURE() << "a unit succeeded while the server was down";
        } catch (const ConnectError& e) {
            // libpq's own text reaches the caller.
            EXPECT_NE(std::string(e.what()).find("127.0.0.1"), std::string::npos) << e.what();
        }
    }

    ASSERT_TRUE(server.resume());
    auto before = pool_stats();
    q("INSERT INTO allowed_packages (package, created_at) VALUES ('after', 1)");
    EXPECT_EQ(count("allowed_packages"), 2);
    EXPECT_GE(pool_stats().opened - before.opened, 1);
    reset_pool();
}

TEST(DbConnect, UnreachableServerIsConnectErrorWithLibpqText) {
    bwtest::TestDb db("sqlite");
    bw::Settings s = bw::settings();
    s.database_url = "postgresql://app:apppw@127.0.0.1:" + std::to_string(bwtest::free_loopback_port()) + "/appdb";
    bw::set_settings_for_test(s);
    try {
        with_db([](DatabaseConnection& c) { c.execute("SELECT 1"); });
        ADD_FAILURE() << "connected to a closed port";
    } catch (const ConnectError& e) {
#ifdef BW_WITH_POSTGRES
        EXPECT_NE(std::string(e.what()).find("Connection refused"), std::string::npos) << e.what();
#else
        EXPECT_EQ(std::string(e.what()).rfind("PostgreSQL requiere instalar", 0), 0u) << e.what();
#endif
    }
    EXPECT_THROW(init_db(), ConnectError);
}

}  // namespace
