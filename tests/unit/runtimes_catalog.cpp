// Runtime probes, detection and catalogue seeding, with Debian's R and
// Python and small fake interpreters in temporary directories.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include "db_support.hpp"
#include "core/config.hpp"
#include "db/db.hpp"
#include "runtimes/catalog.hpp"

using namespace bw;
using namespace bw::runtimes;
namespace fs = std::filesystem;

namespace {

// Tests how R and Python interpreters are probed, found on the search path or in bundled and
// prefix directories, and recorded in the runtime catalogue tables. Fake interpreters are shell
// scripts written into new temporary directories. ScopedPath swaps PATH for the length of a test
// and puts it back afterwards. Probe and detection tests call the runtimes functions directly.
// SeedTest runs each parameterised seeding test against both SQLite and PostgreSQL, after pointing
// the settings' roots into the test's own directory, initialising the database and emptying the
// catalogue tables. Several checks rely on the host's /usr/bin/R reporting 4.2.2 and
// /usr/bin/python3 resolving to python3.11.
fs::path make_temp_dir() {
    char tmpl[] = "/tmp/bw-rt-XXXXXX";
    // mkdtemp fills in the six X's of tmpl and creates the directory. The pointer it returns
    // points into tmpl, so it is copied into the path before tmpl goes out of scope.
    return mkdtemp(tmpl);
}

// Writes an executable shell script.
std::string script(const fs::path& path, const std::string& body) {
    // Parent directories are created so a nested fake such as d/"a"/"R" can be made in one call.
    fs::create_directories(path.parent_path());
    // The temporary ofstream is flushed and closed at the end of this statement, so the script is
    // complete before chmod runs and before any probe executes it.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    // Returns a string so the result can go straight into the probe calls and the lists of bad
    // inputs.
    return path.string();
}

// A fake Python: prints the given version and binary line; "-m venv --help"
// exits with venv_rc.
std::string fake_python(const fs::path& path, const std::string& version, int venv_rc = 0,
                        const std::string& binary_line = "/nonexistent/python") {
    // A call whose first argument is "-m" exits with venv_rc and prints nothing. Any other call
    // prints the version and then binary_line. The default binary line names a file that does not
    // exist, which exercises the probe's fallback.
    return script(path, "if [ \"$1\" = \"-m\" ]; then exit " + std::to_string(venv_rc) + "; fi\necho " + version +
                            "\necho " + binary_line);
}

std::string fake_r(const fs::path& path, const std::string& version) {
    // The script ignores its arguments and always prints a banner shaped like R's. Passing "4.4"
    // checks that a two-part R version is accepted.
    return script(path, "echo 'R version " + version + " (2030-01-01) -- \"Fake\"'");
}

// Sets PATH for the lifetime of the object, so bare names such as "R" or "python3" resolve only
// against the given directories.
class ScopedPath {
public:
    // The old value is copied before setenv, since changing the environment may invalidate the
    // pointer getenv returned. An unset PATH is saved as an empty string and comes back set but
    // empty.
    explicit ScopedPath(const std::string& value) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        setenv("PATH", value.c_str(), 1);
    }
    ~ScopedPath() { setenv("PATH", old_.c_str(), 1); }

private:
    std::string old_;
};

}  // namespace

TEST(RuntimeProbes, RBinaries) {
    // With PATH limited to /usr/bin:/bin, the bare name "R" must resolve to /usr/bin/R.
    ScopedPath path("/usr/bin:/bin");
    fs::path d = make_temp_dir();
    auto real = probe_r_binary("/usr/bin/R");
    ASSERT_TRUE(real);
    EXPECT_EQ(real->version, "4.2.2");  // "R version 4.2.2 Patched (2022-11-10 r83330)"
    EXPECT_EQ(real->path, "/usr/bin/R");
    // A bare name is reported under the path it resolved to on PATH, not under the name given.
    auto by_name = probe_r_binary("R");
    ASSERT_TRUE(by_name);
    EXPECT_EQ(by_name->path, "/usr/bin/R");
    EXPECT_EQ(probe_r_binary("/bin/R")->path, "/bin/R");  // links are not resolved

    EXPECT_EQ(probe_r_binary(fake_r(d / "other" / "R", "9.9.1"))->version, "9.9.1");
    EXPECT_EQ(probe_r_binary(fake_r(d / "short" / "R", "4.4"))->version, "4.4");
    // The banner is found even when it is written only to standard error.
    auto on_stderr = probe_r_binary(script(d / "stderr" / "R", "echo 'R version 4.3.1 (x)' >&2"));
    ASSERT_TRUE(on_stderr);
    EXPECT_EQ(on_stderr->version, "4.3.1");
    // The following are all rejected: an empty name, an unknown name, a missing file, a directory,
    // a correct banner followed by exit status 3, output where neither line holds a valid R
    // banner, and a Python fake.
    for (const std::string& bad : {std::string(""), std::string("no-such-program-xyz"), (d / "missing").string(),
                                   d.string(), script(d / "fail" / "R", "echo 'R version 4.1.0'; exit 3"),
                                   script(d / "garbage" / "R", "echo 'Rscript version 4.1.0 nope'; echo R version x"),
                                   fake_python(d / "py" / "python3", "3.11.2")}) {
        EXPECT_FALSE(probe_r_binary(bad)) << bad;
    }
}

TEST(RuntimeProbes, PythonBinariesAndVenv) {
    ScopedPath path("/usr/bin:/bin");
    fs::path d = make_temp_dir();
    auto real = probe_python_binary("/usr/bin/python3");
    ASSERT_TRUE(real);
    // Only the minor version is compared, so any 3.11 patch release on the host passes.
    EXPECT_EQ(python_minor(real->version), "3.11");
    EXPECT_EQ(real->binary, "/usr/bin/python3.11");  // the resolved executable
    EXPECT_EQ(probe_python_binary("python3")->binary, "/usr/bin/python3.11");
    // The real interpreter must pass the venv check, which the fakes model through the exit code
    // of their -m branch.
    EXPECT_TRUE(python_venv_available("/usr/bin/python3"));

    // A binary line that does not exist falls back to the command's first word.
    std::string fake = fake_python(d / "python3.12", "3.12.3");
    // Here the command's first word is the script's own path, d/python3.12, because its binary
    // line /nonexistent/python does not exist.
    auto f = probe_python_binary(fake);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->version, "3.12.3");
    EXPECT_EQ(f->binary, fake);
    // When the printed binary exists, it is reported as printed, even though it is a different
    // interpreter from the one that ran.
    std::string existing = fake_python(d / "b" / "python3.12", "3.12.4", 0, "/usr/bin/python3.11");
    EXPECT_EQ(probe_python_binary(existing)->binary, "/usr/bin/python3.11");
    // Extra arguments after the program, such as -I, do not change the reported binary.
    EXPECT_EQ(probe_python_command({"/usr/bin/python3", "-I"})->binary, "/usr/bin/python3.11");

    // Also rejected: an empty name, a name absent from PATH, a missing file, and a script that
    // prints a valid version but exits with status 1.
    for (const std::string& bad : {std::string(""), std::string("python3.99"), (d / "nothing").string(),
                                   fake_python(d / "notpython", "3.12.3"),  // the name must start with python
                                   fake_python(d / "v" / "python3", "3.12"),  // two numbers only
                                   script(d / "e" / "python3", "echo 3.12.3; exit 1")}) {
        EXPECT_FALSE(probe_python_binary(bad)) << bad;
    }
    // An empty argument vector names no program, so it yields no result.
    EXPECT_FALSE(probe_python_command({}));
    EXPECT_FALSE(python_venv_available(""));
    // Exit status 1 from "-m" counts as venv being unavailable.
    EXPECT_FALSE(python_venv_available(fake_python(d / "novenv" / "python3", "3.12.3", 1)));
    EXPECT_FALSE(python_venv_available((d / "missing").string()));

    // python_minor keeps at most the first two dot-separated parts, so 3.12.3 becomes 3.12, while
    // "3.12" and "3" come back unchanged.
    EXPECT_EQ(python_minor("3.12.3"), "3.12");
    EXPECT_EQ(python_minor("3.12"), "3.12");
    EXPECT_EQ(python_minor("3"), "3");
}

TEST(RuntimeProbes, HangingBinariesAreCutOff) {
    fs::path d = make_temp_dir();
    // exec replaces the shell with sleep, so the process the probe starts is the sleeping one.
    std::string r = script(d / "r" / "R", "exec sleep 60");
    std::string py = script(d / "py" / "python3", "exec sleep 60");
    auto started = std::chrono::steady_clock::now();
    // Both probes run at the same time on separate threads, so the wall-clock check covers both
    // timeouts without waiting for one after the other.
    auto a = std::async(std::launch::async, [&] { return probe_r_binary(r).has_value(); });
    auto b = std::async(std::launch::async, [&] { return probe_python_binary(py).has_value(); });
    EXPECT_FALSE(a.get());
    EXPECT_FALSE(b.get());
    // Both limits are 8 seconds; well under the child's 60 shows it was killed.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(40));
}

TEST(RuntimeDetection, OrderAndDuplicates) {
    fs::path d = make_temp_dir();
    // PATH holds only d/path, so neither the system R nor the system Python can appear in the
    // detection results below.
    ScopedPath path((d / "path").string());
    fake_r(d / "path" / "R", "4.4.1");
    fake_r(d / "a" / "R", "4.3.0");
    fake_r(d / "b" / "R", "4.3.0");
    fake_r(d / "bundled" / "R-4.1.0" / "bin" / "R", "4.1.0");
    fake_r(d / "bundled" / "R-4.3.2" / "bin" / "R", "4.3.2");
    fs::create_directories(d / "bundled" / "other");
    // The root is padded with spaces, and the bundled entries found below show that the value is
    // trimmed. The directory "other" holds no R.
    setenv("OVELT_BUNDLED_R_ROOT", ("  " + (d / "bundled").string() + " ").c_str(), 1);

    // An existing root yields nine candidate paths whether or not each one exists; for example,
    // bin/R.exe under the root is never created. R-4.3.2 is listed ahead of R-4.1.0. An empty or
    // missing root yields none.
    auto cands = detail::r_candidates_from_root((d / "bundled").string());
    ASSERT_EQ(cands.size(), 9u);
    EXPECT_EQ(cands[0], (d / "bundled" / "bin" / "R.exe").string());
    EXPECT_EQ(cands[5], (d / "bundled" / "R-4.3.2" / "bin" / "R").string());
    EXPECT_EQ(cands[8], (d / "bundled" / "R-4.1.0" / "bin" / "R").string());
    EXPECT_TRUE(detail::r_candidates_from_root("").empty());
    EXPECT_TRUE(detail::r_candidates_from_root((d / "none").string()).empty());

    // Results come in this order: the bundled builds in candidate order, then the R found on PATH,
    // then the listed directories in turn. d/path is also in the list, but its R is not repeated.
    // a and b both hold 4.3.0, and both are kept because their paths differ.
    auto found = detail::detect_r_runtimes_in({(d / "a").string(), (d / "path").string(), (d / "b").string()});
    // Unset straight after detection so the bundled root does not reach later tests in the same
    // process.
    unsetenv("OVELT_BUNDLED_R_ROOT");
    std::vector<std::tuple<std::string, std::string, std::string>> got;
    for (const auto& e : found) got.emplace_back(e.version, e.path, e.source);
    std::vector<std::tuple<std::string, std::string, std::string>> want = {
        {"4.3.2", (d / "bundled" / "R-4.3.2" / "bin" / "R").string(), "bundled"},
        {"4.1.0", (d / "bundled" / "R-4.1.0" / "bin" / "R").string(), "bundled"},
        {"4.4.1", (d / "path" / "R").string(), "system"},
        {"4.3.0", (d / "a" / "R").string(), "system"},
        {"4.3.0", (d / "b" / "R").string(), "system"},
    };
    EXPECT_EQ(got, want);

    // Python: search path first, then the prefixes; one entry per real binary.
    fake_python(d / "path" / "python3.13", "3.13.1", 0, (d / "path" / "python3.13").string());
    fake_python(d / "a" / "python3", "3.12.3", 0, (d / "a" / "python3").string());
    fake_python(d / "a" / "python", "3.12.3", 0, (d / "a" / "python3").string());  // same interpreter
    fake_python(d / "b" / "python3.11", "3.11.9", 0, (d / "b" / "python3.11").string());
    // d/a/python reports d/a/python3 as its binary, so directory a contributes only one 3.12.3
    // entry. d/path is searched only through PATH.
    auto py = detail::detect_python_runtimes_in({(d / "a").string(), (d / "b").string()});
    std::vector<std::pair<std::string, std::string>> pgot;
    for (const auto& e : py) pgot.emplace_back(e.version, e.binary);
    std::vector<std::pair<std::string, std::string>> pwant = {
        {"3.13.1", (d / "path" / "python3.13").string()},
        {"3.12.3", (d / "a" / "python3").string()},
        {"3.11.9", (d / "b" / "python3.11").string()},
    };
    EXPECT_EQ(pgot, pwant);
}

TEST(RuntimeCatalog, Slugs) {
    // Names are lowercased and their letters decomposed to ASCII. Each run of other characters
    // becomes one hyphen, trimmed from both ends, and a name left empty becomes python-env. Slugs
    // are capped at 48 characters: 47 a's plus a hyphen cut at 48 ends in that hyphen, which is
    // trimmed, leaving 47 a's.
    const std::map<std::string, std::string> cases = {
        {"Python 3.12 base", "python-3-12-base"},
        {"Python 3.12.3 base", "python-3-12-3-base"},
        {"  --Ñandú  Über--  ", "nandu-uber"},
        {"ﬁ Ⅻ", "fi-xii"},  // compatibility forms decompose to ASCII
        {"日本語", "python-env"},
        {"", "python-env"},
        {"---", "python-env"},
        {std::string(47, 'a') + "-" + std::string(12, 'b'), std::string(47, 'a')},
        {std::string(60, 'x'), std::string(48, 'x')},
    };
    for (const auto& [name, slug] : cases) EXPECT_EQ(slugify_environment_name(name), slug) << name;
}

namespace {

// Parameterised by backend name. Each instance gets its own database from bwtest::TestDb and is
// skipped when TestDb reports a skip reason.
class SeedTest : public ::testing::TestWithParam<std::string> {
protected:
    fs::path dir;
    // Held by pointer because ScopedPath changes PATH when constructed, which has to happen inside
    // SetUp and be undone in TearDown.
    std::unique_ptr<ScopedPath> path;

    std::unique_ptr<bwtest::TestDb> tdb;  // a database (schema) of this test's own

    void SetUp() override {
        tdb = std::make_unique<bwtest::TestDb>(GetParam());
        if (!tdb->skip_reason.empty()) GTEST_SKIP() << tdb->skip_reason;
        dir = tdb->dir();
        path = std::make_unique<ScopedPath>("/usr/bin:/bin");
        // A copy of the settings is pointed into this test's directory and installed before the
        // pool reset and init_db, so initialisation and every seeder use these roots.
        Settings s = settings();
        s.r_root = (dir / "R").string();
        s.python_runtime_root = (dir / "pyrt").string();
        s.python_env_root = (dir / "envs").string();
        s.desktop_mode = false;
        set_settings_for_test(s);
        db::reset_pool();
        register_catalog_seed_hooks();
        db::init_db();
        // python_environments is cleared before python_versions because its rows refer to version
        // ids. Emptying the tables lets each test run the seeders itself from nothing.
        db::with_db([](db::DatabaseConnection& c) {
            c.execute("DELETE FROM python_environments");
            c.execute("DELETE FROM python_versions");
            c.execute("DELETE FROM r_versions");
            c.execute("DELETE FROM allowed_packages");
        });
    }
    void TearDown() override {
        // PATH is restored before the database object is destroyed, the reverse of SetUp's order.
        path.reset();
        tdb.reset();
    }
    // Only the flag changes. The copied settings keep the roots that SetUp installed.
    void set_desktop(bool on) {
        Settings s = settings();
        s.desktop_mode = on;
        set_settings_for_test(s);
    }
    db::Result query(const std::string& sql, const db::Params& p = {}) {
        return db::with_db([&](db::DatabaseConnection& c) { return c.execute(sql, p); });
    }
    // Runs a seeder on a pooled connection and returns its int result, which these tests read as
    // the number of rows added or changed.
    template <class F>
    int seed(F fn) {
        return db::with_db([&](db::DatabaseConnection& c) { return fn(c); });
    }
    // A missing version records a failure instead of aborting and returns an empty Row, so the
    // remaining checks in the test still run.
    db::Row python_row(const std::string& version) {
        auto r = query("SELECT * FROM python_versions WHERE version = ?", {version});
        EXPECT_FALSE(r.empty()) << version;
        return r.empty() ? db::Row{} : r.rows.front();
    }
};

// The name generator uses the backend name, so each test appears as Db/SeedTest.<name>/sqlite and
// /postgres.
INSTANTIATE_TEST_SUITE_P(Db, SeedTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace

TEST_P(SeedTest, ServerSeedingOfRAndPackages) {
    EXPECT_EQ(seed(seed_r_catalog), 32);
    auto rows = query("SELECT * FROM r_versions ORDER BY id");
    ASSERT_EQ(rows.rows.size(), 32u);
    for (const auto& r : rows.rows) {
        EXPECT_EQ(r.s("source"), "catalog");
        EXPECT_EQ(r.i("installed"), 0);
        EXPECT_EQ(r.i("enabled"), 0);
        EXPECT_EQ(r.s("binary_path"), (dir / "R" / r.s("version") / "bin" / "R").string());
    }
    EXPECT_EQ(rows.rows.front().s("version"), "3.6.0");
    EXPECT_EQ(rows.rows.back().s("version"), "4.6.1");
    // A second seed adds nothing and leaves an edited binary_path as it is. Existing rows are
    // matched by version, not overwritten.
    query("UPDATE r_versions SET binary_path = '/custom/R' WHERE version = '4.4.1'");
    EXPECT_EQ(seed(seed_r_catalog), 0);
    EXPECT_EQ(query("SELECT binary_path FROM r_versions WHERE version = '4.4.1'").rows[0].s("binary_path"), "/custom/R");

    EXPECT_EQ(seed(seed_packages), 7);
    // An administrator's disable survives reseeding: of the 7 packages, 6 stay enabled after stats
    // is switched off.
    query("UPDATE allowed_packages SET enabled = 0 WHERE package = 'stats'");
    EXPECT_EQ(seed(seed_packages), 0);
    EXPECT_EQ(query("SELECT enabled FROM allowed_packages WHERE package = 'stats'").rows[0].i("enabled"), 0);
    EXPECT_EQ(query("SELECT COUNT(*) AS n FROM allowed_packages WHERE enabled = 1").rows[0].i("n"), 6);
}

TEST_P(SeedTest, ServerSeedingOfPythonAndItsDefaultEnvironment) {
    // 3.12 is a managed runtime (a fake that reports 3.12.3); 3.13 is absent.
    fake_python(dir / "pyrt" / "3.12" / "bin" / "python3.12", "3.12.3");
    seed(seed_python_catalog);
    seed(seed_python_environments);
    struct Want {
        std::string version, source;
        int installed, enabled;
    };
    // 3.11 counts as installed through /usr/bin/python3.11, and 3.12 through the managed fake
    // under pyrt. 3.13 has neither, so it stays uninstalled and disabled while still naming
    // /usr/bin/python3.13. The host's 3.11.2 is added as its own detected row.
    for (const auto& w : std::vector<Want>{{"3.11", "catalog", 1, 1},
                                           {"3.12", "catalog", 1, 1},
                                           {"3.13", "catalog", 0, 0},
                                           {"3.11.2", "detected", 1, 1}}) {
        auto row = python_row(w.version);
        EXPECT_EQ(row.s("source"), w.source) << w.version;
        EXPECT_EQ(row.i("installed"), w.installed) << w.version;
        EXPECT_EQ(row.i("enabled"), w.enabled) << w.version;
    }
    EXPECT_EQ(python_row("3.11").s("binary_path"), "/usr/bin/python3.11");
    EXPECT_EQ(python_row("3.12").s("binary_path"), (dir / "pyrt" / "3.12" / "bin" / "python3.12").string());
    EXPECT_EQ(python_row("3.13").s("binary_path"), "/usr/bin/python3.13");

    // "detected" outranks "catalog".
    auto envs = query("SELECT * FROM python_environments");
    // Only one base environment is made, for 3.11.2 rather than 3.11. Its slug comes from
    // slugify_environment_name, and its path is python_env_root joined with that slug.
    ASSERT_EQ(envs.rows.size(), 1u);
    EXPECT_EQ(envs.rows[0].s("name"), "Python 3.11.2 base");
    EXPECT_EQ(envs.rows[0].s("slug"), "python-3-11-2-base");
    EXPECT_EQ(envs.rows[0].s("path"), (dir / "envs" / "python-3-11-2-base").string());
    EXPECT_EQ(envs.rows[0].i("python_version_id"), python_row("3.11.2").i("id"));
    // Running the environment seeder again creates no duplicate.
    EXPECT_EQ(seed(seed_python_environments), 0);

    // An administrator's disabled runtime stays disabled across restarts.
    query("UPDATE python_versions SET enabled = 0 WHERE version = '3.11'");
    seed(seed_python_catalog);
    EXPECT_EQ(python_row("3.11").i("enabled"), 0);
    EXPECT_EQ(python_row("3.11").i("installed"), 1);
}

TEST_P(SeedTest, RepairDisablesBrokenRuntimesAndTheirEnvironments) {
    fs::path fake = dir / "elsewhere" / "python3.12";
    fake_python(fake, "3.12.3");
    // A fixed timestamp lets updated_at be compared exactly.
    int64_t now = 1000;
    int64_t good = query("INSERT INTO python_versions (version, binary_path, installed, enabled, source, created_at, "
                         "updated_at) VALUES ('3.12.3', ?, 1, 1, 'detected', 1, 1) RETURNING id",
                         {fake.string()})
                       .rows[0]
                       .i("id");
    int64_t gone = query("INSERT INTO python_versions (version, binary_path, installed, enabled, source, created_at, "
                         "updated_at) VALUES ('3.10.1', '/nope/python3.10', 1, 0, 'manual', 1, 1) RETURNING id")
                       .rows[0]
                       .i("id");
    query("INSERT INTO python_environments (name, slug, python_version_id, path, active, created_at, updated_at) "
          "VALUES ('e1', 'e1', ?, '/x', 1, 1, 1)",
          {good});
    // One row changes. gone's binary does not exist, so it is marked uninstalled. good still
    // reports 3.12, matching its recorded minor, so it is left alone.
    EXPECT_EQ(seed([&](db::DatabaseConnection& c) { return repair_detected_python_runtimes(c, now); }), 1);
    EXPECT_EQ(query("SELECT installed FROM python_versions WHERE id = ?", {gone}).rows[0].i("installed"), 0);
    EXPECT_EQ(query("SELECT enabled FROM python_versions WHERE id = ?", {good}).rows[0].i("enabled"), 1);

    // The binary now reports another minor version.
    fake_python(fake, "3.13.0");
    // good now reports 3.13.0, whose minor differs from the recorded 3.12.3. Its row is marked
    // uninstalled and disabled with updated_at set to now, and its environment e1 is deactivated.
    EXPECT_EQ(seed([&](db::DatabaseConnection& c) { return repair_detected_python_runtimes(c, now); }), 1);
    auto row = query("SELECT * FROM python_versions WHERE id = ?", {good}).rows[0];
    EXPECT_EQ(row.i("installed"), 0);
    EXPECT_EQ(row.i("enabled"), 0);
    EXPECT_EQ(row.i("updated_at"), now);
    EXPECT_EQ(query("SELECT active FROM python_environments WHERE slug = 'e1'").rows[0].i("active"), 0);
}

TEST_P(SeedTest, DesktopSeedingMergesAndDetectsSystemRuntimes) {
    // Left by an earlier server-style run.
    int64_t old = query("INSERT INTO python_versions (version, binary_path, installed, enabled, source, created_at, "
                        "updated_at) VALUES ('3.11.2', '/usr/bin/python3.11', 1, 1, 'detected', 1, 1) RETURNING id")
                      .rows[0]
                      .i("id");
    query("INSERT INTO python_environments (name, slug, python_version_id, path, active, created_at, updated_at) "
          "VALUES ('Python 3.11.2 base', 'python-3-11-2-base', ?, '/x', 1, 1, 1)",
          {old});
    query("INSERT INTO python_environments (name, slug, python_version_id, path, active, created_at, updated_at) "
          "VALUES ('Mi entorno', 'mi-entorno', ?, '/y', 1, 1, 1)",
          {old});
    // In desktop mode the detected 3.11.2 row is merged into a system 3.11 row, and both
    // environments move onto it. The base environment is renamed to the new version while the
    // user-named one keeps its name.
    set_desktop(true);
    seed(seed_python_catalog);
    EXPECT_TRUE(query("SELECT id FROM python_versions WHERE version = '3.11.2'").empty());
    auto row = python_row("3.11");
    EXPECT_EQ(row.s("source"), "system");
    EXPECT_EQ(row.i("enabled"), 1);
    EXPECT_EQ(row.s("binary_path"), "/usr/bin/python3.11");
    EXPECT_TRUE(query("SELECT id FROM python_versions WHERE version = '3.12'").empty());  // no catalogue rows
    auto envs = query("SELECT name, python_version_id FROM python_environments ORDER BY slug");
    ASSERT_EQ(envs.rows.size(), 2u);
    EXPECT_EQ(envs.rows[0].s("name"), "Mi entorno");
    EXPECT_EQ(envs.rows[1].s("name"), "Python 3.11 base");
    for (const auto& e : envs.rows) EXPECT_EQ(e.i("python_version_id"), row.i("id"));

    // R: /usr/bin/R and /bin/R are two paths of one version; the later one stays.
    seed(seed_r_catalog);
    auto r = query("SELECT * FROM r_versions WHERE version = '4.2.2'").rows.at(0);
    EXPECT_EQ(r.s("binary_path"), "/bin/R");
    EXPECT_EQ(r.s("source"), "system");
    EXPECT_EQ(r.i("installed"), 1);
    EXPECT_EQ(r.i("enabled"), 1);
    // The total is still the catalogue's 32, so the detected 4.2.2 updated its catalogue row
    // instead of adding another.
    EXPECT_EQ(query("SELECT COUNT(*) AS n FROM r_versions").rows[0].i("n"), 32);
}

TEST_P(SeedTest, CommandLineDetectionRecordsRuntimes) {
    seed(seed_r_catalog);
    // SetUp limits PATH to /usr/bin:/bin, so only the system R and Python are found. The catalogue
    // row for 4.2.2 is updated in place.
    detect_and_record_command_line_runtimes();
    auto r = query("SELECT * FROM r_versions WHERE version = '4.2.2'").rows.at(0);
    EXPECT_EQ(r.s("binary_path"), "/usr/bin/R");
    EXPECT_EQ(r.i("installed"), 1);
    EXPECT_EQ(r.i("enabled"), 1);
    EXPECT_EQ(r.s("source"), "catalog");  // an existing row keeps its source
    // python3.11 and python3 both report 3.11: the later look-up is kept.
    auto p = python_row("3.11");
    EXPECT_EQ(p.s("binary_path"), "/usr/bin/python3");
    EXPECT_EQ(p.s("source"), "detected");
    EXPECT_EQ(p.i("enabled"), 1);
    auto envs = query("SELECT name FROM python_environments");
    ASSERT_EQ(envs.rows.size(), 1u);
    EXPECT_EQ(envs.rows[0].s("name"), "Python 3.11 base");

    // A missing binary still leaves a 3.13 row, but one recorded as neither installed nor enabled.
    mark_installed_python("3.13", (dir / "missing" / "python3.13").string());
    EXPECT_EQ(python_row("3.13").i("installed"), 0);
    EXPECT_EQ(python_row("3.13").i("enabled"), 0);
}

TEST(RuntimeSeedHooks, InitDbSeedsAFreshDatabaseInOrder) {
    ScopedPath path("/usr/bin:/bin");
    fs::path d = make_temp_dir();
    // Fresh settings are used, with database_url emptied and db_path pointing into d, so init_db
    // starts from a new database file.
    Settings s = load_settings();
    s.data_dir = d.string();
    s.db_path = (d / "ovelt.sqlite3").string();
    s.database_url = "";
    s.r_root = (d / "R").string();
    s.python_runtime_root = (d / "pyrt").string();
    s.python_env_root = (d / "envs").string();
    s.desktop_mode = false;
    set_settings_for_test(s);
    db::reset_pool();
    // Registering the hooks before init_db makes initialisation itself seed. That gives 32
    // catalogue R rows, 4 Python version rows, one active base environment and 7 packages.
    register_catalog_seed_hooks();
    db::init_db();
    auto count = [](const char* sql) {
        return db::with_db([&](db::DatabaseConnection& c) { return c.execute(sql).rows[0].i("n"); });
    };
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM r_versions WHERE source = 'catalog'"), 32);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM python_versions"), 4);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM python_environments WHERE active = 1"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM allowed_packages"), 7);
    // The directory holds this test's database file and is removed once the counts are checked.
    fs::remove_all(d);
}
