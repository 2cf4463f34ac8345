/*
 * Builds the process-wide Settings from environment variables, with defaults that depend on the
 * desktop and cluster flags read first, and holds one shared instance behind a mutex. Small
 * parsers turn raw text into values, and each has its own rules for blanks, empties and bad input:
 * strict integers, plain numbers, "1"-only switches, word flags, comma lists and shell-quoted
 * words. The cluster node list lives outside the Settings object as a const vector that is swapped
 * whole, so readers keep a stable snapshot while it is replaced. env_value reads single keys from
 * the configuration file named by the current settings.
 */
#include "core/config.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace bw {

namespace {

// Owns the instance that settings() returns; a rebuild or test replacement destroys the previous
// object, together with any reference handed out for it.
std::unique_ptr<Settings> g_settings;
std::mutex g_settings_mutex;
// Replaced as a whole; readers copy the pointer under the mutex.
std::shared_ptr<const std::vector<std::string>> g_cluster_nodes =
    std::make_shared<const std::vector<std::string>>();
// Guards only the copy or swap of g_cluster_nodes; the vector itself is const, so a caller holding
// an older snapshot keeps reading it unchanged after a swap.
std::mutex g_nodes_mutex;

// A set but empty HOME falls through to the password entry of the real user id, and "/" is used
// when that entry or its directory is missing.
std::string home_dir() {
    if (auto h = getenv_opt("HOME"); h && !h->empty()) return *h;
    if (struct passwd* pw = getpwuid(getuid())) return pw->pw_dir ? pw->pw_dir : "/";
    return "/";
}

std::string hostname() {
    char buf[256] = {0};
    // Passing one byte less than the buffer keeps the zeroed last byte as a terminator, even if a
    // truncated name comes back unterminated.
    if (gethostname(buf, sizeof buf - 1) == 0) return buf;
    return "localhost";
}

// Environment reader that records which variable a value came from, so an
// int error names it.
struct Env {
    std::optional<std::string> get(const char* name) const { return getenv_opt(name); }
    // First variable if set (even empty), else the fallback if set.
    std::optional<std::string> get2(const char* a, const char* b) const {
        // A first variable that is set but empty still wins; the fallback is read only when the
        // first is unset.
        if (auto v = getenv_opt(a)) return v;
        return getenv_opt(b);
    }
};

// Trims blanks and skips one leading '+', then requires from_chars to consume the rest. For
// example " 42 " gives 42, "+7" gives 7, and "-3" gives -3, while "4k", "" or a value outside
// int64 range throws SettingsError. The message names the variable that was actually read and
// quotes the untrimmed text.
int64_t parse_int_strict(const char* name, const std::string& raw) {
    // Integer rule: decimal integer; surrounding blanks and a sign are accepted.
    std::string t = trim(raw);
    int64_t out = 0;
    const char* b = t.data();
    const char* e = t.data() + t.size();
    if (!t.empty() && t[0] == '+') ++b;
    auto r = std::from_chars(b, e, out);
    if (t.empty() || r.ec != std::errc() || r.ptr != e) {
        throw SettingsError(std::string("Valor entero no valido para ") + name + ": '" + raw + "'");
    }
    return out;
}

// The fallback variable is read only when the primary one is unset, and the minimum clamps the
// default as well as a parsed value. For example OVELT_LOG_MAX_BYTES=500 with a minimum of 1048576
// gives 1048576, and an unset variable gives max(def, min).
int64_t int_setting(const char* name, int64_t def, std::optional<int64_t> min = std::nullopt,
                    const char* fallback = nullptr) {
    std::optional<std::string> v = getenv_opt(name);
    const char* used = name;
    if (!v && fallback) {
        v = getenv_opt(fallback);
        used = fallback;
    }
    if (!v) return min ? std::max(def, *min) : def;
    int64_t n = parse_int_strict(used, *v);
    if (min && n < *min) n = *min;
    return n;
}

// strtod must consume the whole trimmed text, so "92.5" and "1e2" are accepted, while "92%" or a
// blank value throws SettingsError. No range is applied.
double number_setting(const char* name, double def) {
    auto v = getenv_opt(name);
    if (!v) return def;
    std::string t = trim(*v);
    char* end = nullptr;
    double d = std::strtod(t.c_str(), &end);
    if (t.empty() || end != t.c_str() + t.size()) {
        throw SettingsError(std::string("Valor numerico no valido para ") + name + ": '" + *v + "'");
    }
    return d;
}

// Only the exact text "1" is true. Any other set value, including "true", "yes" or " 1", gives
// false, and only an unset variable gives def.
bool one(const char* name, bool def) {
    auto v = getenv_opt(name);
    if (!v) return def;
    return *v == "1";
}

// A variable that is set but empty returns the empty string rather than def; several callers trim
// and then replace an empty result themselves.
std::string text(const char* name, const std::string& def) {
    auto v = getenv_opt(name);
    return v ? *v : def;
}

}  // namespace

std::optional<std::string> getenv_opt(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// The unsigned char casts keep isspace away from negative char values, which it does not accept.
std::string trim(std::string_view v) {
    size_t b = 0, e = v.size();
    while (b < e && std::isspace(static_cast<unsigned char>(v[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(v[e - 1]))) --e;
    return std::string(v.substr(b, e - b));
}

std::string lower(std::string_view v) {
    std::string s(v);
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string upper(std::string_view v) {
    std::string s(v);
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// More lenient than one(): case-insensitive, trimmed, and "1", "on", "si", "yes" or "true" count
// as set; anything else, including empty, is false.
bool parse_flag(std::string_view v) {
    std::string t = lower(trim(v));
    return t == "1" || t == "on" || t == "si" || t == "yes" || t == "true";
}

// The first pass turns "\," and ';' into plain commas, so both act as separators. The second pass
// splits, trims, drops trailing backslashes, skips empties and keeps only the first copy of each
// entry. For example "a; b,\,a,c\" gives a, b, c.
std::vector<std::string> parse_cluster_nodes(std::string_view text_in) {
    std::string s;
    s.reserve(text_in.size());
    for (size_t i = 0; i < text_in.size(); ++i) {
        if (text_in[i] == '\\' && i + 1 < text_in.size() && text_in[i + 1] == ',') {
            s += ',';
            ++i;
        } else if (text_in[i] == ';') {
            s += ',';
        } else {
            s += text_in[i];
        }
    }
    std::vector<std::string> out;
    size_t start = 0;
    // The <= bound also processes the text after the last comma; start then passes the end and the
    // loop stops. Empty input yields one empty piece, which is dropped.
    while (start <= s.size()) {
        size_t comma = s.find(',', start);
        if (comma == std::string::npos) comma = s.size();
        std::string piece = trim(std::string_view(s).substr(start, comma - start));
        while (!piece.empty() && piece.back() == '\\') piece.pop_back();
        // Trimmed again because removing a trailing backslash can expose blanks, as in "x \".
        piece = trim(piece);
        if (!piece.empty() && std::find(out.begin(), out.end(), piece) == out.end()) out.push_back(piece);
        start = comma + 1;
    }
    return out;
}

std::optional<std::vector<std::string>> shell_split(std::string_view s) {
    std::vector<std::string> words;
    std::string cur;
    bool in_word = false;
    size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (in_word) {
                words.push_back(cur);
                cur.clear();
                in_word = false;
            }
            ++i;
        } else if (c == '\'') {
            // An unclosed single quote makes the whole input unparsable. '' still marks a word, so
            // "''" yields one empty word.
            size_t end = s.find('\'', i + 1);
            if (end == std::string_view::npos) return std::nullopt;
            cur.append(s.substr(i + 1, end - i - 1));
            in_word = true;
            i = end + 1;
        } else if (c == '"') {
            ++i;
            bool closed = false;
            while (i < s.size()) {
                char d = s[i];
                if (d == '"') {
                    closed = true;
                    ++i;
                    break;
                }
                // Backslash-newline inside double quotes is a line continuation and adds nothing;
                // other backslashes stay literal, so "a\b" keeps both characters.
                if (d == '\\' && i + 1 < s.size() &&
                    (s[i + 1] == '"' || s[i + 1] == '\\' || s[i + 1] == '$' || s[i + 1] == '`' ||
                     s[i + 1] == '\n')) {
                    if (s[i + 1] != '\n') cur += s[i + 1];
                    i += 2;
                    continue;
                }
                cur += d;
                ++i;
            }
            if (!closed) return std::nullopt;
            in_word = true;
        } else if (c == '\\') {
            // Outside quotes, a backslash before a newline also just joins the lines.
            if (i + 1 >= s.size()) return std::nullopt;  // escape at end of input
            if (s[i + 1] != '\n') cur += s[i + 1];
            in_word = true;
            i += 2;
        } else if (c == '#' && !in_word) {
            // Reached only at the start of a word; a#b keeps the # as an ordinary character.
            break;  // comment
        } else {
            cur += c;
            in_word = true;
            ++i;
        }
    }
    if (in_word) words.push_back(cur);
    return words;
}

// Opens the file named by settings().env_file on each call, so the first call may build the
// settings. Only lines beginning exactly with NAME= match, which excludes lines with leading
// blanks or "export". The first matching line decides the result, and the fallback is used when
// the file is unreadable or has no such line.
std::string env_value(std::string_view name, std::string_view fallback) {
    std::ifstream in(settings().env_file, std::ios::binary);
    if (!in) return std::string(fallback);
    std::string line;
    std::string prefix = std::string(name) + "=";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) != 0) continue;
        std::string rest = trim(std::string_view(line).substr(prefix.size()));
        auto words = shell_split(rest);
        // Returns the first shell word: "x y" in double quotes gives x y, an unquoted a b gives a,
        // and an empty value or a lone comment gives "".
        if (words) return words->empty() ? std::string() : (*words)[0];
        // When the quoting is unbalanced, every leading and trailing quote character is stripped
        // instead, so "abc with a missing close quote gives abc.
        size_t b = 0, e = rest.size();
        while (b < e && (rest[b] == '\'' || rest[b] == '"')) ++b;
        while (e > b && (rest[e - 1] == '\'' || rest[e - 1] == '"')) --e;
        return rest.substr(b, e - b);
    }
    return std::string(fallback);
}

// True only on Windows builds, and only there when desktop_mode is set.
bool Settings::desktop_windows() const {
#ifdef _WIN32
    return desktop_mode;
#else
    return false;
#endif
}

// The returned snapshot stays valid after the lock is released, and later replacements do not
// change it.
std::shared_ptr<const std::vector<std::string>> Settings::cluster_nodes() const {
    std::lock_guard<std::mutex> lk(g_nodes_mutex);
    return g_cluster_nodes;
}

// The vector is built before the lock is taken, so the lock covers only the pointer swap. The list
// lives at file scope, so every Settings object shares it, which is why this can be const.
void Settings::set_cluster_nodes(std::vector<std::string> nodes) const {
    auto p = std::make_shared<const std::vector<std::string>>(std::move(nodes));
    std::lock_guard<std::mutex> lk(g_nodes_mutex);
    g_cluster_nodes = std::move(p);
}

// cluster_mode and desktop_mode are read first because many defaults below depend on them.
// cluster_mode accepts only "1", while the desktop flags use parse_flag. A set
// BRANTLE_DESKTOP_MODE wins over OVELT_DESKTOP_MODE even when it parses as false.
Settings load_settings() {
    Settings s;
    s.cluster_mode = one("OVELT_CLUSTER_MODE", false);
    if (auto v = getenv_opt("BRANTLE_DESKTOP_MODE")) {
        s.desktop_mode = parse_flag(*v);
    } else if (auto w = getenv_opt("OVELT_DESKTOP_MODE")) {
        s.desktop_mode = parse_flag(*w);
    }
    const bool desk = s.desktop_mode;
    const bool clus = s.cluster_mode;
    const std::string home = home_dir();
    const std::string desktop_root = home + "/.local/share/brantle-desktop";

    s.app_name = text("OVELT_APP_NAME", desk ? "Brantle Desktop" : "Brantle Workbench");
    s.product_version = trim(text("OVELT_PRODUCT_VERSION", ""));
    s.edition = text("OVELT_EDITION", desk ? "Desktop" : "StandAlone");
    s.demo_mode = one("OVELT_DEMO_MODE", false);
    s.data_dir = text("OVELT_DATA_DIR", desk ? desktop_root + "/data" : "/opt/ovelt/data");
    // Every default path below is built from data_dir after it is set, so overriding
    // OVELT_DATA_DIR moves all of them.
    const std::string& D = s.data_dir;
    // OVELT_ENV_FILE is tried first, then OVELT_CONFIG_FILE, then the fixed path; a set but empty
    // variable still wins.
    if (auto v = getenv_opt("OVELT_ENV_FILE")) s.env_file = *v;
    else if (auto w = getenv_opt("OVELT_CONFIG_FILE")) s.env_file = *w;
    else s.env_file = "/etc/brantle-workbench.conf";
    s.workspace_root = text("OVELT_WORKSPACE_ROOT", desk ? home + "/Brantle Desktop" : "/srv/ovelt/homes");
    s.image_root = text("OVELT_IMAGE_ROOT", desk ? D + "/images" : "/srv/ovelt/images");
    s.shared_lib_root = text("OVELT_SHARED_LIB_ROOT", desk ? D + "/r-libs" : "/opt/ovelt/r-libs");
    s.shared_python_lib_root =
        text("OVELT_SHARED_PYTHON_LIB_ROOT", desk ? D + "/python-libs" : "/opt/ovelt/python-libs");
    s.python_env_root = text("OVELT_PYTHON_ENV_ROOT", desk ? D + "/python-envs" : "/opt/ovelt/python-envs");
    s.python_runtime_root =
        text("OVELT_PYTHON_RUNTIME_ROOT", desk ? D + "/python-runtimes" : "/opt/brantle-workbench/python");
    s.r_root = text("OVELT_R_ROOT", desk ? D + "/R" : "/opt/R");
    s.provision_helper = text("OVELT_PROVISION_HELPER", desk
                                                            ? "/usr/local/lib/brantle-desktop/brantle-desktop-provision"
                                                            : "/opt/ovelt/bin/ovelt-provision");
    s.cluster_sync_script = trim(text("OVELT_CLUSTER_SYNC_SCRIPT", ""));
    s.session_ttl_seconds = int_setting("OVELT_SESSION_TTL_SECONDS", 86400);
    s.default_quota_bytes = int_setting("OVELT_DEFAULT_QUOTA_BYTES", 1073741824);
    s.default_memory_limit_mb = int_setting("OVELT_DEFAULT_MEMORY_LIMIT_MB", 2048);
    s.default_cpu_limit_percent = int_setting("OVELT_DEFAULT_CPU_LIMIT_PERCENT", 100);
    s.default_max_processes = int_setting("OVELT_DEFAULT_MAX_PROCESSES", 128);
    s.r_session_idle_ttl_seconds = int_setting("OVELT_R_SESSION_IDLE_TTL_SECONDS", 7200);
    // The Python idle TTL falls back to the R variable only when its own variable is unset, and a
    // parse error names whichever variable was read.
    s.python_session_idle_ttl_seconds = int_setting("OVELT_PYTHON_SESSION_IDLE_TTL_SECONDS", 7200, std::nullopt,
                                                    "OVELT_R_SESSION_IDLE_TTL_SECONDS");
    s.ai_request_timeout_seconds = int_setting("OVELT_AI_REQUEST_TIMEOUT_SECONDS", 180);
    s.git_command_timeout_seconds = int_setting("OVELT_GIT_COMMAND_TIMEOUT_SECONDS", 180);
    s.git_allow_insecure_protocols = one("OVELT_GIT_ALLOW_INSECURE_PROTOCOLS", false);
    {
        // An unset variable gives Europe/Madrid, but a set and blank one gives UTC.
        std::string tz = trim(text("OVELT_SCHEDULER_TIMEZONE", "Europe/Madrid"));
        s.scheduler_timezone = tz.empty() ? "UTC" : tz;
    }
    // Desktop mode forces this off whatever the variable says.
    s.real_user_sessions = desk ? false : one("OVELT_REAL_USER_SESSIONS", true);
    s.app_group = text("OVELT_APP_GROUP", "ovelt");
    s.r_session_container = lower(trim(text("OVELT_R_SESSION_CONTAINER", "bwrap")));
    {
        // The Python container follows its own variable, then the R variable, then "bwrap". A set
        // but blank value takes the already resolved R container instead.
        auto v = getenv_opt("OVELT_PYTHON_SESSION_CONTAINER");
        if (!v) v = getenv_opt("OVELT_R_SESSION_CONTAINER");
        std::string p = lower(trim(v ? *v : "bwrap"));
        s.python_session_container = p.empty() ? s.r_session_container : p;
    }
    s.job_log_dir = text("OVELT_JOB_LOG_DIR", D + "/job-logs");
    s.secure_cookies = one("OVELT_SECURE_COOKIES", false);
    s.r_repo = text("OVELT_R_REPO", "https://cloud.r-project.org");
    s.bind_host = text("OVELT_BIND_HOST", desk ? "127.0.0.1" : "0.0.0.0");
    s.bind_port = int_setting("OVELT_BIND_PORT", desk ? 8765 : 8080);
    if (auto v = getenv_opt("OVELT_APP_USER")) s.app_user = *v;
    else if (auto u = getenv_opt("USER")) s.app_user = *u;
    else s.app_user = "ovelt";
    {
        std::string du = trim(text("BRANTLE_DESKTOP_USER", "desktop"));
        s.desktop_username = du.empty() ? "desktop" : du;
    }
    s.database_url = trim(text("OVELT_DATABASE_URL", ""));
    s.allow_db_unavailable = one("OVELT_ALLOW_DB_UNAVAILABLE", false);
    s.storage_mode = lower(trim(text("OVELT_STORAGE_MODE", "local")));
    s.shared_root = text("OVELT_SHARED_ROOT", clus ? "/opt/brantle-workbench-cluster/nfs" : "");
    // Only the seed for the shared node list; settings() copies it there each time an instance is
    // built.
    s.cluster_nodes_initial = parse_cluster_nodes(text("OVELT_CLUSTER_NODES", ""));
    {
        auto v = getenv_opt("OVELT_NODE_ID");
        // A set but blank OVELT_NODE_ID gives an empty node id; only an unset variable uses the
        // host name.
        s.node_id = v ? trim(*v) : hostname();
    }
    s.gpu_enabled = one("OVELT_GPU_ENABLED", true);
    s.gpu_auto_detect = one("OVELT_GPU_AUTO_DETECT", true);
    s.gpu_job_routing_enabled = one("OVELT_GPU_JOB_ROUTING_ENABLED", true);
    {
        std::string g = trim(text("OVELT_GPU_VISIBLE_DEVICES", "all"));
        s.gpu_visible_devices = g.empty() ? "all" : g;
    }
    s.gpu_nodes = parse_cluster_nodes(text("OVELT_GPU_NODES", ""));
    s.config_backup_dir = text("OVELT_CONFIG_BACKUP_DIR", D + "/config-backups");
    s.log_level = upper(trim(text("OVELT_LOG_LEVEL", "INFO")));
    // Uses parse_flag, so an unset variable, which gives "", means off.
    s.access_log = parse_flag(text("OVELT_ACCESS_LOG", ""));
    s.log_file = text("OVELT_LOG_FILE", clus ? "/var/log/brantle-workbench-cluster.log" : "/var/log/brantle-workbench.log");
    // The log size is at least 1048576 bytes and at least one backup is kept, whether the values
    // come from defaults or from the environment.
    s.log_max_bytes = int_setting("OVELT_LOG_MAX_BYTES", 10485760, 1048576);
    s.log_backup_count = int_setting("OVELT_LOG_BACKUP_COUNT", 6, 1);
    s.diagnostics_retention_days = int_setting("OVELT_DIAG_RETENTION_DAYS", 14, 1);
    s.disk_block_percent = number_setting("OVELT_DISK_BLOCK_PERCENT", 92);
    s.min_root_free_mb = int_setting("OVELT_MIN_ROOT_FREE_MB", 1024);
    s.cluster_sync_status_file = text("OVELT_CLUSTER_SYNC_STATUS", D + "/cluster-sync-status.json");

    // Trusted proxies use the same list syntax as cluster nodes: separators, trimming and removal
    // of duplicates.
    for (auto& p : parse_cluster_nodes(text("OVELT_TRUSTED_PROXIES", ""))) s.trusted_proxies.push_back(p);
    s.package_manager_host = trim(text("OVELT_PACKAGE_MANAGER_URL", ""));

    // Always derived from data_dir; no variable overrides it.
    s.db_path = D + "/ovelt.sqlite3";
    return s;
}

// Built lazily on first use. The unlocked check skips the mutex once the instance exists, and the
// locked second check keeps two first callers from both building it. If load_settings throws,
// nothing is stored and the next call tries again.
const Settings& settings() {
    if (!g_settings) {
        std::lock_guard<std::mutex> lk(g_settings_mutex);
        if (!g_settings) {
            g_settings = std::make_unique<Settings>(load_settings());
            // Each build reseeds the shared node list from the environment, which discards changes
            // made through set_cluster_nodes.
            g_settings->set_cluster_nodes(g_settings->cluster_nodes_initial);
        }
    }
    return *g_settings;
}

// Without replace, an existing instance is returned unchanged; with replace, it is rebuilt from
// the current environment.
const Settings& init_settings(bool replace) {
    std::lock_guard<std::mutex> lk(g_settings_mutex);
    if (!g_settings || replace) {
        g_settings = std::make_unique<Settings>(load_settings());
        g_settings->set_cluster_nodes(g_settings->cluster_nodes_initial);
    }
    return *g_settings;
}

// Installs the given value as is and reseeds the node list from its cluster_nodes_initial.
void set_settings_for_test(Settings s) {
    std::lock_guard<std::mutex> lk(g_settings_mutex);
    g_settings = std::make_unique<Settings>(std::move(s));
    g_settings->set_cluster_nodes(g_settings->cluster_nodes_initial);
}

}  // namespace bw
