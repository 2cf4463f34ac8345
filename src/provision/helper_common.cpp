/*
 * Shared machinery for a privileged provisioning helper. It loads a key=value configuration that
 * must be owned by root and not writable by group or others, looks up accounts and groups, and
 * checks command arguments against that configuration. It also runs child commands with a timeout,
 * replaces files atomically and runs callbacks as another user in a forked child. dispatch maps a
 * command name to its handler, logs the action to syslog, and turns exceptions into exit codes.
 * Handlers receive the Config explicitly, and stdout is flushed before any fork so buffered output
 * is not duplicated.
 */
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "core/config.hpp"
#include "core/process.hpp"
#include "provision/helper.hpp"
#include "provision/provision.hpp"

namespace fs = std::filesystem;

namespace bw::provision::helper {

// ---- Configuration -------------------------------------------------------------

Config parse_config(std::string_view text) {
    // Each line that is not blank and not a comment must hold key=value. Keys and values are
    // trimmed, and unknown keys throw, so a typo fails loudly instead of being ignored.
    Config c;
    std::istringstream in{std::string(text)};
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        // Comments are detected after trimming, so an indented "  # note" is skipped too.
        std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        auto eq = t.find('=');
        if (eq == std::string::npos)
            throw Failure("Linea " + std::to_string(n) + " de la configuracion del helper sin '='.");
        std::string key = trim(t.substr(0, eq));
        std::string value = trim(t.substr(eq + 1));
        // Only one pair of matching outer quotes is removed: "'/srv/ws'" becomes /srv/ws. A lone
        // quote character or mismatched quotes stay as written.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        // Path keys must be absolute; they are normalized lexically and lose trailing slashes, so
        // "/srv//ws/../img/" becomes "/srv/img" while "/" stays "/".
        auto path_value = [&](std::string& dst) {
            if (value.empty() || value[0] != '/')
                throw Failure("La clave " + key + " de la configuracion del helper debe ser una ruta absoluta.");
            dst = fs::path(value).lexically_normal().string();
            while (dst.size() > 1 && dst.back() == '/') dst.pop_back();
        };
        // A repeated key simply overwrites the earlier value.
        if (key == "workspace_root") path_value(c.workspace_root);
        else if (key == "image_root") path_value(c.image_root);
        else if (key == "env_file") path_value(c.env_file);
        else if (key == "r_root") path_value(c.r_root);
        else if (key == "python_runtime_root") path_value(c.python_runtime_root);
        else if (key == "python_env_root") path_value(c.python_env_root);
        else if (key == "cluster_sync_script") { if (!value.empty()) path_value(c.cluster_sync_script); }
        else if (key == "r_builds_dir") { if (!value.empty()) path_value(c.r_builds_dir); }
        else if (key == "app_group") c.app_group = value;
        else if (key == "server_user") c.server_user = value;
        else if (key == "cgroup_name") c.cgroup_name = value;
        else if (key == "min_uid") c.min_uid = parse_whole(value, "min_uid");
        else if (key == "quota_images") c.quota_images = parse_flag(value);
        else throw Failure("Clave desconocida en la configuracion del helper: " + key);
    }
    // These checks run after all lines are read, so they also apply to defaults when a key is
    // absent.
    if (!is_valid_username(c.server_user)) throw Failure("server_user no valido en la configuracion del helper.");
    if (!is_valid_username(c.app_group)) throw Failure("app_group no valido en la configuracion del helper.");
    if (!is_valid_username(c.cgroup_name)) throw Failure("cgroup_name no valido en la configuracion del helper.");
    return c;
}

Config load_config() {
    std::string path = DEFAULT_CONFIG_PATH;
    bool explicit_path = false;
    // Under sudo the caller's environment must not choose the configuration.
    if (!getenv_opt("SUDO_UID")) {
        // The override is honoured only when set and non-empty, and it marks the path as explicit
        // so a missing file becomes an error.
        if (auto p = getenv_opt(CONFIG_ENV); p && !p->empty()) {
            path = *p;
            explicit_path = true;
        }
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // A missing default file yields a default-constructed Config without going through
        // parse_config, so its username checks do not run.
        if (!explicit_path && errno == ENOENT) return Config{};
        throw Failure("No se puede leer la configuracion del helper " + path + ": " + std::strerror(errno));
    }
    // Mask 022 selects the group and other write bits: mode 0644 passes, 0664 or 0646 is refused.
    // stat follows symlinks, so the checks apply to the resolved file.
    if (st.st_uid != 0 || (st.st_mode & 022) != 0)
        throw Failure("La configuracion del helper " + path +
                      " debe pertenecer a root y no ser escribible por el grupo ni por otros.");
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return parse_config(ss.str());
}

// ---- Accounts ---------------------------------------------------------------------

std::optional<Account> find_account(const std::string& name) {
    // Any lookup error, including a buffer too small for the entry, is reported as nullopt, the
    // same as an unknown user.
    std::vector<char> buf(16384);
    struct passwd pw {}, *res = nullptr;
    if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res) != 0 || !res) return std::nullopt;
    // A null home directory becomes an empty string.
    return Account{pw.pw_name, pw.pw_uid, pw.pw_gid, pw.pw_dir ? pw.pw_dir : ""};
}

std::optional<gid_t> find_group(const std::string& name) {
    std::vector<char> buf(65536);
    struct group gr {}, *res = nullptr;
    if (::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &res) != 0 || !res) return std::nullopt;
    return gr.gr_gid;
}

// Returns false if either the user or the group is unknown. The primary group is tested first to
// skip the group-list call.
bool in_group(const std::string& user, const std::string& group) {
    auto acc = find_account(user);
    auto gid = find_group(group);
    if (!acc || !gid) return false;
    if (acc->gid == *gid) return true;
    int n = 64;
    std::vector<gid_t> groups(n);
    while (::getgrouplist(user.c_str(), acc->gid, groups.data(), &n) < 0) groups.resize(n);
    groups.resize(n);
    return std::find(groups.begin(), groups.end(), *gid) != groups.end();
}

// Reads raw bytes from fd 0 until EOF and retries on EINTR. No decoding happens here.
std::string read_b64_stdin() {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Failure("No se pudo leer la entrada estandar.");
        }
        out.append(buf, static_cast<std::size_t>(n));
        // The 256 MiB cap (268435456 bytes) is checked after each append, so the buffer can exceed
        // it by at most one 64 KiB read before the refusal.
        if (out.size() > (256u << 20)) throw Refusal("Contenido demasiado grande.");
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// ---- Checks ---------------------------------------------------------------------------

void require_count(const Args& a, std::size_t min, std::size_t max) {
    // Both bounds are inclusive.
    if (a.size() < min || a.size() > max) throw Refusal("Numero de argumentos no valido.");
}

void require_equal(const std::string& got, const std::string& want, const char* what) {
    // Only absolute paths are normalized; relative ones are compared as written. For example,
    // "/srv/ws/" equals "/srv/ws".
    auto norm = [](const std::string& p) {
        if (p.empty() || p[0] != '/') return p;
        std::string n = fs::path(p).lexically_normal().string();
        while (n.size() > 1 && n.back() == '/') n.pop_back();
        return n;
    };
    // An empty configured value always refuses, so an unset key can never be matched by any
    // argument.
    if (want.empty() || norm(got) != norm(want))
        throw Refusal(std::string("El argumento ") + what + " no coincide con la configuracion del helper.");
}

void require_username(const std::string& name) {
    validate_username(name);
    if (name == "_projects") throw Refusal("El nombre de usuario esta reservado.");
}

// Digits only, with no sign and at most 18 characters, so the largest value, 999999999999999999,
// stays below the int64 maximum and stoll cannot overflow.
int64_t parse_whole(const std::string& text, const char* what) {
    if (text.empty() || text.size() > 18 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw Refusal(std::string("Valor numerico no valido para ") + what + ".");
    return std::stoll(text);
}

std::string expected_home(const Config& cfg, const std::string& user) { return cfg.workspace_root + "/" + user; }

// With workspace_root /srv/ws and user alice, "/srv/ws/alice/" and "/srv/ws/./alice" are accepted;
// a relative home is compared unnormalized and so never matches.
void require_home(const Config& cfg, const std::string& user, const std::string& home) {
    std::string n = home.empty() || home[0] != '/' ? home : fs::path(home).lexically_normal().string();
    while (n.size() > 1 && n.back() == '/') n.pop_back();
    if (n != expected_home(cfg, user)) throw Refusal("El home indicado no corresponde al usuario.");
}

Account require_managed_account(const Config& cfg, const std::string& user) {
    auto acc = find_account(user);
    if (!acc) throw Failure("La cuenta Linux " + user + " no existe.");
    // The uid is widened to int64 to compare with the signed min_uid. Besides low uids, uid 65534
    // and the server account itself are excluded.
    if (static_cast<int64_t>(acc->uid) < cfg.min_uid || acc->uid == 65534 || user == cfg.server_user)
        throw Refusal("La cuenta Linux " + user + " no es gestionable por el helper.");
    return *acc;
}

// ---- Processes and files ----------------------------------------------------------------

std::string run_checked(const std::vector<std::string>& argv, const std::string& what, std::chrono::seconds limit,
                        bool echo) {
    // stderr is merged into the output so the failure message carries the tool's diagnostics.
    // LC_ALL=C keeps that text in a fixed locale.
    proc::RunOptions o;
    o.timeout = limit;
    o.merge_stderr = true;
    o.env_add = {{"LC_ALL", "C"}, {"DEBIAN_FRONTEND", "noninteractive"}};
    proc::RunResult r = proc::run(argv, o);
    // With echo set, output is printed even when the command then fails.
    if (echo && !r.out.empty()) {
        std::cout << r.out;
        if (r.out.back() != '\n') std::cout << '\n';
        std::cout.flush();
    }
    if (!r.ok()) {
        std::string msg = trim(r.out);
        // Only the last 2000 characters are kept, since a tool's final lines usually name the
        // error. A timeout replaces the text entirely.
        if (msg.size() > 2000) msg = msg.substr(msg.size() - 2000);
        if (r.timed_out) msg = "tiempo agotado";
        else if (msg.empty()) msg = "codigo " + std::to_string(r.exit_code);
        throw Failure(what + ": " + msg);
    }
    return r.out;
}

void atomic_write(const std::string& path, std::string_view content, mode_t new_mode, uid_t new_uid, gid_t new_gid) {
    fs::path target(path);
    fs::path dir = target.parent_path();
    // The temporary file sits in the same directory so rename stays on one filesystem. For
    // example, /etc/app/env uses /etc/app/.env.XXXXXX.
    std::string tmpl = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) throw Failure("No se pudo crear el fichero temporal en " + dir.string() + ": " + std::strerror(errno));
    // errno is saved before close and unlink can overwrite it, so the reported error is the
    // original one.
    auto fail = [&](const char* what) {
        int e = errno;
        ::close(fd);
        ::unlink(tmpl.c_str());
        throw Failure(std::string(what) + " " + path + ": " + std::strerror(e));
    };
    std::size_t off = 0;
    while (off < content.size()) {
        ssize_t n = ::write(fd, content.data() + off, content.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("No se pudo escribir");
        }
        off += static_cast<std::size_t>(n);
    }
    struct stat st {};
    // An existing target keeps its owner and permission bits (07777 drops the file-type bits).
    // new_mode, new_uid and new_gid apply only when the file is new.
    if (::stat(path.c_str(), &st) == 0) {
        if (::fchown(fd, st.st_uid, st.st_gid) != 0 || ::fchmod(fd, st.st_mode & 07777) != 0) fail("No se pudo ajustar");
    } else {
        if (::fchown(fd, new_uid, new_gid) != 0 || ::fchmod(fd, new_mode) != 0) fail("No se pudo ajustar");
    }
    // Data is flushed to disk before the rename, so the replacement never exposes a partly written
    // file.
    if (::fsync(fd) != 0) fail("No se pudo guardar");
    ::close(fd);
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmpl.c_str());
        throw Failure("No se pudo reemplazar " + path + ": " + std::strerror(e));
    }
}

bool is_mount_point(const std::string& path) {
    struct stat st {}, up {};
    // lstat makes a symlink count as "not a mount point" even if it points at one.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (::stat((path + "/..").c_str(), &up) != 0) return false;
    // A device change against the parent means a mount. An equal inode means the path is "/",
    // whose ".." is itself.
    return st.st_dev != up.st_dev || st.st_ino == up.st_ino;
}

void as_user(const Account& acc, const std::string& what, const std::function<void()>& fn) {
    int p[2];
    // O_CLOEXEC keeps the pipe out of any program the callback may exec, so only this child holds
    // the write end.
    if (::pipe2(p, O_CLOEXEC) != 0) throw Failure(what + ": pipe");
    std::cout.flush();
    pid_t pid = ::fork();
    if (pid < 0) throw Failure(what + ": fork");
    if (pid == 0) {
        ::close(p[0]);
        std::string err;
        // Supplementary groups and gid must be set while still root, because setuid drops the
        // privilege to change them. Both real and effective uid are then verified.
        if (::initgroups(acc.name.c_str(), acc.gid) != 0 || ::setgid(acc.gid) != 0 || ::setuid(acc.uid) != 0 ||
            ::getuid() != acc.uid || ::geteuid() != acc.uid) {
            err = "no se pudo cambiar al usuario " + acc.name;
        } else {
            try {
                fn();
            } catch (const std::exception& e) {
                err = e.what();
            }
        }
        // The error text goes to the parent through the pipe. _exit skips static destructors and
        // stdio flushing inherited from the parent.
        if (!err.empty()) (void)!::write(p[1], err.data(), err.size());
        ::_exit(err.empty() ? 0 : 1);
    }
    ::close(p[1]);
    std::string msg;
    char buf[4096];
    ssize_t n;
    // Reads until EOF, which arrives once the child exits, because the parent closed its own write
    // end above.
    while ((n = ::read(p[0], buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        msg.append(buf, static_cast<std::size_t>(n));
    }
    ::close(p[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // A non-zero exit or a signal becomes a Failure carrying the child's message, or "error" if it
    // sent none.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw Failure(what + ": " + (msg.empty() ? std::string("error") : msg));
}

// ---- Dispatch -------------------------------------------------------------------------------

int dispatch(const std::string& command, const Args& args, const Config& cfg) {
    using Fn = void (*)(const Args&, const Config&);
    // Each command name appears once, so the linear scan finds at most one handler.
    static const std::pair<const char*, Fn> table[] = {
        {"create-user", cmd_create_user},
        {"resize-user", cmd_resize_user},
        {"delete-user", cmd_delete_user},
        {"ensure-session-user", cmd_ensure_session_user},
        {"prepare-session-home", cmd_prepare_session_home},
        {"write-session-file", cmd_write_session_file},
        {"project-acl", cmd_project_acl},
        {"install-r", cmd_install_r},
        {"install-python", cmd_install_python},
        {"install-system-deps", cmd_install_system_deps},
        {"repair-python-env", cmd_repair_python_env},
        {"cluster-sync", cmd_cluster_sync},
        {"cluster-nodes", cmd_cluster_nodes},
        {"write-config", cmd_write_config},
        {"run-session", cmd_run_session},
    };
    Fn fn = nullptr;
    for (const auto& [name, f] : table)
        if (command == name) fn = f;
    if (!fn) {
        std::cerr << "brantle-provision: comando no soportado: " << command << "\n";
        // Unknown commands return 2 before anything is logged.
        return 2;
    }
    // Audit trail of privileged actions (names only: contents may be secret).
    std::string who = getenv_opt("SUDO_USER").value_or("root");
    // For write-config and cluster-nodes the logged subject is left empty.
    std::string subject = (!args.empty() && command != "write-config" && command != "cluster-nodes") ? args[0] : "";
    ::openlog("brantle-provision", LOG_PID, LOG_AUTHPRIV);
    ::syslog(LOG_INFO, "%s %s (por %s)", command.c_str(), subject.c_str(), who.c_str());
    // Handled errors exit with 2 and unexpected ones with 1. stdout is flushed first so normal
    // output precedes the error text on stderr. Exceptions not derived from std::exception are not
    // caught here.
    try {
        fn(args, cfg);
        std::cout.flush();
        return 0;
    } catch (const ProvisionError& e) {
        std::cout.flush();
        std::cerr << e.what() << "\n";
        return 2;
    } catch (const Refusal& e) {
        std::cout.flush();
        std::cerr << e.what() << "\n";
        return 2;
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << e.what() << "\n";
        return 1;
    }
}

}  // namespace bw::provision::helper
