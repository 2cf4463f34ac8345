/*
 * Validates user names, versions, package names, node names and home-relative paths, then carries
 * out each provisioning step either by calling the privileged helper through `sudo -n` or directly
 * in the server process. settings() picks the branch on every call through helper_available,
 * directory_storage and real_user_sessions, and arguments are validated before either branch is
 * taken. Contents bound for the helper are Base64-encoded and travel as an argument or on standard
 * input. A descriptor-based directory walk measures disk usage, and run_session_argv builds the
 * command line the helper turns into a limited per-user session.
 */
#include "provision/provision.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <unordered_set>

#include "core/app_logging.hpp"
#include "core/config.hpp"
#include "core/process.hpp"
#include "provision/safe_fs.hpp"
#include "provision/space_guard.hpp"

namespace fs = std::filesystem;

namespace bw::provision {

// Must list the same keys as the helper's package table; a key here without a table entry would
// validate but install nothing.
const std::vector<std::string> ALLOWED_SYSTEM_DEPENDENCIES = {
    "cairo", "cmake", "curl",    "fontconfig", "freetype", "fribidi", "gdal",  "geos",     "git",
    "glu",   "harfbuzz", "jpeg", "libgit2",    "libuv",    "make",    "opengl", "openssl", "pango",
    "png",   "proj",  "sqlite",  "tiff",       "udunits2", "v8",      "x11",   "xml2"};

namespace {

constexpr const char* MSG_USERNAME = "El nombre de usuario debe ser Linux-friendly: minúsculas, números, _ o -.";
constexpr const char* MSG_R_VERSION = "Versión R no válida.";
constexpr const char* MSG_PY_VERSION = "Version Python no valida. Versiones permitidas: 3.11, 3.12, 3.13.";
constexpr const char* MSG_R_PACKAGE = "Nombre de paquete no valido.";
constexpr const char* MSG_PY_PACKAGE = "Nombre de paquete Python no valido.";
constexpr const char* MSG_NODE = "Nodo no valido. Usa IP, DNS corto o nombre DNS.";
constexpr const char* MSG_SYSDEP = "Dependencia de sistema no permitida.";
constexpr const char* MSG_HOME_PATH = "Ruta de home no valida.";
constexpr const char* MSG_QUOTA = "La cuota mínima es 128 MB.";
constexpr const char* MSG_NO_HELPER_R = "El helper privilegiado no está instalado.";
constexpr const char* MSG_NO_HELPER = "El helper privilegiado no esta instalado.";
// Homes and the project store share workspace_root; this name is the latter.
constexpr const char* RESERVED_HOME_NAME = "_projects";
constexpr const char* MSG_RESERVED = "El nombre de usuario esta reservado.";
constexpr const char* PYTHON_SITE = "https://www.python.org/downloads/";

// Plain ASCII range checks, independent of the locale.
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return is_lower(c) || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }

// Empty text does not count as a number.
bool digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

std::string str(int64_t v) { return std::to_string(v); }

// The name must have passed validate_username, so it forms a single path component below
// workspace_root.
std::string home_of(const std::string& user) { return (fs::path(settings().workspace_root) / user).string(); }

std::string trimmed(const std::string& s) { return trim(s); }

}  // namespace

// ---- Conditions -----------------------------------------------------------

bool helper_available() {
    // Only the configured path's existence is checked; whether sudo lets the server run it shows
    // up only when run_helper is called.
    const auto& p = settings().provision_helper;
    if (p.empty()) return false;
    std::error_code ec;
    return fs::exists(p, ec);
}

bool directory_storage() {
    const auto& s = settings();
    // In these modes homes are plain directories on shared storage, so the helper's per-user quota
    // images are not used.
    return s.cluster_mode || s.storage_mode == "nfs" || s.storage_mode == "shared";
}

// Desktop mode turns real per-user sessions off even when they are configured.
bool real_user_sessions() { return settings().real_user_sessions && !settings().desktop_mode; }

bool windows_desktop() { return settings().desktop_windows(); }

// ---- Validation -------------------------------------------------------------

bool is_valid_username(std::string_view n) {
    // 2 to 32 characters, the first a lowercase letter or "_", the rest lowercase letters, digits,
    // "_" or "-": "dev_1" passes, while "1dev", "Dev" and "d" do not.
    if (n.size() < 2 || n.size() > 32) return false;
    if (!(is_lower(n[0]) || n[0] == '_')) return false;
    for (std::size_t i = 1; i < n.size(); ++i) {
        char c = n[i];
        if (!(is_lower(c) || is_digit(c) || c == '_' || c == '-')) return false;
    }
    return true;
}

void validate_username(std::string_view name) {
    if (!is_valid_username(name)) throw ProvisionError(MSG_USERNAME);
}

void validate_r_version(std::string_view v) {
    auto a = v.find('.');
    auto b = a == std::string_view::npos ? a : v.find('.', a + 1);
    if (a == std::string_view::npos || b == std::string_view::npos || !digits(v.substr(0, a)) ||
        !digits(v.substr(a + 1, b - a - 1)) || !digits(v.substr(b + 1)))
        throw ProvisionError(MSG_R_VERSION);
}

void validate_python_runtime_version(std::string_view v) {
    // Only these three exact strings pass; "3.12.1" is rejected.
    if (v != "3.11" && v != "3.12" && v != "3.13") throw ProvisionError(MSG_PY_VERSION);
}

void validate_r_package_name(std::string_view n) {
    // A letter first, then letters, digits or dots: "data.table" passes, while "my_pkg" and ".x"
    // do not.
    bool ok = !n.empty() && is_alpha(n[0]) &&
              std::all_of(n.begin() + 1, n.end(), [](char c) { return is_alnum(c) || c == '.'; });
    if (!ok) throw ProvisionError(MSG_R_PACKAGE);
}

void validate_python_package_name(std::string_view n) {
    // At most 214 characters, starting with a letter or digit.
    bool ok = !n.empty() && n.size() <= 214 && is_alnum(n[0]) &&
              std::all_of(n.begin() + 1, n.end(),
                          [](char c) { return is_alnum(c) || c == '.' || c == '_' || c == '-'; });
    if (!ok) throw ProvisionError(MSG_PY_PACKAGE);
}

void validate_node(std::string_view n) {
    // Letters, digits, "_", ".", ":" and "-" up to 255 characters, enough for IPv4, IPv6 and DNS
    // names; no comma is allowed, so one node cannot split a joined list.
    bool ok = !n.empty() && n.size() <= 255 && std::all_of(n.begin(), n.end(), [](char c) {
        return is_alnum(c) || c == '_' || c == '.' || c == ':' || c == '-';
    });
    if (!ok) throw ProvisionError(MSG_NODE);
}

void validate_system_dependency(std::string_view k) {
    // Both the shape and membership in the allow-list must hold.
    bool shape = !k.empty() && k.size() <= 41 && (is_lower(k[0]) || is_digit(k[0])) &&
                 std::all_of(k.begin() + 1, k.end(),
                             [](char c) { return is_lower(c) || is_digit(c) || c == '_' || c == '-'; });
    bool allowed = std::find(ALLOWED_SYSTEM_DEPENDENCIES.begin(), ALLOWED_SYSTEM_DEPENDENCIES.end(), k) !=
                   ALLOWED_SYSTEM_DEPENDENCIES.end();
    if (!shape || !allowed) throw ProvisionError(MSG_SYSDEP);
}

void validate_quota(int64_t bytes) {
    // MIN_QUOTA_BYTES is the floor; no upper bound is checked here.
    if (bytes < MIN_QUOTA_BYTES) throw ProvisionError(MSG_QUOTA);
}

std::string normalize_home_relative_path(std::string_view path) {
    // Backslashes become slashes, empty and "." parts are dropped, and any ".." part is refused
    // outright: "a\b//./c" becomes "a/b/c", while "a/../b", "/etc" and "./" are rejected.
    std::string t = trim(path);
    std::replace(t.begin(), t.end(), '\\', '/');
    if (t.empty() || t[0] == '/' || t.find('\0') != std::string::npos) throw ProvisionError(MSG_HOME_PATH);
    std::vector<std::string_view> parts;
    std::string_view v(t);
    std::size_t start = 0;
    while (start <= v.size()) {
        std::size_t end = v.find('/', start);
        if (end == std::string_view::npos) end = v.size();
        std::string_view part = v.substr(start, end - start);
        if (part == "..") throw ProvisionError(MSG_HOME_PATH);
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    if (parts.empty()) throw ProvisionError(MSG_HOME_PATH);
    std::string out;
    for (auto p : parts) {
        if (!out.empty()) out += '/';
        out.append(p);
    }
    return out;
}

// ---- Base64 -----------------------------------------------------------------

std::string base64_encode(std::string_view in) {
    // Standard Base64 alphabet with "=" padding; each started group of 3 bytes gives 4 characters,
    // so 5 input bytes give 8.
    static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Full 3-byte groups only; the one or two leftover bytes are handled after the loop.
    for (; i + 2 < in.size(); i += 3) {
        uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
        out += tbl[(n >> 18) & 63];
        out += tbl[(n >> 12) & 63];
        out += tbl[(n >> 6) & 63];
        out += tbl[n & 63];
    }
    if (i + 1 == in.size()) {
        uint32_t n = uint8_t(in[i]) << 16;
        out += tbl[(n >> 18) & 63];
        out += tbl[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
        out += tbl[(n >> 18) & 63];
        out += tbl[(n >> 12) & 63];
        out += tbl[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view in) {
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    // Any character outside the alphabet, including whitespace or line breaks, rejects the whole
    // input.
    if (in.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(in.size() / 4 * 3);
    for (std::size_t i = 0; i < in.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int j = 0; j < 4; ++j) {
            char c = in[i + j];
            if (c == '=') {
                // Padding only at the very end, in the last two places.
                if (i + 4 != in.size() || j < 2) return std::nullopt;
                v[j] = 0;
                ++pad;
            } else {
                if (pad) return std::nullopt;
                v[j] = val(c);
                if (v[j] < 0) return std::nullopt;
            }
        }
        // Padding positions count as zero; one "=" drops the last byte and two drop the last two,
        // so the final quad yields 3, 2 or 1 bytes.
        uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out += char((n >> 16) & 0xff);
        if (pad < 2) out += char((n >> 8) & 0xff);
        if (pad < 1) out += char(n & 0xff);
    }
    return out;
}

// ---- Helper invocation ------------------------------------------------------

std::chrono::seconds helper_time_limit(std::string_view c) {
    using std::chrono::seconds;
    // Per-command timeouts for run_helper; an unlisted command gets seconds(0), which is passed on
    // unchanged as proc::run's timeout.
    if (c == "create-user" || c == "resize-user" || c == "delete-user") return seconds(120);
    if (c == "ensure-session-user" || c == "prepare-session-home" || c == "write-session-file" ||
        c == "cluster-nodes" || c == "write-config")
        return seconds(60);
    if (c == "project-acl") return seconds(180);
    if (c == "install-r" || c == "install-python") return seconds(7200);
    if (c == "install-system-deps" || c == "repair-python-env") return seconds(1800);
    if (c == "cluster-sync") return seconds(900);
    return seconds(0);
}

HelperResult run_helper(const std::string& command, const std::vector<std::string>& args,
                        std::chrono::seconds limit, const std::optional<std::string>& stdin_text) {
    // -n makes sudo fail instead of prompting for a password, so a missing sudo rule surfaces as a
    // nonzero exit.
    std::vector<std::string> argv = {"sudo", "-n", settings().provision_helper, command};
    argv.insert(argv.end(), args.begin(), args.end());
    proc::RunOptions opt;
    opt.timeout = limit;
    opt.stdin_data = stdin_text;
    proc::RunResult r = proc::run(argv, opt);
    if (r.timed_out) {
        log::warning(log::ev("provision_helper_timeout").kv("command", command).kv("limit_s", int64_t(limit.count())));
        throw ProvisionTimeout("El helper de provision no termino en " + std::to_string(limit.count()) +
                               " s (" + command + ").");
    }
    // The error text prefers stderr, then stdout, then a generic message; the exit code goes only
    // to the log.
    if (r.exit_code != 0) {
        std::string msg = trim(r.err);
        if (msg.empty()) msg = trim(r.out);
        if (msg.empty()) msg = "Error de provisión";
        log::warning(log::ev("provision_helper_failed").kv("command", command).kv("rc", r.exit_code));
        throw ProvisionError(msg);
    }
    return {std::move(r.out), std::move(r.err)};
}

namespace {
HelperResult call(const std::string& command, const std::vector<std::string>& args,
                  const std::optional<std::string>& stdin_text = std::nullopt) {
    // Uses the per-command limit from helper_time_limit.
    return run_helper(command, args, helper_time_limit(command), stdin_text);
}

// The kernel limits one argument to 128 KiB; larger Base64 contents go
// through standard input, announced by the argument "-".
constexpr std::size_t MAX_INLINE_B64 = 65536;
struct B64Arg {
    std::string arg;
    std::optional<std::string> stdin_text;
};
// 48000 bytes encode to 64000 characters and go inline; 50000 bytes give 66668 characters and go
// on standard input, with "-" as the argument.
B64Arg b64_arg(std::string_view content) {
    std::string b64 = base64_encode(content);
    if (b64.size() <= MAX_INLINE_B64) return {std::move(b64), std::nullopt};
    return {"-", std::move(b64)};
}
}  // namespace

std::string server_account_for_create() {
    // Takes USER even when it is set but empty, unlike server_account_name.
    auto u = getenv_opt("USER");
    return u ? *u : std::string("ovelt");
}

std::string server_account_name() {
    // USER if non-empty, then the passwd name of the effective uid, then a fixed default.
    if (auto u = getenv_opt("USER"); u && !u->empty()) return *u;
    if (struct passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name) return pw->pw_name;
    return "ovelt";
}

// ---- Client operations ------------------------------------------------------

void ensure_workspace_root_access() {
    const auto& root = settings().workspace_root;
    fs::create_directories(root);
    std::error_code ec;
    // 0710 lets group members enter the root and reach a home by name without listing the other
    // homes. A failing chmod is ignored, while create_directories throws.
    fs::permissions(root, fs::perms(0710), fs::perm_options::replace, ec);
}

WorkspaceInfo ensure_workspace(const std::string& username, int64_t quota_bytes) {
    // With the helper and image storage the helper creates the account and its quota, reported as
    // "image-quota"; otherwise a local 0700 directory is made, reported as "app-quota". Both
    // branches then register the session user.
    validate_username(username);
    validate_quota(quota_bytes);
    if (username == RESERVED_HOME_NAME) throw ProvisionError(MSG_RESERVED);
    std::string home = home_of(username);
    if (helper_available() && !directory_storage()) {
        call("create-user", {username, str(quota_bytes), settings().workspace_root, settings().image_root,
                             server_account_for_create()});
        ensure_session_user(username, home);
        return {home, "image-quota"};
    }
    ensure_workspace_root_access();
    fs::create_directories(home);
    std::error_code ec;
    fs::permissions(home, fs::perms(0700), fs::perm_options::replace, ec);
    ensure_session_user(username, home);
    return {home, "app-quota"};
}

void ensure_session_user(const std::string& username, const std::string& home) {
    validate_username(username);
    ensure_workspace_root_access();
    // Without real user sessions or the helper nothing is registered.
    if (real_user_sessions() && helper_available())
        call("ensure-session-user", {username, home, settings().app_group});
}

void apply_project_permissions(const std::string& project_dir, const std::vector<std::string>& usernames) {
    // A no-op unless real sessions and the helper are both available; every name is validated
    // before the helper is called, and duplicates are dropped keeping first order.
    if (!(real_user_sessions() && helper_available())) return;
    std::vector<std::string> members;
    std::unordered_set<std::string> seen;
    for (const auto& u : usernames) {
        validate_username(u);
        if (seen.insert(u).second) members.push_back(u);
    }
    std::vector<std::string> args = {project_dir, settings().app_user, settings().app_group};
    args.insert(args.end(), members.begin(), members.end());
    call("project-acl", args);
}

std::string prepare_session_home(const std::string& username, const std::string& home,
                                 const std::optional<std::string>& rprofile) {
    validate_username(username);
    // The same path is returned on both branches, even when no rprofile was given and nothing was
    // written there.
    std::string profile_path = (fs::path(home) / ".ovelt" / "Rprofile").string();
    if (real_user_sessions() && helper_available()) {
        // An absent rprofile sends empty content to the helper.
        auto b64 = b64_arg(rprofile ? *rprofile : std::string());
        call("prepare-session-home", {username, home, settings().app_group, b64.arg}, b64.stdin_text);
        return profile_path;
    }
    try {
        fs::create_directories(home);
        make_dirs_beneath(home, "R/library");
        make_dirs_beneath(home, ".ovelt/jobs");
        if (rprofile) write_file_beneath(home, ".ovelt/Rprofile", *rprofile);
    } catch (const std::exception& e) {
        // Any failure in the local steps becomes a ProvisionError carrying the original message.
        throw ProvisionError("No se pudo preparar el home: " + std::string(e.what()));
    }
    return profile_path;
}

std::string write_session_file(const std::string& username, const std::string& home,
                               const std::string& relative_path, const std::string& content) {
    validate_username(username);
    // Normalised before either branch, so both write the same relative path and return home/rel.
    std::string rel = normalize_home_relative_path(relative_path);
    if (real_user_sessions() && helper_available()) {
        auto b64 = b64_arg(content);
        call("write-session-file", {username, home, settings().app_group, rel, b64.arg}, b64.stdin_text);
    } else {
        try {
            fs::create_directories(home);
            write_file_beneath(home, rel, content);
        } catch (const std::exception& e) {
            throw ProvisionError("No se pudo escribir " + rel + ": " + std::string(e.what()));
        }
    }
    return (fs::path(home) / rel).string();
}

void delete_workspace(const std::string& username, bool destroy) {
    validate_username(username);
    if (username == RESERVED_HOME_NAME) throw ProvisionError(MSG_RESERVED);
    const auto& s = settings();
    // With the helper, deletion is always delegated, the destroy choice passed as a trailing
    // "--destroy"; without it, nothing happens unless destroy is set.
    if (helper_available()) {
        std::vector<std::string> args = {username, s.workspace_root, s.image_root};
        if (destroy) args.push_back("--destroy");
        call("delete-user", args);
        return;
    }
    if (!destroy) return;
    fs::path home = home_of(username);
    std::error_code ec;
    if (!fs::is_directory(home, ec)) return;
    // Both paths are canonicalised, so a home that is a link is judged by where it points: with
    // root "/w", a home linking to "/etc" resolves outside and is refused. A home resolving to the
    // root itself is refused too.
    fs::path rhome = fs::canonical(home, ec);
    fs::path rroot = ec ? fs::path() : fs::canonical(s.workspace_root, ec);
    bool inside = false;
    if (!ec && rhome != rroot) {
        auto [ri, hi] = std::mismatch(rroot.begin(), rroot.end(), rhome.begin(), rhome.end());
        inside = ri == rroot.end() && hi != rhome.end();
    }
    if (!inside) throw ProvisionError("La carpeta del usuario queda fuera de la raiz de homes configurada.");
    fs::remove_all(rhome);
}

void resize_workspace(const std::string& username, int64_t quota_bytes) {
    validate_username(username);
    validate_quota(quota_bytes);
    // Without the helper, or on directory storage, this is a silent no-op.
    if (helper_available() && !directory_storage())
        call("resize-user", {username, str(quota_bytes), settings().workspace_root, settings().image_root});
}

std::string install_r_version(const std::string& version) {
    // Validation, then the desktop and helper checks, then disk headroom, so a bad version never
    // reaches the helper; the helper's trimmed output is returned.
    validate_r_version(version);
    if (windows_desktop())
        throw ProvisionError(
            "En Brantle Desktop para Windows R se usa desde la instalacion local del equipo. Instala R para "
            "Windows desde CRAN y pulsa Actualizar para detectarlo.");
    if (!helper_available()) throw ProvisionError(MSG_NO_HELPER_R);
    assert_root_disk_headroom("instalar R " + version);
    return trimmed(call("install-r", {version, settings().r_root}).stdout_text);
}

std::string install_python_runtime(const std::string& version) {
    validate_python_runtime_version(version);
    if (windows_desktop())
        throw ProvisionError(
            std::string("En Brantle Desktop para Windows Python se usa desde la instalacion local del equipo. "
                        "Instala Python desde ") +
            PYTHON_SITE + " con pip y venv habilitados y pulsa Actualizar para detectarlo.");
    if (!helper_available()) throw ProvisionError(MSG_NO_HELPER);
    assert_root_disk_headroom("instalar Python " + version);
    return trimmed(call("install-python", {version, settings().python_runtime_root}).stdout_text);
}

std::string install_system_dependencies(const std::vector<std::string>& keys) {
    std::vector<std::string> clean;
    for (const auto& k : keys) {
        // Keys are trimmed and lowercased before validation, so " Cairo " is accepted as "cairo";
        // duplicates keep first order.
        std::string key = lower(trim(k));
        validate_system_dependency(key);
        if (std::find(clean.begin(), clean.end(), key) == clean.end()) clean.push_back(key);
    }
    // An empty list or a Windows desktop returns an empty message without calling the helper,
    // after validation has still run.
    if (clean.empty() || windows_desktop()) return "";
    if (!helper_available()) throw ProvisionError(MSG_NO_HELPER);
    assert_root_disk_headroom("instalar dependencias de sistema");
    return trimmed(call("install-system-deps", clean).stdout_text);
}

namespace {
void local_python_env_repair(const fs::path& root) {
    std::error_code ec;
    // Directories get exactly 0755; files only gain bits, so a 0600 file becomes 0644. Ownership
    // is untouched and errors on single entries are skipped.
    fs::permissions(root, fs::perms(0755), fs::perm_options::replace, ec);
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        auto st = it->symlink_status(e2);
        if (e2 || fs::is_symlink(st)) continue;  // a chmod would reach the link's target
        if (fs::is_directory(st)) {
            fs::permissions(it->path(), fs::perms(0755), fs::perm_options::replace, e2);
        } else if (fs::is_regular_file(st)) {
            // A file counts as executable if access() grants execute to the server process, or if
            // it sits directly in a bin folder.
            bool exec = ::access(it->path().c_str(), X_OK) == 0 || it->path().parent_path().filename() == "bin";
            fs::permissions(it->path(), fs::perms(exec ? 0755 : 0644), fs::perm_options::add, e2);
        }
    }
}
}  // namespace

void repair_python_environment_permissions(const std::string& env_dir) {
    std::error_code ec;
    // A missing environment is not an error.
    if (!fs::exists(env_dir, ec)) return;
    fs::path p(env_dir);
    bool allowed = false;
    for (const auto& c : p)
        if (c == "python-envs") allowed = true;
    if (!allowed) throw ProvisionError("Ruta de environment Python no permitida para reparacion de permisos.");
    if (helper_available()) {
        try {
            call("repair-python-env", {env_dir, server_account_name(), settings().app_group});
            return;
        } catch (const ProvisionError& e) {
            // Only errors whose lowercased text contains one of these phrases fall back to the
            // local repair; any other helper error is rethrown.
            std::string m = lower(e.what());
            bool fallback = false;
            for (const char* needle : {"comando no soportado", "unsupported", "operation not permitted",
                                       "changing ownership", "permission denied"})
                if (m.find(needle) != std::string::npos) fallback = true;
            if (!fallback) throw;
        }
    }
    local_python_env_repair(p);
}

std::string trigger_cluster_sync(const std::string&) {
    // Cluster mode always counts as directory storage, so the storage mode
    // itself tells whether the data is really shared.
    const auto& s = settings();
    if (!s.cluster_mode || s.storage_mode == "nfs" || s.storage_mode == "shared") return "";
    return "Modo cluster no soportado: Brantle Workbench Cluster requiere NFS compartido.";
}

std::string trigger_cluster_delete_user(const std::string& username) {
    validate_username(username);
    const auto& s = settings();
    // Every outcome, including a helper failure, is returned as a message instead of thrown.
    if (!s.cluster_mode || !(s.storage_mode == "nfs" || s.storage_mode == "shared")) return "";
    if (s.cluster_sync_script.empty())
        return "Mantenimiento de nodos cluster no configurado: falta OVELT_CLUSTER_SYNC_SCRIPT.";
    if (!helper_available()) return "Mantenimiento de nodos cluster no disponible: falta el helper privilegiado.";
    try {
        std::string out = trimmed(call("cluster-sync", {s.cluster_sync_script, "delete-user", username}).stdout_text);
        return out.empty() ? "Eliminacion de usuario propagada en el cluster." : out;
    } catch (const ProvisionError& e) {
        return std::string("No se pudo propagar la eliminacion del usuario en el cluster: ") + e.what();
    }
}

namespace {
void validate_minor(const std::string& version, const char* message) {
    // Keeps the text up to the second dot: "4.3.2" checks "4.3" and "3.12" checks itself, while
    // "4" and "4.x" are rejected.
    auto a = version.find('.');
    std::string minor;
    if (a != std::string::npos) {
        auto b = version.find('.', a + 1);
        minor = version.substr(0, b);
    }
    auto dot = minor.find('.');
    if (dot == std::string::npos || !digits(std::string_view(minor).substr(0, dot)) ||
        !digits(std::string_view(minor).substr(dot + 1)))
        throw ProvisionError(message);
}
}  // namespace

std::string trigger_cluster_delete_package(const std::string& r_version, const std::string& package) {
    // Only validates its arguments and returns an empty message.
    validate_r_package_name(package);
    validate_minor(r_version, "Version menor R no valida.");
    return "";
}

std::string trigger_cluster_delete_python_package(const std::string& python_version, const std::string& package) {
    validate_python_package_name(package);
    validate_minor(python_version, "Version menor Python no valida.");
    return "";
}

std::string trigger_cluster_delete_home_path(const std::string& username, const std::string& relative_path) {
    validate_username(username);
    normalize_home_relative_path(relative_path);
    return "";
}

std::string trigger_cluster_delete_workspace_path(const std::string& relative_path) {
    normalize_home_relative_path(relative_path);
    return "";
}

void schedule_cluster_sync(const std::string&) {
    const auto& s = settings();
    // Only logs a warning, and only for cluster mode on unshared storage.
    if (s.cluster_mode && s.storage_mode != "nfs" && s.storage_mode != "shared")
        log::warning(log::ev("unsupported_cluster_storage_sync_requested").kv("storage", s.storage_mode));
}

void schedule_cluster_file_sync(const std::string& username, const std::vector<std::string>&, bool) {
    const auto& s = settings();
    if (s.cluster_mode && s.storage_mode != "nfs" && s.storage_mode != "shared")
        log::warning(log::ev("unsupported_cluster_file_sync_requested").kv("user", username).kv("storage", s.storage_mode));
}

std::string update_cluster_nodes(const std::vector<std::string>& nodes) {
    const auto& s = settings();
    if (!s.cluster_mode) throw ProvisionError("La gestion de nodos solo esta disponible en la edicion Cluster.");
    std::vector<std::string> clean;
    for (const auto& n : nodes) {
        // Trailing backslashes are stripped, blanks skipped and duplicates dropped: " a ", "b\",
        // "a" gives "a,b".
        std::string t = trim(n);
        while (!t.empty() && t.back() == '\\') t.pop_back();
        t = trim(t);
        if (t.empty()) continue;
        validate_node(t);
        if (std::find(clean.begin(), clean.end(), t) == clean.end()) clean.push_back(t);
    }
    if (clean.empty()) throw ProvisionError("El cluster necesita al menos un nodo.");
    if (!helper_available()) throw ProvisionError("No se puede actualizar la configuracion: falta el helper privilegiado.");
    std::string joined;
    for (const auto& n : clean) joined += (joined.empty() ? "" : ",") + n;
    // The env file is updated first; propagation to the other nodes runs afterwards and its
    // failure is appended as a warning instead of thrown.
    std::string message = trimmed(call("cluster-nodes", {s.env_file, joined}).stdout_text);
    if (message.empty()) message = "Nodos del cluster actualizados.";
    if (!s.cluster_sync_script.empty()) {
        try {
            std::string out = trimmed(call("cluster-sync", {s.cluster_sync_script, "set-nodes", joined}).stdout_text);
            if (!out.empty()) message += "\n" + out;
        } catch (const ProvisionError& e) {
            message += std::string("\nAviso: no se pudo propagar la lista al resto de nodos: ") + e.what();
        }
    }
    return message;
}

std::string write_config_file(const std::string& content) {
    // The size limit is checked before either branch.
    if (content.size() > MAX_CONFIG_BYTES) throw ProvisionError("El fichero de configuracion supera el limite permitido.");
    const auto& s = settings();
    if (!helper_available()) {
        // Replace through a sibling file so a failed write never leaves a
        // truncated configuration behind.
        fs::path target(s.env_file);
        fs::path tmp = target;
        // The sibling is "<env_file>.tmp-<pid>", in the same directory so the rename below
        // replaces the target in one step.
        tmp += ".tmp-" + std::to_string(::getpid());
        {
            // The file holds secrets (database password, key password): the
            // sibling is private from its creation; an existing file's mode
            // is copied below.
            int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
            // Creating the file first with 0600 means the ofstream below opens an already private
            // file instead of creating one with the umask's mode.
            if (fd >= 0) ::close(fd);
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            if (out) {
                out << content;
                out.close();
            }
            // If the sibling cannot be written, the target is overwritten in place instead.
            if (!out) {
                std::error_code ec;
                fs::remove(tmp, ec);
                std::ofstream direct(target, std::ios::binary | std::ios::trunc);
                direct << content;
                direct.close();
                if (!direct) throw ProvisionError("No se pudo escribir el fichero de configuracion " + s.env_file + ".");
                return "Configuracion guardada.";
            }
        }
        std::error_code ec;
        struct stat st {};
        // An existing target's permission bits are copied to the sibling; a new target keeps 0600.
        if (::stat(target.c_str(), &st) == 0) ::chmod(tmp.c_str(), st.st_mode & 07777);
        fs::rename(tmp, target, ec);
        if (ec) {
            fs::remove(tmp, ec);
            throw ProvisionError("No se pudo escribir el fichero de configuracion " + s.env_file + ".");
        }
        return "Configuracion guardada.";
    }
    // The configuration holds secrets: never on a command line, where ps
    // and sudo's log would show it.
    std::string out = trimmed(call("write-config", {s.env_file, "-"}, base64_encode(content)).stdout_text);
    return out.empty() ? "Configuracion guardada." : out;
}

// ---- Disk usage ---------------------------------------------------------------

namespace {

// Matches the kernel's linux_dirent64 record; records have variable length and are stepped through
// by d_reclen.
struct LinuxDirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

// Any directory whose name starts with ".ovelt-trash" is left out of the total; files with that
// prefix still count.
bool is_trash(const char* name) { return std::strncmp(name, ".ovelt-trash", 12) == 0; }

// Raw getdents64 with one large buffer per level: this walk runs on every
// write, and the fewer system calls the closer it gets to du.
// Folders below this depth are reached by a path from the folder at this
// depth instead of holding one open descriptor per level: a user's tree a
// thousand folders deep must not use up the server's descriptors.
constexpr int kOpenLevels = 48;

// `anchor`/`rel`: how a folder deeper than kOpenLevels reaches its children.
int64_t usage_of_dir(int fd, std::vector<char>& buf, int depth = 0, int anchor = -1, const std::string& rel = "") {
    // Takes ownership of fd and closes it before returning. Sizes are apparent sizes from
    // stx_size, not allocated blocks, and a hard-linked file counts once per name.
    int64_t total = 0;
    std::vector<std::string> subdirs;
    for (;;) {
        // Returns the bytes filled, 0 at the end and -1 on error; both end the listing.
        long n = ::syscall(SYS_getdents64, fd, buf.data(), buf.size());
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            auto* e = reinterpret_cast<LinuxDirent64*>(buf.data() + off);
            off += e->d_reclen;
            const char* name = e->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
            unsigned char type = e->d_type;
            struct statx sx;
            // A directory known from d_type needs no statx.
            if (type == DT_DIR) {
                if (!is_trash(name)) subdirs.emplace_back(name);
                continue;
            }
            if (type == DT_LNK) {
                // Links count with their target's size; links to directories are not walked.
                if (::statx(fd, name, AT_STATX_DONT_SYNC, STATX_TYPE | STATX_SIZE, &sx) == 0 && !S_ISDIR(sx.stx_mode))
                    total += static_cast<int64_t>(sx.stx_size);
                continue;
            }
            // Entries whose d_type is not conclusive get one statx that does not follow links.
            if (::statx(fd, name, AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_SIZE, &sx) != 0) continue;
            if (S_ISDIR(sx.stx_mode)) {  // file systems that do not fill d_type
                if (!is_trash(name)) subdirs.emplace_back(name);
            } else if (S_ISLNK(sx.stx_mode)) {
                if (::statx(fd, name, AT_STATX_DONT_SYNC, STATX_TYPE | STATX_SIZE, &sx) == 0 && !S_ISDIR(sx.stx_mode))
                    total += static_cast<int64_t>(sx.stx_size);
            } else {
                total += static_cast<int64_t>(sx.stx_size);
            }
        }
    }
    // Children after the listing is done, so only one buffer is in use at a time.
    if (depth < kOpenLevels) {
        for (const auto& name : subdirs) {
            // fd stays open while each child is walked, as the base for openat.
            int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0)
                total += usage_of_dir(sub, buf, depth + 1, depth + 1 == kOpenLevels ? fd : -1, depth + 1 == kOpenLevels ? name : "");
        }
    } else {
        // This folder's own descriptor is not needed by its children.
        ::close(fd);
        fd = -1;
        for (const auto& name : subdirs) {
            std::string path = rel + "/" + name;
            int sub = ::openat(anchor, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) total += usage_of_dir(sub, buf, depth + 1, anchor, path);
        }
    }
    if (fd >= 0) ::close(fd);
    return total;
}

}  // namespace

int64_t disk_usage(const std::string& path) {
    struct stat st;
    // A missing path measures 0; a link to a file counts as its target's size, and a link to a
    // directory is walked.
    if (::lstat(path.c_str(), &st) != 0) return 0;
    if (S_ISLNK(st.st_mode)) {
        if (::stat(path.c_str(), &st) != 0) return 0;
        if (!S_ISDIR(st.st_mode)) return st.st_size;
    }
    if (!S_ISDIR(st.st_mode)) return st.st_size;
    // The top itself may be reached through a link (homes can be links).
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    // One 256 KiB buffer serves the whole walk, which is why children are listed only after the
    // parent's listing ends.
    std::vector<char> buf(256 * 1024);
    return usage_of_dir(fd, buf);
}

std::optional<std::string> bubblewrap_path() { return proc::find_program("bwrap"); }

// ---- Session launch -----------------------------------------------------------

bool run_session_via_helper() { return real_user_sessions() && helper_available(); }

std::vector<std::string> run_session_argv(const std::string& username, const SessionLimits& limits,
                                          const std::vector<std::string>& command,
                                          const std::vector<std::pair<std::string, std::string>>& env) {
    // Without the helper the command runs unchanged, and the env pairs are not applied on this
    // branch.
    if (!run_session_via_helper()) return command;
    validate_username(username);
    // Negative limits become "0", which the helper reads as no limit.
    auto n = [](int64_t v) { return std::to_string(v < 0 ? 0 : v); };
    std::vector<std::string> argv = {"sudo", "-n", settings().provision_helper, "run-session", username,
                                     n(limits.memory_mb), n(limits.max_processes), n(limits.cpu_percent), "--"};
    // The pairs go through the env program after "--", so they are set after the helper's own
    // environment changes and survive its exec. Limits 512/64/50 with A=1 give "sudo -n <helper>
    // run-session u1 512 64 50 -- env A=1 <command...>".
    if (!env.empty()) {
        argv.push_back("env");
        for (const auto& [k, v] : env) argv.push_back(k + "=" + v);
    }
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

}  // namespace bw::provision
