/*
 * Builds the command lines and environments for R and Python consoles and starts them as child
 * processes. build_r_command and build_python_command each fill a LaunchPlan: a host-path
 * environment, then either the bare interpreter or a bubblewrap command line that binds system
 * trees read-only, binds the workspace at SANDBOX_HOME, hides server directories and re-sets the
 * environment with sandbox paths. In either case _with_real_user may wrap the command in a sudo
 * call to the provision helper. launch then forks and execs the plan on a pty or on pipes. A
 * close-on-exec error pipe lets the parent learn whether exec, or any setup before it, failed.
 */
#include "sessions/sandbox.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fnmatch.h>
#include <system_error>

#include "core/config.hpp"
#include "core/process.hpp"
#include "provision/provision.hpp"

// Read by launch, which copies the server's environment into the child, minus a few prefixes.
extern char** environ;

namespace fs = std::filesystem;

namespace bw::sandbox {

namespace {

// Decided at compile time; on Windows builds sandboxing, resource limits and the temp-dir rewrite
// are all skipped.
bool is_windows() {
#ifdef _WIN32
    return true;
#else
    return false;
#endif
}

bool exists(const std::string& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// The sandbox sees the workspace at /home/ovelt: a host path that begins with
// the workspace root is shown below it.
std::string map_into_sandbox(const std::string& path, const std::string& home) {
    // Plain prefix test: with home "/w/a", "/w/a/run.R" becomes SANDBOX_HOME + "/run.R"; a path
    // that does not start with home is returned unchanged.
    if (!home.empty() && starts_with(path, home)) return std::string(SANDBOX_HOME) + path.substr(home.size());
    return path;
}

bool container_mode_sandboxes(const std::string& mode) {
    // Only these three values enable the sandbox; any other mode runs the interpreter unsandboxed.
    return mode == "auto" || mode == "bwrap" || mode == "bubblewrap";
}

std::optional<std::string> sandbox_program(const std::string& mode) {
    // nullopt means "no sandbox"; otherwise the provisioned bubblewrap path decides.
    if (is_windows() || !container_mode_sandboxes(mode)) return std::nullopt;
    return provision::bubblewrap_path();
}

void merge_runtime_env(EnvList& env, const std::optional<EnvList>& extra) {
    // Empty names are skipped; a name already present is overwritten, so the extra entries win
    // over the defaults set before this call.
    if (!extra) return;
    for (const auto& [k, v] : *extra) {
        if (k.empty()) continue;
        env_set(env, k, v);
    }
}

std::vector<std::string> runtime_setenv_args(const std::optional<EnvList>& extra) {
    std::vector<std::string> out;
    if (!extra) return out;
    for (const auto& [k, v] : *extra) {
        if (k.empty()) continue;
        // The same entries as bwrap --setenv triples, appended after the default --setenv pairs.
        out.insert(out.end(), {"--setenv", k, v});
    }
    return out;
}

void append(std::vector<std::string>& dst, const std::vector<std::string>& src) {
    dst.insert(dst.end(), src.begin(), src.end());
}

// Inside the sandbox the interpreter starts a session of its own and takes
// the pty as its controlling terminal, so Ctrl-C interrupts the running code
// rather than the sandbox.
std::vector<std::string> terminal_taker() {
    // Looked up once per process through the static; when setsid is not found, nothing is
    // prepended and the interpreter is started directly.
    static const std::optional<std::string> setsid = find_program("setsid");
    if (!setsid) return {};
    return {*setsid, "-c"};
}

std::vector<std::string> sandbox_prologue() {
    // Fresh namespaces except the network, a new session, fresh /proc and /dev and a private /tmp;
    // the sandbox ends when its parent does.
    return {"--die-with-parent", "--unshare-all", "--share-net", "--new-session",
            "--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp"};
}

}  // namespace

void env_set(EnvList& env, const std::string& name, const std::string& value) {
    // Linear scan: the first entry with the name is replaced in place, otherwise the pair is
    // appended, so the list keeps its insertion order.
    for (auto& [k, v] : env) {
        if (k == name) {
            v = value;
            return;
        }
    }
    env.emplace_back(name, value);
}

std::optional<std::string> env_get(const EnvList& env, std::string_view name) {
    for (const auto& [k, v] : env)
        if (k == name) return v;
    return std::nullopt;
}

std::optional<std::string> find_program(std::string_view name) {
    // A name containing '/' is only checked for execute permission. Otherwise each PATH entry is
    // tried in order, with an empty entry meaning the current directory: PATH "/a::/b" and name
    // "R" try /a/R, ./R, /b/R.
    if (name.find('/') != std::string_view::npos) {
        std::string p(name);
        return access(p.c_str(), X_OK) == 0 ? std::optional<std::string>(p) : std::nullopt;
    }
    const char* path = std::getenv("PATH");
    // When PATH is unset, this fixed list is searched instead.
    std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        size_t colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + std::string(name);
        struct stat st {};
        // Only a regular file that is executable counts, so a directory with the same name is
        // passed over.
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

std::vector<std::string> _ro_bind_args(const std::string& path) {
    // A missing tree (such as /lib64 on some systems) yields no arguments, because bwrap fails on
    // a bind whose source does not exist.
    if (!exists(path)) return {};
    return {"--ro-bind", path, path};
}

std::vector<std::string> _gpu_device_bind_args(bool enabled, const std::string& dev_dir) {
    // Returns nothing unless enabled. Candidates are the fixed control nodes and then the numbered
    // nodes matching the glob, sorted as strings. Only nodes that exist are bound, each once, with
    // --dev-bind so they stay usable as devices.
    std::vector<std::string> out;
    if (!enabled) return out;
    std::vector<std::string> candidates;
    for (const char* n : {"nvidiactl", "nvidia-uvm", "nvidia-uvm-tools", "nvidia-modeset"})
        candidates.push_back(dev_dir + "/" + n);
    std::error_code ec;
    if (fs::exists(dev_dir, ec)) {
        std::vector<std::string> numbered;
        // Iteration stops at the first directory error, keeping what was collected so far.
        for (fs::directory_iterator it(dev_dir, ec), end; !ec && it != end; it.increment(ec)) {
            std::string name = it->path().filename().string();
            if (fnmatch("nvidia[0-9]*", name.c_str(), 0) == 0) numbered.push_back(name);
        }
        std::sort(numbered.begin(), numbered.end());
        for (const auto& n : numbered) candidates.push_back(dev_dir + "/" + n);
    }
    std::vector<std::string> seen;
    for (const auto& c : candidates) {
        if (!exists(c) || std::find(seen.begin(), seen.end(), c) != seen.end()) continue;
        seen.push_back(c);
        out.insert(out.end(), {"--dev-bind", c, c});
    }
    return out;
}


std::vector<std::string> legacy_library_paths() {
    // Collects the lib folder of each subdirectory of this root. The list is sorted so that the
    // LD_LIBRARY_PATH built from it has a stable order.
    const std::string root = "/opt/ovelt/build-deps";
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return out;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        fs::path lib = it->path() / "lib";
        std::error_code ec2;
        if (fs::is_directory(lib, ec2)) out.push_back(lib.string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> inherited_library_paths() {
    // Splits the server's LD_LIBRARY_PATH on ':', trims each item and drops empty ones and those
    // of the server's packaged bundle. For example, "/app/_internal/" is stripped to
    // "/app/_internal", its last component is "_internal", and so it is dropped.
    std::vector<std::string> out;
    const char* raw = std::getenv("LD_LIBRARY_PATH");
    if (!raw) return out;
    std::string_view rest = raw;
    while (true) {
        size_t colon = rest.find(':');
        std::string item = bw::trim(rest.substr(0, colon));
        if (!item.empty()) {
            std::string stripped = item;
            while (stripped.size() > 1 && stripped.back() == '/') stripped.pop_back();
            std::string last = fs::path(stripped).filename().string();
            bool packaged = last == "_internal" || last.find("_MEI") != std::string::npos ||
                            item.find("/brantle-workbench-backend/_internal") != std::string::npos;
            if (!packaged) out.push_back(item);
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return out;
}

std::string safe_output_name(std::string_view value, std::string_view fallback) {
    // Turns a path into a short file-name stem. "/data/My Report (v2).csv" gives the last
    // component "My Report (v2).csv", drops the extension and replaces each run of other
    // characters with one '_', giving "My_Report_v2_". Trimming then leaves "My_Report_v2".
    std::string source(value.empty() ? fallback : value);
    while (source.size() > 1 && source.back() == '/') source.pop_back();
    size_t slash = source.rfind('/');
    std::string name = slash == std::string::npos ? source : source.substr(slash + 1);
    size_t dot = name.rfind('.');
    // An extension is dropped only when the dot is neither first nor last: ".Rprofile" and "a."
    // keep their dots.
    if (dot != std::string::npos && dot > 0 && dot < name.size() - 1) name.resize(dot);
    if (name.empty()) return std::string(fallback);
    std::string out;
    bool in_run = false;
    for (unsigned char c : name) {
        // Bytes of 0x80 and above are never alphanumeric here, so each run of UTF-8 bytes becomes
        // one '_'.
        bool ok = (c < 0x80 && std::isalnum(c)) || c == '.' || c == '_' || c == '-';
        if (ok) {
            out += static_cast<char>(c);
            in_run = false;
        } else if (!in_run) {
            out += '_';
            in_run = true;
        }
    }
    size_t b = out.find_first_not_of("._-");
    // A name made only of '.', '_' and '-' falls back, as does an empty one; the result is capped
    // at 80 characters.
    if (b == std::string::npos) return std::string(fallback);
    size_t e = out.find_last_not_of("._-");
    out = out.substr(b, e - b + 1);
    if (out.size() > 80) out.resize(80);
    return out;
}

std::string r_session_tmp_dir(const std::string& home, const std::string& username) {
    // Defaults to .ovelt/tmp in the workspace. Off Windows, a path containing a space is replaced
    // by a per-user folder under the data dir, and then, if that has a space too, by a /tmp folder
    // named with the uid and user.
    std::string dir = (fs::path(home) / ".ovelt" / "tmp").string();
    if (!is_windows() && dir.find(' ') != std::string::npos) {
        std::string safe_user = safe_output_name(username, "desktop");
        dir = (fs::path(settings().data_dir) / "tmp" / "r" / safe_user).string();
        if (dir.find(' ') != std::string::npos)
            dir = "/tmp/brantle-desktop-r-" + std::to_string(getuid()) + "-" + safe_user;
    }
    fs::create_directories(dir);  // a failure propagates to the caller
    std::error_code ec;
    // Set to owner-only (0700); a failure to set the mode is ignored.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    return dir;
}

int64_t windows_creation_flags() { return is_windows() ? 134217728 : 0; }

bool can_run_as_real_user() {
    const auto& s = settings();
    // All four conditions must hold: the setting is on, the server is not in desktop mode, and a
    // helper is configured and exists on disk.
    if (!s.real_user_sessions || s.desktop_mode || s.provision_helper.empty()) return false;
    return exists(s.provision_helper);
}

std::vector<std::string> _with_real_user(const std::vector<std::string>& command, const std::string& username,
                                         int64_t memory_limit_mb, int64_t max_processes,
                                         int64_t cpu_limit_percent, const std::optional<EnvList>& env) {
    // Without real-user sessions the command is returned unchanged. Otherwise the result is "sudo
    // -n helper run-session user mem procs cpu -- [env K=V ...] command", so the environment
    // reaches the command through env.
    if (!can_run_as_real_user()) return command;
    std::vector<std::string> inner;
    if (env && !env->empty()) {
        inner.push_back("env");
        for (const auto& [k, v] : *env) inner.push_back(k + "=" + v);
    }
    append(inner, command);
    // Negative limits are passed as "0"; for example, a memory limit of -1 becomes the argument
    // "0".
    auto num = [](int64_t v) { return std::to_string(v < 0 ? 0 : v); };
    std::vector<std::string> out = {"sudo", "-n", settings().provision_helper, "run-session", username,
                                    num(memory_limit_mb), num(max_processes), num(cpu_limit_percent), "--"};
    append(out, inner);
    return out;
}

ChildPrep limit_preexec(int64_t memory_limit_mb, int64_t max_processes) {
    // Always asks for a new session. Limits are applied only in server mode and off Windows; 512
    // MB becomes 536870912 bytes, and a zero or negative value leaves that limit unset.
    ChildPrep p;
    p.new_session = true;
    p.limits = !settings().desktop_mode && !is_windows();
    if (p.limits) {
        if (memory_limit_mb > 0) p.address_space_bytes = static_cast<uint64_t>(memory_limit_mb) * 1024 * 1024;
        if (max_processes > 0) p.max_processes = static_cast<uint64_t>(max_processes);
    }
    return p;
}

int ChildPrep::apply() const noexcept {
    // Runs in the forked child, so it returns an errno value (0 on success) instead of throwing,
    // and calls only setsid, getrlimit and setrlimit.
    if (new_session && setsid() < 0) return errno;
    if (!limits) return 0;
    // A hard limit can only be lowered without privileges: a request above
    // the current hard limit keeps that limit rather than failing the start.
    auto set = [](int resource, uint64_t value) -> int {
        struct rlimit cur {};
        rlim_t v = static_cast<rlim_t>(value);
        // For example, a request of 8 GiB under a hard limit of 4 GiB sets both the soft and the
        // hard limit to 4 GiB; an unlimited hard limit takes the request as it is.
        if (getrlimit(resource, &cur) == 0 && cur.rlim_max != RLIM_INFINITY && v > cur.rlim_max) v = cur.rlim_max;
        struct rlimit lim {v, v};
        return setrlimit(resource, &lim) == 0 ? 0 : errno;
    };
    if (address_space_bytes > 0)
        if (int e = set(RLIMIT_AS, address_space_bytes)) return e;
    if (max_processes > 0)
        if (int e = set(RLIMIT_NPROC, max_processes)) return e;
    return 0;
}

namespace {

// `p` is `root` or lies below it.
bool below(const std::string& p, const std::string& root) {
    // The added '/' makes "/opt/R" lie below "/opt" while "/optx" does not; an empty root matches
    // nothing.
    return !root.empty() && (p == root || starts_with(p, root + "/"));
}

// The server's own files inside trees bound into a sandbox (/etc, /opt,
// /srv): hidden, since a console that runs as the server's account (no
// real-user sessions) could read them there. A folder holding something the
// interpreter needs stays.
std::vector<std::string> hide_server_files(const std::vector<std::string>& bound, const std::vector<std::string>& needed) {
    // For each server directory that a bound tree exposes, a tmpfs is mounted over it, and the env
    // file is covered by a read-only /dev/null. These arguments follow the read-only binds, so
    // they are applied over them.
    const auto& s = settings();
    auto visible = [&](const std::string& p) {
        return std::any_of(bound.begin(), bound.end(), [&](const std::string& b) { return below(p, b); });
    };
    std::vector<std::string> args;
    std::error_code ec;
    for (const std::string& dir : {s.data_dir, s.workspace_root, s.image_root, s.job_log_dir, s.config_backup_dir}) {
        if (dir.empty() || !visible(dir) || !fs::is_directory(dir, ec)) continue;
        // A directory that contains a needed path stays visible. For example, with data_dir /opt/R
        // and the binary under /opt/R/4.3/bin, /opt/R is not hidden.
        if (std::any_of(needed.begin(), needed.end(), [&](const std::string& n) { return below(n, dir); })) continue;
        append(args, {"--tmpfs", dir});
    }
    if (!s.env_file.empty() && visible(s.env_file) && fs::is_regular_file(s.env_file, ec))
        append(args, {"--ro-bind", "/dev/null", s.env_file});
    return args;
}

}  // namespace

std::vector<std::string> r_batch_command(const std::string& binary, const std::string& batch_file) {
    // Non-interactive run: output without the banner or prompt echo, no workspace save or restore,
    // UTF-8 input, and the script read with -f.
    return {binary, "--slave", "--no-save", "--no-restore", "--encoding=UTF-8", "-f", batch_file};
}

LaunchPlan build_r_command(const std::string& binary, const std::string& home, const std::string& shared_lib,
                           const std::string& profile, const std::string& username, const LaunchOptions& opts) {
    // Build-deps libraries come first, so they take precedence over inherited entries. The temp
    // dir is created on the host here even when a sandbox is used.
    std::vector<std::string> libs = legacy_library_paths();
    append(libs, inherited_library_paths());
    const std::string tmp = r_session_tmp_dir(home, username);
    const std::string joined = join(libs, ":");

    EnvList env = {
        {"HOME", home},
        {"USER", username},
        {"LOGNAME", username},
        {"R_LIBS_USER", (fs::path(home) / "R" / "library").string()},
        {"R_PROFILE_USER", profile},
        {"OVELT_SHARED_LIB", shared_lib},
        {"TERM", "xterm-256color"},
        {"TMPDIR", tmp},
        {"TEMP", tmp},
        {"TMP", tmp},
    };
    // Locale and library path are set only off Windows, after the base list, so they replace any
    // earlier values.
    if (!is_windows()) {
        env_set(env, "LC_ALL", "C.UTF-8");
        env_set(env, "LANG", "C.UTF-8");
        env_set(env, "LD_LIBRARY_PATH", joined);
    }
    merge_runtime_env(env, opts.extra_env);

    // An interactive console runs quietly, without saving or restoring the workspace; with a batch
    // file, r_batch_command is used instead.
    auto interpreter = [&](const std::string& exe, const std::optional<std::string>& batch) {
        if (batch) return r_batch_command(exe, *batch);
        return std::vector<std::string>{exe, "--quiet", "--no-save", "--no-restore"};
    };

    LaunchPlan plan;
    plan.env = env;
    plan.runs_as_real_user = can_run_as_real_user();
    auto bwrap = sandbox_program(settings().r_session_container);
    // No sandbox: the host binary runs with the host-path environment, possibly wrapped for the
    // real user.
    if (!bwrap) {
        plan.argv = _with_real_user(interpreter(binary, opts.batch_file), username, opts.memory_limit_mb,
                                    opts.max_processes, opts.cpu_limit_percent, env);
        return plan;
    }

    std::vector<std::string> v = {*bwrap};
    append(v, sandbox_prologue());
    // These trees are bound read-only when present and are also the trees hide_server_files checks
    // for exposed server directories.
    const std::vector<std::string> r_trees = {"/usr", "/bin", "/lib", "/lib64", "/etc", "/opt/R", "/opt/ovelt/build-deps"};
    for (const auto& p : r_trees) append(v, _ro_bind_args(p));
    append(v, hide_server_files(r_trees, {binary, shared_lib}));
    append(v, _gpu_device_bind_args(opts.gpu_devices));
    // The workspace is writable at SANDBOX_HOME, the shared library is read-only at
    // SANDBOX_R_LIBS, and the working directory is SANDBOX_HOME.
    append(v, {"--bind", home, SANDBOX_HOME, "--ro-bind", shared_lib, SANDBOX_R_LIBS, "--chdir", SANDBOX_HOME});
    // Inside the sandbox the same variables are set again with sandbox paths instead of the host
    // paths in plan.env.
    append(v, {"--setenv", "HOME", SANDBOX_HOME, "--setenv", "USER", username, "--setenv", "LOGNAME", username,
               "--setenv", "R_LIBS_USER", std::string(SANDBOX_HOME) + "/R/library",
               "--setenv", "R_PROFILE_USER", SANDBOX_R_PROFILE,
               "--setenv", "OVELT_SHARED_LIB", SANDBOX_R_LIBS,
               "--setenv", "TERM", "xterm-256color",
               "--setenv", "TMPDIR", SANDBOX_R_TMP, "--setenv", "TEMP", SANDBOX_R_TMP,
               "--setenv", "TMP", SANDBOX_R_TMP});
    // LD_LIBRARY_PATH is set inside only when at least one library folder was found.
    if (!libs.empty()) append(v, {"--setenv", "LD_LIBRARY_PATH", joined});
    append(v, runtime_setenv_args(opts.extra_env));
    append(v, terminal_taker());
    std::optional<std::string> batch;
    // The batch file and the binary are mapped only if they lie in the workspace; paths elsewhere
    // are used unchanged, since the system trees are bound at their own paths.
    if (opts.batch_file) batch = map_into_sandbox(*opts.batch_file, home);
    append(v, interpreter(map_into_sandbox(binary, home), batch));

    // The whole bwrap command is wrapped, and the host-path env is what the real-user wrapper
    // passes through env.
    plan.argv = _with_real_user(v, username, opts.memory_limit_mb, opts.max_processes, opts.cpu_limit_percent, env);
    plan.sandboxed = true;
    return plan;
}

LaunchPlan build_python_command(const std::string& binary, const std::string& home,
                                const std::string& shared_lib, const std::string& startup,
                                const std::string& username, const LaunchOptions& opts) {
    std::string pythonpath = shared_lib;
    // The shared library comes first, then the server's own PYTHONPATH joined with the platform
    // separator; an empty or unset PYTHONPATH adds nothing.
    if (const char* own = std::getenv("PYTHONPATH"); own && *own) pythonpath += (is_windows() ? ";" : ":") + std::string(own);
    const std::string joined = join(inherited_library_paths(), ":");

    EnvList env = {
        {"HOME", home},
        {"USER", username},
        {"LOGNAME", username},
        {"PYTHONUSERBASE", (fs::path(home) / ".local").string()},
        {"PYTHONPATH", pythonpath},
        {"PYTHONSTARTUP", startup},
        {"PYTHONUNBUFFERED", "1"},
        {"PYTHONIOENCODING", "utf-8"},
        {"LC_ALL", "C.UTF-8"},
        {"LANG", "C.UTF-8"},
        {"TERM", "xterm-256color"},
    };
    // Unlike the R command, only the inherited library paths are used, with no build-deps folders.
    if (!is_windows()) env_set(env, "LD_LIBRARY_PATH", joined);
    merge_runtime_env(env, opts.extra_env);

    auto interpreter = [&](const std::optional<std::string>& batch) {
        if (batch) return std::vector<std::string>{binary, *batch};
        return std::vector<std::string>{binary, "-i", "-q"};
    };

    LaunchPlan plan;
    plan.env = env;
    plan.runs_as_real_user = can_run_as_real_user();
    const auto& s = settings();
    // An empty Python setting falls back to the R container setting.
    auto bwrap = sandbox_program(s.python_session_container.empty() ? s.r_session_container
                                                                     : s.python_session_container);
    if (!bwrap) {
        plan.argv = _with_real_user(interpreter(opts.batch_file), username, opts.memory_limit_mb,
                                    opts.max_processes, opts.cpu_limit_percent, env);
        return plan;
    }

    // /opt and /srv are always bound. The binary's prefix (the parent of its bin folder) and the
    // shared library are added when they lie outside those two, once each; for example,
    // /usr/local/py/bin/python3 adds /usr/local/py.
    std::vector<std::string> extra = {"/opt", "/srv"};
    auto add_extra = [&](const std::string& p) {
        if (p.empty() || below(p, "/opt") || below(p, "/srv")) return;
        if (std::find(extra.begin(), extra.end(), p) == extra.end()) extra.push_back(p);
    };
    fs::path bin_dir = fs::path(binary).parent_path();
    if (bin_dir.filename() == "bin") add_extra(bin_dir.parent_path().string());
    add_extra(shared_lib);

    std::vector<std::string> v = {*bwrap};
    append(v, sandbox_prologue());
    for (const char* p : {"/usr", "/bin", "/lib", "/lib64", "/etc"}) append(v, _ro_bind_args(p));
    for (const auto& p : extra) append(v, _ro_bind_args(p));
    {
        // Hidden-file checks cover the extra trees and /etc; the Python env and runtime roots
        // count as needed, so directories holding them stay visible.
        std::vector<std::string> trees = extra;
        trees.push_back("/etc");
        append(v, hide_server_files(trees, {binary, shared_lib, s.python_env_root, s.python_runtime_root}));
    }
    append(v, _gpu_device_bind_args(opts.gpu_devices));
    // The shared library is not bound separately: it is visible at its host path through the extra
    // trees, which is why PYTHONPATH below uses the host path.
    append(v, {"--bind", home, SANDBOX_HOME, "--chdir", SANDBOX_HOME});
    append(v, {"--setenv", "HOME", SANDBOX_HOME, "--setenv", "USER", username, "--setenv", "LOGNAME", username,
               "--setenv", "PYTHONUSERBASE", std::string(SANDBOX_HOME) + "/.local",
               "--setenv", "PYTHONPATH", shared_lib,
               "--setenv", "PYTHONSTARTUP", SANDBOX_PY_STARTUP,
               "--setenv", "PYTHONUNBUFFERED", "1",
               "--setenv", "PYTHONIOENCODING", "utf-8",
               "--setenv", "TERM", "xterm-256color"});
    append(v, runtime_setenv_args(opts.extra_env));
    append(v, terminal_taker());
    std::optional<std::string> batch;
    if (opts.batch_file) batch = map_into_sandbox(*opts.batch_file, home);
    // The Python binary is not remapped; it is reached through the bound trees at its host path.
    append(v, interpreter(batch));

    plan.argv = _with_real_user(v, username, opts.memory_limit_mb, opts.max_processes, opts.cpu_limit_percent, env);
    plan.sandboxed = true;
    return plan;
}

// ---- launch ---------------------------------------------------------------

namespace {

// Keeps the strings and a null-terminated pointer array into them for exec. The store must not
// change after get(), or the pointers would dangle.
struct CStrings {
    std::vector<std::string> store;
    std::vector<char*> ptrs;
    char** get() {
        ptrs.clear();
        for (auto& s : store) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
        return ptrs.data();
    }
};

// Resets the descriptor to -1, so repeated calls on the same variable close it only once.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool open_pty_pair(int& master, int& slave) {
    // O_NOCTTY keeps the server from acquiring the terminal; on any later failure the master is
    // closed and both ends are set to -1.
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return false;
    char name[128];
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0 ||
        (slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0) {
        ::close(master);
        master = slave = -1;
        return false;
    }
    return true;
}

}  // namespace

// Starts a plan and returns the child's pid with either a pty master or the stdin and stdout pipe
// ends. It throws std::system_error when pipes, fork or any child-side step up to exec fails.
Child launch(const LaunchPlan& plan, const std::string& workspace_root, int64_t memory_limit_mb,
             int64_t max_processes, bool use_pty) {
    if (plan.argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "empty command");

    // Everything the child needs is prepared before the fork: after it, only
    // async-signal-safe calls are allowed in a threaded server.
    CStrings args;
    args.store = plan.argv;
    CStrings envs;
    {
        // The child environment is the server's environment, minus its own prefixed settings and
        // minus names the plan sets, followed by the plan's entries.
        std::vector<std::string> names;
        for (const auto& [k, v] : plan.env) names.push_back(k);
        for (char** e = environ; e && *e; ++e) {
            std::string_view kv = *e;
            std::string name(kv.substr(0, kv.find('=')));
            // The server's own settings stay with the server: they include the
            // database address with its password and the TLS key password.
            if (starts_with(name, "OVELT_") || starts_with(name, "BRANTLE_")) continue;
            if (std::find(names.begin(), names.end(), name) == names.end()) envs.store.emplace_back(kv);
        }
        for (const auto& [k, v] : plan.env) envs.store.push_back(k + "=" + v);
    }
    // With a real-user wrapper, the child starts in "/" and applies no session or limits here,
    // since the helper takes care of them; otherwise it starts in the workspace root with the
    // ChildPrep.
    const std::string cwd = plan.runs_as_real_user ? std::string("/") : workspace_root;
    const bool prepare = !plan.runs_as_real_user;
    const ChildPrep prep = limit_preexec(memory_limit_mb, max_processes);
    // Unsandboxed, the interpreter itself must own the terminal for Ctrl-C
    // to reach it; the sandbox takes it inside instead (see LaunchPlan).
    const bool take_terminal = !plan.sandboxed;

    Child child;
    int slave = -1;
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
    if (use_pty) {
        // Both ends close-on-exec from the start: a child another thread
        // forks meanwhile must not inherit the console's terminal.
        if (!open_pty_pair(child.master_fd, slave)) {
            // When no pty can be opened, the console falls back to pipes instead of failing.
            child.master_fd = slave = -1;
            use_pty = false;
        }
    }
    if (!use_pty) {
        if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
            int e = errno;
            for (int* fd : {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1]}) close_fd(*fd);
            throw std::system_error(e, std::generic_category(), "pipe");
        }
    }
    // The child writes its errno here before exiting with 127. Because the pipe is close-on-exec,
    // a successful exec closes it, and the parent's read then sees end of file.
    int err_pipe[2];
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        int e = errno;
        close_fd(child.master_fd);
        close_fd(slave);
        for (int* fd : {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1]}) close_fd(*fd);
        throw std::system_error(e, std::generic_category(), "pipe");
    }
    // Built before the fork, so the child only hands ready pointers to execvpe.
    char** argv = args.get();
    char** envp = envs.get();

    pid_t pid = fork();
    if (pid == 0) {
        auto fail = [&](int e) {
            ssize_t w = ::write(err_pipe[1], &e, sizeof e);
            (void)w;
            _exit(127);
        };
        // The server's blocked signals and default-changed handlers would otherwise carry over
        // into the child across exec; all are reset to defaults.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        if (prepare) {
            // In the prepare case this is where the new session, needed for TIOCSCTTY below, is
            // created.
            if (int e = prep.apply()) fail(e);
        } else if (setsid() < 0) {
            // run-session is signalled as a group as well
            fail(errno);
        }
        if (slave >= 0) {
            // Makes the pty the controlling terminal; its result is not checked, so the start
            // continues even if this fails.
            if (take_terminal) ioctl(slave, TIOCSCTTY, 0);
            if (dup2(slave, 0) < 0 || dup2(slave, 1) < 0 || dup2(slave, 2) < 0) fail(errno);
        } else {
            // In pipe mode stdout and stderr share one pipe, so the reader gets both streams in
            // the order they are written.
            if (dup2(in_pipe[0], 0) < 0 || dup2(out_pipe[1], 1) < 0 || dup2(out_pipe[1], 2) < 0) fail(errno);
        }
        if (chdir(cwd.c_str()) != 0) fail(errno);
        // The error pipe's write end is passed here because it must stay open until exec.
        proc::close_inherited(err_pipe[1]);
        execvpe(argv[0], argv, envp);
        fail(errno);
    }
    // errno is saved before the closes below can change it.
    int fork_errno = errno;
    // The parent closes the child's ends. Without closing err_pipe[1], the read below would never
    // see end of file after a successful exec.
    close_fd(err_pipe[1]);
    close_fd(slave);
    close_fd(in_pipe[0]);
    close_fd(out_pipe[1]);
    if (pid < 0) {
        close_fd(err_pipe[0]);
        close_fd(child.master_fd);
        close_fd(in_pipe[1]);
        close_fd(out_pipe[0]);
        throw std::system_error(fork_errno, std::generic_category(), "fork");
    }
    int child_errno = 0;
    ssize_t n;
    // Blocks until exec succeeds (end of file) or the child reports an errno; anything other than
    // a full int counts as success.
    do {
        n = ::read(err_pipe[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    close_fd(err_pipe[0]);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        // The failed child is reaped so it does not linger as a zombie, and the error carries the
        // child's errno and the program name.
        int st;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        close_fd(child.master_fd);
        close_fd(in_pipe[1]);
        close_fd(out_pipe[0]);
        throw std::system_error(child_errno, std::generic_category(), plan.argv[0]);
    }
    child.pid = pid;
    // In pty mode both pipe fields are -1 and master_fd carries all I/O; in pipe mode master_fd is
    // -1.
    child.stdin_fd = in_pipe[1];
    child.stdout_fd = out_pipe[0];
    return child;
}

}  // namespace bw::sandbox
