/*
 * Finds R and Python interpreters by running candidate executables as short-lived child processes
 * and parsing what they print. Every probe turns exceptions, time-outs and non-zero exits into
 * nullopt or an empty list, so detection never throws. The results, together with fixed version
 * catalogs, are written into the r_versions, python_versions, python_environments and
 * allowed_packages tables by seed functions that register_catalog_seed_hooks hands to the database
 * layer. Desktop mode relies on detected runtimes, while the server path inserts catalog rows and
 * repairs broken ones.
 */
#include "runtimes/catalog.hpp"

#include <sys/stat.h>
#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "core/app_logging.hpp"
#include "core/config.hpp"
#include "core/process.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace bw::runtimes {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr bool ON_WINDOWS = true;
#else
constexpr bool ON_WINDOWS = false;
#endif

// Seconds since the Unix epoch; used for every created_at and updated_at.
int64_t now_ts() { return static_cast<int64_t>(std::time(nullptr)); }

// stat follows links, so a link to a regular file passes.
bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool path_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Any exception from the search-path lookup becomes "not found".
std::optional<std::string> which(const std::string& name) {
    try {
        return proc::find_program(name);
    } catch (...) {
        return std::nullopt;
    }
}

// An absolute path, or a name looked up on the search path; only regular files.
std::optional<std::string> resolve_binary(std::string_view input) {
    // An absolute path is used as given; anything else goes through the search-path lookup.
    std::string path(input);
    if (path.empty()) return std::nullopt;
    if (!fs::path(path).is_absolute()) {
        auto found = which(path);
        if (!found) return std::nullopt;
        path = *found;
    }
    if (!is_regular_file(path)) return std::nullopt;
    return path;
}

// Runs a probe; any failure to start, time-out or non-zero exit gives nothing.
std::optional<proc::RunResult> run_probe(const std::vector<std::string>& argv, int seconds) {
    try {
        proc::RunOptions o;
        o.timeout = std::chrono::seconds(seconds);
        o.kill_grace = std::chrono::milliseconds(500);
        // Caps captured output at 1 MiB (1 << 20).
        o.max_output = 1 << 20;
        auto r = proc::run(argv, o);
        if (!r.ok()) return std::nullopt;
        return r;
    } catch (...) {
        return std::nullopt;
    }
}

// On Windows, paths are compared case-insensitively when removing duplicates.
std::string path_key(const std::string& path) { return ON_WINDOWS ? lower(path) : path; }

// Names starting with prefix, in reverse lexicographic order, so "R-4.4.1" comes before "R-4.3.2".
// A missing directory gives an empty list.
std::vector<std::string> descending_entries(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> names;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return names;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string n = it->path().filename().string();
        if (n.rfind(prefix, 0) == 0) names.push_back(n);
    }
    std::sort(names.rbegin(), names.rend());
    return names;
}

std::string join_path(const std::string& a, const std::string& b) { return (fs::path(a) / b).string(); }

const std::vector<std::string>& default_prefixes() {
    static const std::vector<std::string> p = {"/usr/local/bin", "/usr/bin", "/bin"};
    return p;
}

#ifdef _WIN32
// Reads the InstallPath string value into a 4096-byte buffer; a read failure or a blank value
// gives nothing.
std::optional<std::string> registry_install_path(HKEY hive, const char* key) {
    char buf[4096];
    DWORD size = sizeof buf;
    if (RegGetValueA(hive, key, "InstallPath", RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::string v(buf);
    if (trim(v).empty()) return std::nullopt;
    return v;
}
#endif

// Windows places for R, in order: the registry, then the program folders.
std::vector<std::string> windows_r_candidates() {
    std::vector<std::string> out;
#ifdef _WIN32
    // Four keys in each of two hives, current user first. Each key found adds both the bin and
    // bin\x64 executables.
    const char* keys[] = {"SOFTWARE\\R-core\\R", "SOFTWARE\\R-core\\R64", "SOFTWARE\\WOW6432Node\\R-core\\R",
                          "SOFTWARE\\WOW6432Node\\R-core\\R64"};
    for (HKEY hive : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        for (const char* key : keys) {
            if (auto p = registry_install_path(hive, key)) {
                out.push_back(*p + "\\bin\\R.exe");
                out.push_back(*p + "\\bin\\x64\\R.exe");
            }
        }
    }
    // Each program folder's R subdirectories starting with "R-" are added newest-name first.
    for (const char* var : {"ProgramFiles", "ProgramW6432", "ProgramFiles(x86)"}) {
        auto base = getenv_opt(var);
        if (!base || base->empty()) continue;
        std::string rdir = *base + "\\R";
        if (!fs::exists(rdir)) continue;
        for (const auto& n : descending_entries(rdir, "R-")) {
            out.push_back(rdir + "\\" + n + "\\bin\\R.exe");
            out.push_back(rdir + "\\" + n + "\\bin\\x64\\R.exe");
        }
    }
#endif
    // Always empty off Windows.
    return out;
}

// Order is preference: newer minor names come first, and earlier candidates win deduplication
// during detection.
const char* PYTHON_NAMES[] = {"python3.13", "python3.12", "python3.11", "python3", "python"};

// The version program: full version on the first line, the resolved
// executable on the second.
const char* PY_VERSION_PROGRAM =
    "import os, sys; print('%d.%d.%d' % sys.version_info[:3]); print(os.path.realpath(sys.executable))";

// Exact string match, so callers pass the minor form such as "3.12".
bool in_python_catalog(std::string_view v) {
    return std::find(PYTHON_CATALOG.begin(), PYTHON_CATALOG.end(), v) != PYTHON_CATALOG.end();
}

// Ranks sources when choosing the runtime for the first environment: system over detected over
// anything else.
int source_rank(const std::string& source) {
    if (source == "system") return 3;
    if (source == "detected") return 2;
    return 1;
}

}  // namespace

// ---- probes ---------------------------------------------------------------------------

std::optional<RProbe> probe_r_binary(std::string_view input) {
    // The resolved path goes into the result, with version text taken from the probe output.
    try {
        auto resolved = resolve_binary(input);
        if (!resolved) return std::nullopt;
        const std::string& path = *resolved;
        auto r = run_probe({path, "--version"}, R_PROBE_TIMEOUT_SECONDS);
        if (!r) return std::nullopt;
        std::string text;
        if (!trim(r->out).empty()) text = r->out;
        // Both output streams are joined and searched together, so the version line is found in
        // either.
        if (!trim(r->err).empty()) text += (text.empty() ? "" : "\n") + r->err;
        // Captures major.minor with an optional patch: "R version 4.3.2 (...)" gives "4.3.2".
        static const std::regex re(R"(R version\s+([0-9]+\.[0-9]+(?:\.[0-9]+)?))");
        std::smatch m;
        if (!std::regex_search(text, m, re)) return std::nullopt;
        return RProbe{m[1].str(), path};
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<PythonProbe> probe_python_command(const std::vector<std::string>& command) {
    try {
        // An empty command, or one whose program is empty, is not probed.
        if (command.empty() || command.front().empty()) return std::nullopt;
        std::vector<std::string> argv = command;
        argv.push_back("-c");
        argv.push_back(PY_VERSION_PROGRAM);
        auto r = run_probe(argv, PYTHON_PROBE_TIMEOUT_SECONDS);
        if (!r) return std::nullopt;
        std::vector<std::string> lines;
        std::stringstream ss(r->out);
        std::string line;
        while (std::getline(ss, line)) {
            std::string t = trim(line);
            if (!t.empty()) lines.push_back(t);
        }
        static const std::regex version_re(R"(^[0-9]+\.[0-9]+\.[0-9]+$)");
        // The first non-empty trimmed line must be exactly three numbers, such as "3.12.4".
        if (lines.empty() || !std::regex_match(lines[0], version_re)) return std::nullopt;
        // The interpreter's own resolved path is used only if it exists here; otherwise the
        // command's program stands in, such as the py launcher path for {"py", "-3.12"}.
        std::string binary = lines.size() > 1 && path_exists(lines[1]) ? lines[1] : command.front();
        return PythonProbe{lines[0], binary};
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<PythonProbe> probe_python_binary(std::string_view input) {
    try {
        auto resolved = resolve_binary(input);
        if (!resolved) return std::nullopt;
        const std::string& path = *resolved;
        // The file name must start with "python": "python3.12" passes, "pip" or "py" does not.
        if (fs::path(path).filename().string().rfind("python", 0) != 0) return std::nullopt;
        return probe_python_command({path});
    } catch (...) {
        return std::nullopt;
    }
}

bool python_venv_available(std::string_view binary) {
    if (binary.empty()) return false;
    // True only if "-m venv --help" exits with status zero within the time limit.
    return run_probe({std::string(binary), "-m", "venv", "--help"}, VENV_CHECK_TIMEOUT_SECONDS).has_value();
}

// "3.12.4" gives "3.12"; "3.12" and "3" are returned unchanged.
std::string python_minor(std::string_view version) {
    std::string v(version);
    auto first = v.find('.');
    if (first == std::string::npos) return v;
    auto second = v.find('.', first + 1);
    return second == std::string::npos ? v : v.substr(0, second);
}

// ---- detection ------------------------------------------------------------------------

namespace detail {

// Looks at the root itself and each of its "R-" subdirectories, newest name first. Each install
// gets three layouts: Windows bin\R.exe and bin\x64\R.exe, then Unix bin/R. An empty or missing
// root gives nothing.
std::vector<std::string> r_candidates_from_root(const std::string& root) {
    std::vector<std::string> out;
    std::error_code ec;
    if (root.empty() || !fs::exists(root, ec)) return out;
    std::vector<std::string> installs = {root};
    for (const auto& n : descending_entries(root, "R-")) installs.push_back(join_path(root, n));
    for (const auto& i : installs) {
        out.push_back((fs::path(i) / "bin" / "R.exe").string());
        out.push_back((fs::path(i) / "bin" / "x64" / "R.exe").string());
        out.push_back((fs::path(i) / "bin" / "R").string());
    }
    return out;
}

std::vector<REntry> detect_r_runtimes_in(const std::vector<std::string>& prefixes_in) {
    // An empty list means the standard Unix bin directories.
    const auto& prefixes = prefixes_in.empty() ? default_prefixes() : prefixes_in;
    std::vector<std::pair<std::string, std::string>> candidates;  // (path, source)
    // Candidate order is priority: bundled, then the search path, then platform locations. The
    // first candidate to yield a given path keeps its source.
    std::string bundled = trim(getenv_opt("OVELT_BUNDLED_R_ROOT").value_or(""));
    for (auto& c : r_candidates_from_root(bundled)) candidates.emplace_back(c, "bundled");
    for (const char* name : {"R", "R.exe"}) {
        if (auto p = which(name)) candidates.emplace_back(*p, "system");
    }
    if (ON_WINDOWS) {
        for (auto& c : windows_r_candidates()) candidates.emplace_back(c, "system");
    } else {
        for (const auto& pre : prefixes) candidates.emplace_back(join_path(pre, "R"), "system");
    }
    std::vector<REntry> out;
    std::set<std::string> seen_text, seen_key;
    // seen_text skips a repeated candidate string before a child is started. seen_key drops a
    // different candidate whose probe yields a path already recorded, so a bundled R also found on
    // the search path stays "bundled".
    for (const auto& [cand, source] : candidates) {
        if (cand.empty() || !seen_text.insert(cand).second) continue;
        auto probe = probe_r_binary(cand);
        if (!probe) continue;
        if (!seen_key.insert(path_key(probe->path)).second) continue;
        out.push_back({probe->version, probe->path, source});
    }
    return out;
}

std::vector<PythonProbe> detect_python_runtimes_in(const std::vector<std::string>& prefixes_in) {
    const auto& prefixes = prefixes_in.empty() ? default_prefixes() : prefixes_in;
    std::vector<PythonProbe> out;
    std::set<std::string> seen_text, seen_key;
    std::vector<std::string> candidates;
    // Interpreters on the search path come first, in PYTHON_NAMES order.
    for (const char* name : PYTHON_NAMES) {
        if (auto p = which(name)) candidates.push_back(*p);
    }
    if (ON_WINDOWS) {
        // Launcher probes are added before all other candidates. Their key is the interpreter's
        // real path from the probe, so a later candidate naming the same executable is dropped.
        if (auto py = which("py")) {
            for (const char* flag : {"-3.13", "-3.12", "-3.11"}) {
                auto probe = probe_python_command({*py, flag});
                if (probe && seen_key.insert(path_key(probe->binary)).second) out.push_back(*probe);
            }
        }
        std::vector<std::string> roots;
        if (auto v = getenv_opt("LOCALAPPDATA"); v && !v->empty()) roots.push_back(*v + "\\Programs\\Python");
        for (const char* var : {"ProgramFiles", "ProgramW6432", "ProgramFiles(x86)"}) {
            if (auto v = getenv_opt(var); v && !v->empty()) roots.push_back(*v);
        }
        for (const auto& root : roots) {
            // A root ending in "Python" (the per-user folder) is scanned for "Python3"
            // subdirectories; program folders get fixed names for 3.13, 3.12 and 3.11.
            if (fs::path(root).filename() == "Python") {
                for (const auto& n : descending_entries(root, "Python3")) {
                    candidates.push_back(root + "\\" + n + "\\python.exe");
                }
            } else {
                for (const char* d : {"Python313", "Python312", "Python311"}) {
                    candidates.push_back(root + "\\" + d + "\\python.exe");
                }
            }
        }
    } else {
        // Every prefix is tried with every name, in PYTHON_NAMES order.
        for (const auto& pre : prefixes) {
            for (const char* name : PYTHON_NAMES) candidates.push_back(join_path(pre, name));
        }
    }
    for (const auto& cand : candidates) {
        if (cand.empty() || !seen_text.insert(cand).second) continue;
        auto probe = probe_python_binary(cand);
        if (!probe) continue;
        if (!seen_key.insert(path_key(probe->binary)).second) continue;
        out.push_back(*probe);
    }
    return out;
}

}  // namespace detail

// Any exception gives an empty list, as does the Python variant below.
std::vector<REntry> detect_r_runtimes_with_source() {
    try {
        return detail::detect_r_runtimes_in({});
    } catch (...) {
        return {};
    }
}

std::vector<PythonProbe> detect_python_runtimes() {
    try {
        return detail::detect_python_runtimes_in({});
    } catch (...) {
        return {};
    }
}

// The first runtime in detection order, not necessarily the newest.
std::optional<PythonProbe> detect_python_runtime() {
    auto all = detect_python_runtimes();
    if (all.empty()) return std::nullopt;
    return all.front();
}

std::pair<std::string, int> python_binary_for_catalog(std::string_view minor) {
    std::string v(minor);
    // Managed layout: for "3.12", <python_runtime_root>/3.12/bin/python3.12.
    std::string managed = (fs::path(settings().python_runtime_root) / v / "bin" / ("python" + v)).string();
    std::string binary;
    if (path_exists(managed)) {
        binary = managed;
    } else if (auto p = which("python" + v)) {
        binary = *p;
    } else {
        // Falls back to this path even if it does not exist, so the catalog row still has a path;
        // installed is then 0.
        binary = "/usr/bin/python" + v;
    }
    // Installed requires both an existing file and a working venv module.
    int installed = path_exists(binary) && python_venv_available(binary) ? 1 : 0;
    return {binary, installed};
}

// ---- seeding --------------------------------------------------------------------------

int seed_desktop_system_r_runtimes(db::DatabaseConnection& conn, int64_t now) {
    int written = 0;
    for (const auto& e : detect_r_runtimes_with_source()) {
        // Upsert keyed by version. Two detections of the same version both write, so the later
        // one's path and source end up stored. changes counts the rows touched.
        auto r = conn.execute(
            "INSERT INTO r_versions (version, binary_path, installed, enabled, source, created_at, updated_at) "
            "VALUES (?, ?, 1, 1, ?, ?, ?) ON CONFLICT (version) DO UPDATE SET binary_path = excluded.binary_path, "
            "installed = 1, enabled = 1, source = excluded.source, updated_at = excluded.updated_at",
            {e.version, e.path, e.source, now, now});
        written += static_cast<int>(r.changes);
    }
    return written;
}

int seed_r_catalog(db::DatabaseConnection& conn) {
    int64_t now = now_ts();
    const auto& s = settings();
    // Desktop on Windows records only detected runtimes, with no catalog rows.
    if (s.desktop_mode && ON_WINDOWS) return seed_desktop_system_r_runtimes(conn, now);
    int written = 0;
    for (auto v : R_CATALOG) {
        std::string version(v);
        // Catalog rows point at <r_root>/<version>/bin/R, stay disabled and uninstalled, and never
        // alter an existing row.
        std::string binary = (fs::path(s.r_root) / version / "bin" / "R").string();
        auto r = conn.execute(
            "INSERT INTO r_versions (version, binary_path, installed, enabled, source, created_at, updated_at) "
            "VALUES (?, ?, 0, 0, 'catalog', ?, ?) ON CONFLICT (version) DO NOTHING",
            {version, binary, now, now});
        written += static_cast<int>(r.changes);
    }
    // Desktop off Windows: detected runtimes are written after the catalog and overwrite matching
    // versions.
    if (s.desktop_mode) written += seed_desktop_system_r_runtimes(conn, now);
    return written;
}

int repair_detected_python_runtimes(db::DatabaseConnection& conn, int64_t now) {
    // Every row marked installed or enabled is re-probed on each seed.
    auto rows = conn.execute(
        "SELECT id, version, binary_path FROM python_versions WHERE installed = 1 OR enabled = 1 ORDER BY id");
    int repaired = 0;
    for (const auto& row : rows.rows) {
        std::string binary = row.s("binary_path");
        auto probe = probe_python_binary(binary);
        // Healthy means the binary still probes, reports the row's minor version, and can create
        // venvs. A "3.12" row whose binary now reports 3.13.1 is disabled.
        bool healthy = probe && python_minor(probe->version) == python_minor(row.s("version")) &&
                       python_venv_available(binary);
        if (healthy) continue;
        int64_t id = row.i("id");
        // Disabling a version also deactivates every environment built on it.
        conn.execute("UPDATE python_versions SET installed = 0, enabled = 0, updated_at = ? WHERE id = ?", {now, id});
        conn.execute("UPDATE python_environments SET active = 0, updated_at = ? WHERE python_version_id = ?",
                     {now, id});
        log::warning(log::ev("python_runtime_disabled").q("version", row.s("version")).q("binary", binary));
        ++repaired;
    }
    return repaired;
}

int normalize_desktop_python_environment_names(db::DatabaseConnection& conn, int64_t now) {
    auto rows = conn.execute(
        "SELECT e.id, e.name, v.version FROM python_environments e "
        "JOIN python_versions v ON v.id = e.python_version_id WHERE v.version IN ('3.11', '3.12', '3.13')");
    // Matches names like "Python 3.12.4 base" whose captured minor equals the row version, and
    // renames them to "Python 3.12 base". Names that are already minor-only lack the third number
    // and do not match.
    static const std::regex re(R"(^Python ([0-9]+\.[0-9]+)\.[0-9]+ base$)");
    int renamed = 0;
    for (const auto& row : rows.rows) {
        std::string name = row.s("name");
        std::string version = row.s("version");
        std::smatch m;
        if (!std::regex_match(name, m, re) || m[1].str() != version) continue;
        conn.execute("UPDATE python_environments SET name = ?, updated_at = ? WHERE id = ?",
                     {"Python " + version + " base", now, row.i("id")});
        ++renamed;
    }
    return renamed;
}

int seed_desktop_system_python_runtimes(db::DatabaseConnection& conn, int64_t now) {
    int written = 0;
    for (const auto& e : detect_python_runtimes()) {
        // Rows are keyed by minor version; detections outside the catalog are skipped.
        std::string minor = python_minor(e.version);
        if (!in_python_catalog(minor)) continue;
        // installed and enabled both follow venv availability.
        int flag = python_venv_available(e.binary) ? 1 : 0;
        auto r = conn.execute(
            "INSERT INTO python_versions (version, binary_path, installed, enabled, source, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, 'system', ?, ?) ON CONFLICT (version) DO UPDATE SET "
            "binary_path = excluded.binary_path, installed = excluded.installed, enabled = excluded.enabled, "
            "source = excluded.source, updated_at = excluded.updated_at",
            {minor, e.binary, flag, flag, now, now});
        written += static_cast<int>(r.changes);
        // A full-version row left by an earlier server-style detection is
        // merged into the minor-version row.
        auto full = conn.execute("SELECT id FROM python_versions WHERE version = ? AND source = 'detected'",
                                 {e.version});
        // The equality guard keeps a row from being merged into itself.
        if (full.empty() || e.version == minor) continue;
        int64_t full_id = full.rows.front().i("id");
        // The upsert above makes the minor-version row exist.
        int64_t minor_id = conn.execute("SELECT id FROM python_versions WHERE version = ?", {minor}).rows.front().i("id");
        // Renaming must come before the reassignment, because it finds the environment by the old
        // version id. Then every environment moves to the minor row, and the full-version row is
        // deleted.
        conn.execute(
            "UPDATE python_environments SET name = ?, updated_at = ? WHERE python_version_id = ? AND name = ?",
            {"Python " + minor + " base", now, full_id, "Python " + e.version + " base"});
        conn.execute("UPDATE python_environments SET python_version_id = ? WHERE python_version_id = ?",
                     {minor_id, full_id});
        conn.execute("DELETE FROM python_versions WHERE id = ?", {full_id});
    }
    // Also renames full-version base names that the merge above did not cover.
    normalize_desktop_python_environment_names(conn, now);
    // Counts only the upserts, not merges or renames.
    return written;
}

int seed_python_catalog(db::DatabaseConnection& conn) {
    int64_t now = now_ts();
    // Repair runs first: a row whose binary broke is set to installed 0, and the catalog upsert
    // below re-enables it once its runtime works again.
    repair_detected_python_runtimes(conn, now);
    // Desktop mode takes runtimes from detection only, with no catalog rows.
    if (settings().desktop_mode) return seed_desktop_system_python_runtimes(conn, now);
    int written = 0;
    for (auto m : PYTHON_CATALOG) {
        std::string minor(m);
        auto [binary, flag] = python_binary_for_catalog(minor);
        // An existing row changes only when its runtime newly works, so an
        // administrator's edits survive restarts.
        auto r = conn.execute(
            "INSERT INTO python_versions (version, binary_path, installed, enabled, source, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, 'catalog', ?, ?) ON CONFLICT (version) DO UPDATE SET "
            "binary_path = excluded.binary_path, installed = 1, enabled = 1, updated_at = excluded.updated_at "
            "WHERE excluded.installed = 1 AND python_versions.installed = 0",
            {minor, binary, flag, flag, now, now});
        written += static_cast<int>(r.changes);
    }
    // The first detected interpreter is recorded under its full version, such as "3.12.4", beside
    // the minor-version catalog rows.
    if (auto d = detect_python_runtime()) {
        int flag = python_venv_available(d->binary) ? 1 : 0;
        auto r = conn.execute(
            "INSERT INTO python_versions (version, binary_path, installed, enabled, source, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, 'detected', ?, ?) ON CONFLICT (version) DO UPDATE SET "
            "binary_path = excluded.binary_path, installed = excluded.installed, enabled = excluded.enabled, "
            "updated_at = excluded.updated_at",
            {d->version, d->binary, flag, flag, now, now});
        written += static_cast<int>(r.changes);
    }
    return written;
}

std::string slugify_environment_name(std::string_view name) {
    std::string decomposed;
    std::string input(name);
    // utf8proc returns a malloc'd buffer, released with free; null means the input could not be
    // decomposed.
    if (utf8proc_uint8_t* nfkd = utf8proc_NFKD(reinterpret_cast<const utf8proc_uint8_t*>(input.c_str()))) {
        decomposed = reinterpret_cast<char*>(nfkd);
        std::free(nfkd);
    } else {
        decomposed = input;  // invalid UTF-8: its non-ASCII bytes are dropped below
    }
    std::string slug;
    bool dash = false;
    for (unsigned char c : decomposed) {
        if (c >= 0x80) continue;
        char l = static_cast<char>(std::tolower(c));
        if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9')) {
            if (dash) slug += '-';
            dash = false;
            slug += l;
        } else {
            dash = true;
        }
    }
    // A trailing run adds a dash here, which strip removes with any leading ones.
    if (dash) slug += '-';
    auto strip = [](std::string s) {
        size_t b = s.find_first_not_of('-');
        if (b == std::string::npos) return std::string();
        size_t e = s.find_last_not_of('-');
        return s.substr(b, e - b + 1);
    };
    slug = strip(slug);
    // Cut to 48 characters, then stripped again so the cut cannot end in a dash.
    if (slug.size() > 48) slug = strip(slug.substr(0, 48));
    // A name with no ASCII letters or digits gets the fixed slug "python-env".
    return slug.empty() ? "python-env" : slug;
}

// Does nothing while any active environment sits on an installed, enabled runtime; otherwise it
// creates at most one.
int seed_python_environments(db::DatabaseConnection& conn) {
    auto usable = conn.execute(
        "SELECT e.id FROM python_environments e JOIN python_versions v ON v.id = e.python_version_id "
        "WHERE e.active = 1 AND v.installed = 1 AND v.enabled = 1 LIMIT 1");
    if (!usable.empty()) return 0;
    auto runtimes = conn.execute("SELECT id, version, source FROM python_versions WHERE installed = 1 AND enabled = 1");
    if (runtimes.empty()) return 0;
    // Highest source rank wins, with ties broken by comparing version strings; a system 3.11 beats
    // a detected 3.13.
    auto best = std::max_element(runtimes.rows.begin(), runtimes.rows.end(), [](const db::Row& a, const db::Row& b) {
        int ra = source_rank(a.s("source")), rb = source_rank(b.s("source"));
        if (ra != rb) return ra < rb;
        return a.s("version") < b.s("version");
    });
    std::string version = best->s("version");
    std::string name = "Python " + version + " base";
    std::string slug = slugify_environment_name(name);
    std::string path = (fs::path(settings().python_env_root) / slug).string();
    int64_t now = now_ts();
    auto r = conn.execute(
        "INSERT INTO python_environments (name, slug, python_version_id, path, active, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, 1, ?, ?) ON CONFLICT (slug) DO NOTHING",
        {name, slug, best->i("id"), path, now, now});
    return static_cast<int>(r.changes);
}

int seed_packages(db::DatabaseConnection& conn) {
    int64_t now = now_ts();
    int written = 0;
    // Each base package is added enabled; existing rows, including disabled ones, are left
    // unchanged.
    for (auto p : BASE_R_PACKAGES) {
        auto r = conn.execute(
            "INSERT INTO allowed_packages (package, enabled, created_at) VALUES (?, 1, ?) "
            "ON CONFLICT (package) DO NOTHING",
            {std::string(p), now});
        written += static_cast<int>(r.changes);
    }
    return written;
}

void mark_installed_r(const std::string& version, const std::string& binary) {
    int64_t now = now_ts();
    db::with_db([&](db::DatabaseConnection& c) {
        // On conflict the source column is left alone, so a catalog row keeps source 'catalog'
        // once marked installed.
        c.execute(
            "INSERT INTO r_versions (version, binary_path, installed, enabled, source, created_at, updated_at) "
            "VALUES (?, ?, 1, 1, 'detected', ?, ?) ON CONFLICT (version) DO UPDATE SET "
            "binary_path = excluded.binary_path, installed = 1, enabled = 1, updated_at = excluded.updated_at",
            {version, binary, now, now});
    });
}

void mark_installed_python(const std::string& version, const std::string& binary) {
    // Probed before the connection is taken: no transaction waits on a child.
    int flag = python_venv_available(binary) ? 1 : 0;
    int64_t now = now_ts();
    db::with_db([&](db::DatabaseConnection& c) {
        c.execute(
            "INSERT INTO python_versions (version, binary_path, installed, enabled, source, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, 'detected', ?, ?) ON CONFLICT (version) DO UPDATE SET "
            "binary_path = excluded.binary_path, installed = excluded.installed, enabled = excluded.enabled, "
            "updated_at = excluded.updated_at",
            {version, binary, flag, flag, now, now});
        // Recording a runtime then makes sure a usable environment exists.
        seed_python_environments(c);
    });
}

void detect_and_record_command_line_runtimes() {
    // A generous limit instead of none: a hanging interpreter must not hang
    // `manage init` for ever.
    constexpr int limit = 120;
    if (auto r = which("R")) {
        if (auto res = run_probe({*r, "--version"}, limit)) {
            // Reads only the first stdout line and takes the word after "version": "R version
            // 4.3.2 (...)" gives "4.3.2". stderr is not consulted here.
            std::string first = res->out.substr(0, res->out.find('\n'));
            std::stringstream ss(first);
            std::vector<std::string> words;
            for (std::string w; ss >> w;) words.push_back(w);
            auto it = std::find(words.begin(), words.end(), "version");
            if (it != words.end() && it + 1 != words.end()) {
                mark_installed_r(*(it + 1), *r);
                log::info(log::ev("r_runtime_recorded").q("version", *(it + 1)).q("binary", *r));
            }
        }
    }
    // Names that resolve to the same path are probed once.
    std::set<std::string> seen;
    for (const char* name : {"python3.13", "python3.12", "python3.11", "python3"}) {
        auto p = which(name);
        if (!p || !seen.insert(*p).second) continue;
        // Prints major.minor, which must match a catalog entry exactly to be recorded.
        auto res = run_probe({*p, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"}, limit);
        if (!res) continue;
        std::string minor = trim(res->out);
        if (!in_python_catalog(minor)) continue;
        mark_installed_python(minor, *p);
        log::info(log::ev("python_runtime_recorded").q("version", minor).q("binary", *p));
    }
}

// Registers each seeder under a name; the counts they return are discarded.
void register_catalog_seed_hooks() {
    db::register_seed_hook("r_catalog", [](db::DatabaseConnection& c) { seed_r_catalog(c); });
    db::register_seed_hook("python_catalog", [](db::DatabaseConnection& c) { seed_python_catalog(c); });
    db::register_seed_hook("python_environments", [](db::DatabaseConnection& c) { seed_python_environments(c); });
    db::register_seed_hook("packages", [](db::DatabaseConnection& c) { seed_packages(c); });
}

}  // namespace bw::runtimes
