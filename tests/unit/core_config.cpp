/*
 * Tests for loading settings from environment variables and a configuration file, and for log line
 * formatting and file rotation. EnvScope changes variables for one braced block and puts the old
 * values back when the block ends, so each block sees only its own changes. Some tests instead
 * install altered settings with set_settings_for_test so that env_value and the logger read them.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/app_logging.hpp"
#include "core/config.hpp"

using namespace bw;

namespace {

// Sets variables for one test and restores the environment afterwards.
class EnvScope {
public:
    // Records each variable's previous value, or nullopt when it was unset, before changing it; a
    // nullopt in the list unsets the variable for the scope.
    explicit EnvScope(std::initializer_list<std::pair<const std::string, std::optional<std::string>>> vars) {
        for (auto& [k, v] : vars) {
            const char* old = getenv(k.c_str());
            saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
            if (v) setenv(k.c_str(), v->c_str(), 1);
            else unsetenv(k.c_str());
        }
    }
    // Copying is deleted so the saved values are restored exactly once, by one destructor.
    EnvScope(const EnvScope&) = delete;
    // Variables that were unset before the scope are unset again, not left empty.
    ~EnvScope() {
        for (auto& [k, v] : saved_) {
            if (v) setenv(k.c_str(), v->c_str(), 1);
            else unsetenv(k.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace

// " Yes " turns desktop mode on, so that switch trims and ignores case. When both desktop
// variables are set, the first-listed one ("0") decides.
TEST(Settings, SwitchesAndParsingRules) {
    {
        EnvScope e({{"BRANTLE_DESKTOP_MODE", " Yes "}, {"OVELT_DESKTOP_MODE", std::nullopt}});
        EXPECT_TRUE(load_settings().desktop_mode);
    }
    {
        EnvScope e({{"BRANTLE_DESKTOP_MODE", "0"}, {"OVELT_DESKTOP_MODE", "1"}});
        EXPECT_FALSE(load_settings().desktop_mode);
    }
    {
        // "true" leaves cluster mode off and " 1" leaves secure cookies off, so these switches are
        // stricter than desktop mode.
        EnvScope e({{"OVELT_CLUSTER_MODE", "true"}, {"OVELT_SECURE_COOKIES", " 1"}});
        Settings s = load_settings();
        EXPECT_FALSE(s.cluster_mode);
        EXPECT_FALSE(s.secure_cookies);
    }
    {
        // Desktop mode overrides a request for real-user sessions and binds to loopback on port
        // 8765.
        EnvScope e({{"BRANTLE_DESKTOP_MODE", "1"}, {"OVELT_REAL_USER_SESSIONS", "1"}});
        Settings s = load_settings();
        EXPECT_FALSE(s.real_user_sessions);
        EXPECT_EQ(s.bind_host, "127.0.0.1");
        EXPECT_EQ(s.bind_port, 8765);
    }
}

TEST(Settings, MinimumsBlanksAndFallbacks) {
    EnvScope e({{"OVELT_LOG_MAX_BYTES", "1000"},
                {"OVELT_LOG_BACKUP_COUNT", "0"},
                {"OVELT_DIAG_RETENTION_DAYS", "0"},
                {"OVELT_SCHEDULER_TIMEZONE", "   "},
                {"OVELT_GPU_VISIBLE_DEVICES", "  "},
                {"BRANTLE_DESKTOP_USER", " "},
                {"OVELT_PYTHON_SESSION_IDLE_TTL_SECONDS", std::nullopt},
                {"OVELT_R_SESSION_IDLE_TTL_SECONDS", "600"},
                {"OVELT_APP_NAME", ""},
                {"OVELT_STORAGE_MODE", " NFS "},
                {"OVELT_R_SESSION_CONTAINER", " Bwrap\t"},
                {"OVELT_PYTHON_SESSION_CONTAINER", std::nullopt}});
    Settings s = load_settings();
    // "lower" values are trimmed too: a stray blank must not switch a guard off.
    EXPECT_EQ(s.storage_mode, "nfs");
    EXPECT_EQ(s.r_session_container, "bwrap");
    EXPECT_EQ(s.python_session_container, "bwrap");
    // Values below a minimum are raised: 1000 log bytes to 1048576, zero backups and zero
    // retention days to 1. Blank timezone, GPU list and desktop user fall back to "UTC", "all" and
    // "desktop".
    EXPECT_EQ(s.log_max_bytes, 1048576);
    EXPECT_EQ(s.log_backup_count, 1);
    EXPECT_EQ(s.diagnostics_retention_days, 1);
    EXPECT_EQ(s.scheduler_timezone, "UTC");
    EXPECT_EQ(s.gpu_visible_devices, "all");
    EXPECT_EQ(s.desktop_username, "desktop");
    EXPECT_EQ(s.r_session_idle_ttl_seconds, 600);
    EXPECT_EQ(s.python_session_idle_ttl_seconds, 600);
    EXPECT_EQ(s.app_name, "");  // set but empty counts as set
}

// The error message must name both the variable and its bad value.
TEST(Settings, NonIntegerStopsWithVariableName) {
    EnvScope e({{"OVELT_BIND_PORT", "80a"}});
    try {
        load_settings();
        FAIL() << "expected SettingsError";
    } catch (const SettingsError& err) {
        EXPECT_NE(std::string(err.what()).find("OVELT_BIND_PORT"), std::string::npos);
        EXPECT_NE(std::string(err.what()).find("80a"), std::string::npos);
    }
}

// In desktop mode with no data directory, the database goes under $HOME/.local/share.
TEST(Settings, DesktopDatabasePathUnderHome) {
    EnvScope e({{"BRANTLE_DESKTOP_MODE", "1"}, {"OVELT_DATA_DIR", std::nullopt}, {"HOME", "/home/ana"}});
    EXPECT_EQ(load_settings().db_path, "/home/ana/.local/share/brantle-desktop/data/ovelt.sqlite3");
}

// Commas and semicolons both separate nodes and a backslash does not protect a comma. Blanks are
// trimmed, empty items are dropped, and a repeated name keeps only its first place.
TEST(Settings, ClusterNodeLists) {
    EXPECT_EQ(parse_cluster_nodes("a; b\\,c, a\\"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(parse_cluster_nodes(""), std::vector<std::string>{});
    EXPECT_EQ(parse_cluster_nodes(" x ,,x;y"), (std::vector<std::string>{"x", "y"}));
}

// Quotes and backslashes group or escape characters; an unterminated quote of either kind gives
// nullopt, while empty input gives an empty list.
TEST(Settings, ShellSplitting) {
    struct Case {
        std::string in;
        std::optional<std::vector<std::string>> out;
    };
    std::vector<Case> cases = {
        {"a b", std::vector<std::string>{"a", "b"}},
        {"\"alpha,beta\"", std::vector<std::string>{"alpha,beta"}},
        {"'x y' z", std::vector<std::string>{"x y", "z"}},
        {"a\\ b", std::vector<std::string>{"a b"}},
        {"\"a\\\"b\"", std::vector<std::string>{"a\"b"}},
        {"", std::vector<std::string>{}},
        {"'open", std::nullopt},
        {"\"open", std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(shell_split(c.in), c.out) << c.in;
}

// The file checks several rules at once. The line with a leading blank is not used, the first
// remaining line for a name beats later ones, and quotes are stripped. An unterminated single
// quote still yields "half", an empty value returns "" instead of the default, and a trailing " #
// note" is dropped.
TEST(Settings, ConfigurationFileLookup) {
    char dir[] = "/tmp/bwcfgXXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string path = std::string(dir) + "/conf";
    {
        std::ofstream f(path);
        f << " OVELT_CLUSTER_NODES=skip\nOVELT_CLUSTER_NODES=\"alpha,beta\"\nOVELT_CLUSTER_NODES=later\n"
          << "OVELT_POSTGRES_PROFILE='half\nOVELT_DB_PROXY_PORT=\nOVELT_PATRONI_REST_PORT=8009 # note\n";
    }
    Settings s = load_settings();
    s.env_file = path;
    set_settings_for_test(s);
    EXPECT_EQ(env_value("OVELT_CLUSTER_NODES", "x"), "alpha,beta");
    EXPECT_EQ(env_value("OVELT_POSTGRES_PROFILE", "x"), "half");
    EXPECT_EQ(env_value("OVELT_DB_PROXY_PORT", "15432"), "");
    EXPECT_EQ(env_value("OVELT_PATRONI_REST_PORT", "8008"), "8009");
    EXPECT_EQ(env_value("OVELT_MISSING", "dflt"), "dflt");
    // When the configured file does not exist, env_value falls back to the default.
    s.env_file = std::string(dir) + "/absent";
    set_settings_for_test(s);
    EXPECT_EQ(env_value("OVELT_CLUSTER_NODES", "dflt"), "dflt");
}

// quote wraps in single quotes and escapes quotes, backslashes, newlines and control bytes as
// \xNN. kv prints doubles with two decimals. parse_level accepts "warn", maps unknown names to
// info and ignores case.
TEST(Logging, QuotedFormAndEvents) {
    EXPECT_EQ(log::quote("alice"), "'alice'");
    EXPECT_EQ(log::quote("o'neil\\x\n"), "'o\\'neil\\\\x\\n'");
    EXPECT_EQ(log::quote(std::string("a\x01", 2)), "'a\\x01'");
    EXPECT_EQ(log::ev("login_success").kv("provider", "local").q("username", "alice").str(),
              "event=login_success provider=local username='alice'");
    EXPECT_EQ(log::ev("x").kv("elapsed_ms", 1.23456).str(), "event=x elapsed_ms=1.23");
    EXPECT_EQ(log::parse_level("warn"), log::Level::warning);
    EXPECT_EQ(log::parse_level("trace"), log::Level::info);
    EXPECT_EQ(log::parse_level("FATAL"), log::Level::critical);
}

TEST(Logging, RotationKeepsBackupCount) {
    char dir[] = "/tmp/bwlogXXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    Settings s = load_settings();
    s.log_file = std::string(dir) + "/app.log";
    s.log_max_bytes = 4096;  // below the minimum on purpose: rotation is what is tested
    s.log_backup_count = 2;
    s.log_level = "INFO";
    set_settings_for_test(s);
    // The logger is reset before configure so it picks up these settings. The reset after writing
    // ends it before the files are measured.
    log::reset_for_test();
    log::configure();
    std::string big(1000, 'x');
    for (int i = 0; i < 40; ++i) log::info(log::ev("filler").kv("data", big));
    log::reset_for_test();
    // Returns -1 when the file cannot be opened, which is how the missing third backup is
    // detected.
    auto size = [](const std::string& p) {
        std::ifstream f(p, std::ios::binary | std::ios::ate);
        return f ? static_cast<long>(f.tellg()) : -1L;
    };
    std::string base = s.log_file;
    EXPECT_GT(size(base + ".1"), 0);
    EXPECT_GT(size(base + ".2"), 0);
    // With a backup count of 2, 40 lines of about 1000 bytes rotate into .1 and .2 only, and no
    // file grows past the 4096-byte limit.
    EXPECT_EQ(size(base + ".3"), -1);
    EXPECT_LE(size(base), 4096);
    EXPECT_LE(size(base + ".1"), 4096);
}
