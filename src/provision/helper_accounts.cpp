// Accounts, quota homes, files written as the user and project access lists.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>

#include "core/config.hpp"
#include "core/process.hpp"
#include "provision/helper.hpp"
#include "provision/provision.hpp"
#include "provision/safe_fs.hpp"

namespace fs = std::filesystem;

namespace bw::provision::helper {

namespace {

// Account tools refuse to run while another one holds the password file
// lock; parallel requests for different users are normal here.
void account_tool(const std::vector<std::string>& argv, const std::string& what) {
    for (int attempt = 0;; ++attempt) {
        try {
            run_checked(argv, what, std::chrono::seconds(60), false);
            return;
        } catch (const Failure& e) {
            std::string m = lower(e.what());
            if (attempt >= 20 || m.find("lock") == std::string::npos) throw;
        }
        ::usleep(250000);
    }
}

std::string image_path(const Config& cfg, const std::string& user) { return cfg.image_root + "/" + user + ".img"; }

void ensure_group(const Config& cfg) {
    if (!find_group(cfg.app_group)) account_tool({"groupadd", cfg.app_group}, "No se pudo crear el grupo " + cfg.app_group);
}

// The account exists, uses `home` and is in the application group.
Account ensure_account(const Config& cfg, const std::string& user) {
    ensure_group(cfg);
    std::string home = expected_home(cfg, user);
    if (!find_account(user)) {
        account_tool({"useradd", "--no-create-home", "--home-dir", home, "--shell", "/bin/bash", "--user-group",
                     "--groups", cfg.app_group, user},
                    "No se pudo crear la cuenta Linux " + user);
    }
    Account acc = require_managed_account(cfg, user);
    if (acc.home != home) account_tool({"usermod", "--home", home, user}, "No se pudo cambiar el home de " + user);
    if (!in_group(user, cfg.app_group))
        account_tool({"usermod", "--append", "--groups", cfg.app_group, user},
                    "No se pudo anadir " + user + " al grupo " + cfg.app_group);
    acc.home = home;
    return acc;
}

void ensure_workspace_root(const Config& cfg) {
    struct stat st {};
    if (::lstat(cfg.workspace_root.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) throw Failure("La raiz de homes " + cfg.workspace_root + " no es un directorio.");
        return;
    }
    fs::create_directories(cfg.workspace_root);
    // Users only traverse the root (through the group); the server owns it.
    auto srv = find_account(cfg.server_user);
    auto gid = find_group(cfg.app_group);
    if (::chown(cfg.workspace_root.c_str(), srv ? srv->uid : 0, gid ? *gid : 0) != 0) {}
    ::chmod(cfg.workspace_root.c_str(), 0710);
}

bool dir_is_empty(const std::string& path) {
    DIR* d = ::opendir(path.c_str());
    if (!d) return false;
    bool empty = true;
    while (struct dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) {
            empty = false;
            break;
        }
    }
    ::closedir(d);
    return empty;
}

// A folder the server account can replace (homes live in a root it owns),
// opened without following a link at its own name. Tools get
// /proc/<pid>/fd/<n>, which names exactly the opened folder, so a link
// swapped in after the check cannot send root elsewhere.
struct PinnedDir {
    int fd = -1;
    std::string proc;
    PinnedDir() = default;
    PinnedDir(const PinnedDir&) = delete;
    PinnedDir& operator=(const PinnedDir&) = delete;
    ~PinnedDir() {
        if (fd >= 0) ::close(fd);
    }
};

void pin_dir(PinnedDir& pin, const std::string& path) {
    pin.fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (pin.fd < 0) throw Failure("El home " + path + " no es un directorio.");
    pin.proc = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(pin.fd);
}

// The home's top directory belongs to the user, is private, and the server
// account reaches everything inside through access-list entries (other
// users in the application group get nothing).
void secure_home(const Config& cfg, const Account& acc, const std::string& home) {
    struct stat st {};
    if (::lstat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw Failure("El home " + home + " no es un directorio.");
    PinnedDir pin;
    pin_dir(pin, home);
    if (::fstat(pin.fd, &st) != 0 || !S_ISDIR(st.st_mode)) throw Failure("El home " + home + " no es un directorio.");
    if (st.st_uid != acc.uid) {
        // First adoption of a home the server created: hand the whole tree over.
        run_checked({"chown", "-R", "-P", "--no-dereference", std::to_string(acc.uid) + ":" + std::to_string(acc.gid), home},
                    "No se pudo asignar el home a " + acc.name, std::chrono::seconds(600), false);
    }
    // The group bits carry the access-list mask: keep them, or the server's
    // entry would be masked off until setfacl runs.
    if ((st.st_mode & 07777) != (0700 | (st.st_mode & 070)) && ::fchmod(pin.fd, 0700 | (st.st_mode & 070)) != 0)
        throw Failure("No se pudo ajustar el modo de " + home);
    std::string spec = "u:" + cfg.server_user + ":rwx,d:u::rwx,d:u:" + cfg.server_user + ":rwx,d:u:" + acc.name +
                       ":rwx,d:g::---,d:o::---,d:m::rwx,m::rwx";
    if (!find_account(cfg.server_user)) spec = "d:u::rwx,d:g::---,d:o::---";
    run_checked({"setfacl", "-m", spec, pin.proc}, "No se pudieron ajustar las ACL de " + home, std::chrono::seconds(60),
                false);
}

bool mount_image(const std::string& image, const std::string& home) {
    proc::RunOptions o;
    o.timeout = std::chrono::seconds(60);
    o.merge_stderr = true;
    struct stat st {};
    if (::lstat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw Failure("El home " + home + " no es un directorio.");
    PinnedDir pin;
    pin_dir(pin, home);
    auto r = proc::run({"mount", "--no-canonicalize", "-o", "loop,nosuid,nodev", image, pin.proc}, o);
    if (!r.ok()) {
        std::cerr << "aviso: no se pudo montar la imagen de cuota " << image << " en " << home << ": " << trim(r.out)
                  << "; el home queda como directorio sin cuota de disco.\n";
        return false;
    }
    // Keep the file system root clean: lost+found would show up in the file browser.
    ::rmdir((home + "/lost+found").c_str());
    return true;
}

// Mounts an existing image at an empty, unmounted home (after a restart).
void remount_if_needed(const Config& cfg, const std::string& user, const std::string& home) {
    std::string img = image_path(cfg, user);
    struct stat st {};
    if (::lstat(img.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (::lstat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw Failure("El home " + home + " no es un directorio.");
    if (is_mount_point(home) || !dir_is_empty(home)) return;
    mount_image(img, home);
}

std::optional<std::string> loop_device_of(const std::string& image) {
    proc::RunOptions o;
    o.timeout = std::chrono::seconds(30);
    auto r = proc::run({"losetup", "--noheadings", "--output", "NAME", "--associated", image}, o);
    std::string dev = trim(r.out);
    if (!r.ok() || dev.empty()) return std::nullopt;
    auto nl = dev.find('\n');
    return dev.substr(0, nl);
}

// Ends every process of the account so it can be removed.
void kill_user_processes(uid_t uid) {
    for (int round = 0; round < 3; ++round) {
        bool any = false;
        DIR* d = ::opendir("/proc");
        if (!d) return;
        while (struct dirent* e = ::readdir(d)) {
            char* end = nullptr;
            long pid = std::strtol(e->d_name, &end, 10);
            if (pid <= 1 || *end) continue;
            struct stat st {};
            if (::stat((std::string("/proc/") + e->d_name).c_str(), &st) != 0 || st.st_uid != uid) continue;
            ::kill(static_cast<pid_t>(pid), SIGKILL);
            any = true;
        }
        ::closedir(d);
        if (!any) return;
        ::usleep(200000);
    }
}

}  // namespace

void cmd_create_user(const Args& a, const Config& cfg) {
    require_count(a, 5, 5);
    const std::string& user = a[0];
    require_username(user);
    int64_t quota = parse_whole(a[1], "la cuota");
    validate_quota(quota);
    require_equal(a[2], cfg.workspace_root, "workspace_root");
    require_equal(a[3], cfg.image_root, "image_root");
    require_equal(a[4], cfg.server_user, "de la cuenta del servidor");

    Account acc = ensure_account(cfg, user);
    ensure_workspace_root(cfg);
    std::string home = expected_home(cfg, user);
    struct stat st {};
    if (::lstat(home.c_str(), &st) != 0) {
        if (::mkdir(home.c_str(), 0700) != 0) throw Failure("No se pudo crear el home " + home + ": " + std::strerror(errno));
    } else if (!S_ISDIR(st.st_mode)) {
        throw Failure("El home " + home + " existe y no es un directorio.");
    }

    if (cfg.quota_images && !is_mount_point(home)) {
        std::string img = image_path(cfg, user);
        fs::create_directories(cfg.image_root);
        ::chmod(cfg.image_root.c_str(), 0700);
        bool fresh = false;
        if (::lstat(img.c_str(), &st) != 0) {
            int fd = ::open(img.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) throw Failure("No se pudo crear la imagen " + img + ": " + std::strerror(errno));
            int rc = ::ftruncate(fd, quota);
            ::close(fd);
            if (rc != 0) {
                ::unlink(img.c_str());
                throw Failure("No se pudo reservar la imagen " + img);
            }
            fresh = true;
            try {
                run_checked({"mkfs.ext4", "-q", "-F", "-m", "0", "-E",
                             "root_owner=" + std::to_string(acc.uid) + ":" + std::to_string(acc.gid), img},
                            "No se pudo formatear la imagen de cuota", std::chrono::seconds(120), false);
            } catch (...) {
                ::unlink(img.c_str());
                throw;
            }
        } else if (!S_ISREG(st.st_mode)) {
            throw Failure("La imagen " + img + " no es un fichero regular.");
        }
        if (!dir_is_empty(home)) {
            std::cerr << "aviso: el home " << home << " ya tiene contenido; no se monta la imagen de cuota.\n";
        } else if (!mount_image(img, home) && fresh) {
            ::unlink(img.c_str());
        }
    } else if (!cfg.quota_images) {
        std::cerr << "aviso: imagenes de cuota desactivadas; el home " << home << " es un directorio sin cuota de disco.\n";
    }
    secure_home(cfg, acc, home);
    std::cout << "Usuario " << user << " preparado en " << home << ".\n";
}

namespace {

// Size of the ext4 file system inside an image, from its superblock.
std::optional<int64_t> filesystem_bytes(const std::string& img) {
    proc::RunOptions o;
    o.timeout = std::chrono::seconds(30);
    auto r = proc::run({"dumpe2fs", "-h", img}, o);
    if (!r.ok()) return std::nullopt;
    int64_t blocks = 0, block_size = 0;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        auto value = [&](const char* key) -> std::optional<int64_t> {
            if (line.rfind(key, 0) != 0) return std::nullopt;
            try {
                return std::stoll(trim(line.substr(std::strlen(key))));
            } catch (const std::exception&) {
                return std::nullopt;
            }
        };
        if (auto v = value("Block count:")) blocks = *v;
        if (auto v = value("Block size:")) block_size = *v;
    }
    if (blocks <= 0 || block_size <= 0) return std::nullopt;
    return blocks * block_size;
}

}  // namespace

void cmd_resize_user(const Args& a, const Config& cfg) {
    require_count(a, 4, 4);
    const std::string& user = a[0];
    require_username(user);
    int64_t quota = parse_whole(a[1], "la cuota");
    validate_quota(quota);
    require_equal(a[2], cfg.workspace_root, "workspace_root");
    require_equal(a[3], cfg.image_root, "image_root");
    std::string img = image_path(cfg, user);
    std::string home = expected_home(cfg, user);
    struct stat st {};
    if (::lstat(img.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::cout << "El home de " << user << " no usa imagen de cuota; nada que redimensionar.\n";
        return;
    }
    // An earlier grow may have enlarged the image and then failed to grow
    // its file system (home in use): the image size alone does not say the
    // quota is in place.
    const int64_t fs_size = filesystem_bytes(img).value_or(st.st_size);
    if (quota == st.st_size && fs_size >= quota) {
        std::cout << "La cuota de " << user << " ya es de " << quota << " bytes.\n";
        return;
    }
    const bool grow = quota > st.st_size || (quota == st.st_size && fs_size < quota);
    if (grow) {
        if (quota > st.st_size && ::truncate(img.c_str(), quota) != 0) throw Failure("No se pudo ampliar la imagen " + img);
        // On-line growth needs CAP_SYS_RESOURCE, which containers often lack.
        if (auto dev = loop_device_of(img)) {
            proc::RunOptions o;
            o.timeout = std::chrono::seconds(60);
            o.merge_stderr = true;
            if (proc::run({"losetup", "--set-capacity", *dev}, o).ok() && proc::run({"resize2fs", *dev}, o).ok()) {
                std::cout << "Cuota de " << user << " ampliada a " << quota << " bytes.\n";
                return;
            }
        }
    }
    // Off-line resize.
    bool was_mounted = is_mount_point(home);
    if (was_mounted) {
        proc::RunOptions o;
        o.timeout = std::chrono::seconds(30);
        o.merge_stderr = true;
        if (!proc::run({"umount", home}, o).ok())
            throw Failure("El home de " + user + " esta en uso; no se puede cambiar la cuota ahora.");
    }
    std::string error;
    try {
        proc::RunOptions o;
        o.timeout = std::chrono::seconds(100);
        o.merge_stderr = true;
        // e2fsck: 0 clean, 1 errors corrected; anything else is a real problem.
        auto fsck = proc::run({"e2fsck", "-f", "-p", img}, o);
        if (fsck.timed_out || (fsck.exit_code != 0 && fsck.exit_code != 1))
            throw Failure("La imagen de cuota tiene errores: " + trim(fsck.out));
        run_checked({"resize2fs", img, std::to_string(quota / 1024) + "K"},
                    grow ? std::string("No se pudo ampliar el sistema de ficheros")
                         : std::string("No se pudo reducir la cuota (el espacio usado no cabe en la nueva cuota)"),
                    std::chrono::seconds(100), false);
        if (!grow && ::truncate(img.c_str(), quota) != 0) throw Failure("No se pudo recortar la imagen " + img);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (was_mounted) mount_image(img, home);
    if (!error.empty()) throw Failure(error);
    std::cout << "Cuota de " << user << (grow ? " ampliada a " : " reducida a ") << quota << " bytes.\n";
}

void cmd_delete_user(const Args& a, const Config& cfg) {
    require_count(a, 3, 4);
    const std::string& user = a[0];
    require_username(user);
    require_equal(a[1], cfg.workspace_root, "workspace_root");
    require_equal(a[2], cfg.image_root, "image_root");
    bool destroy = false;
    if (a.size() == 4) {
        if (a[3] != "--destroy") throw Refusal("Opcion no valida: " + a[3]);
        destroy = true;
    }
    if (find_account(user)) {
        Account acc = require_managed_account(cfg, user);
        kill_user_processes(acc.uid);
        account_tool({"userdel", user}, "No se pudo eliminar la cuenta Linux " + user);
    }
    // Per-user CPU groups of the session launcher.
    for (const char* base : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup", "/sys/fs/cgroup/unified"})
        ::rmdir((std::string(base) + "/" + cfg.cgroup_name + "/" + user).c_str());
    if (!destroy) {
        std::cout << "Cuenta " << user << " eliminada; el home se conserva.\n";
        return;
    }
    std::string home = expected_home(cfg, user);
    if (is_mount_point(home)) {
        proc::RunOptions o;
        o.timeout = std::chrono::seconds(30);
        if (!proc::run({"umount", home}, o).ok()) proc::run({"umount", "-l", home}, o);
    }
    struct stat st {};
    if (::lstat(home.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode) && !is_mount_point(home)) {
            std::error_code ec;
            fs::remove_all(home, ec);  // does not follow links inside the tree
            if (ec) throw Failure("No se pudo borrar el home " + home + ": " + ec.message());
        } else if (!S_ISDIR(st.st_mode)) {
            ::unlink(home.c_str());
        }
    }
    std::string img = image_path(cfg, user);
    if (::lstat(img.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(img.c_str());
    std::cout << "Cuenta " << user << " y su home eliminados.\n";
}

void cmd_ensure_session_user(const Args& a, const Config& cfg) {
    require_count(a, 3, 3);
    const std::string& user = a[0];
    require_username(user);
    require_home(cfg, user, a[1]);
    require_equal(a[2], cfg.app_group, "app_group");
    Account acc = ensure_account(cfg, user);
    ensure_workspace_root(cfg);
    std::string home = expected_home(cfg, user);
    struct stat st {};
    if (::lstat(home.c_str(), &st) != 0) {
        if (::mkdir(home.c_str(), 0700) != 0) throw Failure("No se pudo crear el home " + home + ": " + std::strerror(errno));
    } else if (!S_ISDIR(st.st_mode)) {
        throw Failure("El home " + home + " no es un directorio.");
    }
    remount_if_needed(cfg, user, home);
    secure_home(cfg, acc, home);
}

namespace {
// Checks shared by the commands that write inside a home as the user.
Account session_target(const Args& a, const Config& cfg) {
    const std::string& user = a[0];
    require_username(user);
    require_home(cfg, user, a[1]);
    require_equal(a[2], cfg.app_group, "app_group");
    Account acc = require_managed_account(cfg, user);
    std::string home = expected_home(cfg, user);
    struct stat st {};
    if (::lstat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw Failure("El home " + home + " no existe.");
    remount_if_needed(cfg, user, home);
    return acc;
}

std::string decode_b64(const std::string& text) {
    auto v = base64_decode(text == "-" ? read_b64_stdin() : text);
    if (!v) throw Refusal("Contenido Base64 no valido.");
    return *v;
}
}  // namespace

void cmd_prepare_session_home(const Args& a, const Config& cfg) {
    require_count(a, 4, 4);
    Account acc = session_target(a, cfg);
    std::string profile = decode_b64(a[3]);
    std::string home = expected_home(cfg, acc.name);
    as_user(acc, "No se pudo preparar el home", [&] {
        make_dirs_beneath(home, "R/library");
        make_dirs_beneath(home, ".ovelt/jobs");
        write_file_beneath(home, ".ovelt/Rprofile", profile);
    });
}

void cmd_write_session_file(const Args& a, const Config& cfg) {
    require_count(a, 5, 5);
    std::string rel = normalize_home_relative_path(a[3]);
    if (rel != a[3]) throw Refusal("Ruta de home no valida.");
    Account acc = session_target(a, cfg);
    std::string content = decode_b64(a[4]);
    std::string home = expected_home(cfg, acc.name);
    as_user(acc, "No se pudo escribir " + rel, [&] { write_file_beneath(home, rel, content); });
}

// ---- project access lists, by descriptor --------------------------------------

namespace {

// Access-list entries in the kernel's extended attribute format: owner, the
// named users (ascending), owning group, mask, others.
std::string acl_xattr(unsigned owner_perm, const std::vector<uid_t>& named, unsigned named_perm) {
    std::string out;
    auto put32 = [&](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    auto entry = [&](uint16_t tag, uint16_t perm, uint32_t id) {
        out.append(reinterpret_cast<const char*>(&tag), 2);
        out.append(reinterpret_cast<const char*>(&perm), 2);
        put32(id);
    };
    put32(POSIX_ACL_XATTR_VERSION);
    entry(ACL_USER_OBJ, static_cast<uint16_t>(owner_perm), ACL_UNDEFINED_ID);
    for (uid_t u : named) entry(ACL_USER, static_cast<uint16_t>(named_perm), u);
    entry(ACL_GROUP_OBJ, 0, ACL_UNDEFINED_ID);
    entry(ACL_MASK, 7, ACL_UNDEFINED_ID);
    entry(ACL_OTHER, 0, ACL_UNDEFINED_ID);
    return out;
}

void set_acl(const std::string& target, const char* name, const std::string& value, const std::string& shown) {
    if (::setxattr(target.c_str(), name, value.data(), value.size(), 0) != 0 && errno != ENOENT)
        throw Failure("No se pudieron aplicar las ACL del proyecto: " + shown + ": " + std::strerror(errno));
}

// Every entry below the open folder `dir`, the folder itself included when
// depth is 0: "rwX" for the owner and the named users (X: folders, and files
// some class may execute), a default list "rwx" on folders; links skipped.
void apply_project_acl(int dir, const std::vector<uid_t>& named, int depth) {
    auto apply_to = [&](int fd, const struct stat& st) {
        const std::string proc = "/proc/self/fd/" + std::to_string(fd);
        const bool is_dir = S_ISDIR(st.st_mode);
        const unsigned perm = (is_dir || (st.st_mode & 0111)) ? 7 : 6;
        set_acl(proc, "system.posix_acl_access", acl_xattr(perm, named, perm), proc);
        if (is_dir) set_acl(proc, "system.posix_acl_default", acl_xattr(7, named, 7), proc);
    };
    if (depth == 0) {
        struct stat st {};
        if (::fstat(dir, &st) != 0) throw Failure("No se pudieron aplicar las ACL del proyecto.");
        apply_to(dir, st);
    }
    if (depth > 512) return;  // nobody can reach that far without the folders above
    std::vector<std::string> names;
    int dup = ::dup(dir);
    DIR* d = dup >= 0 ? ::fdopendir(dup) : nullptr;
    if (!d) {
        if (dup >= 0) ::close(dup);
        throw Failure("No se pudieron aplicar las ACL del proyecto: " + std::string(std::strerror(errno)));
    }
    while (struct dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.emplace_back(e->d_name);
    ::closedir(d);
    for (const auto& n : names) {
        struct stat st {};
        if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) continue;
        if (S_ISDIR(st.st_mode)) {
            int sub = ::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) continue;  // replaced meanwhile
            try {
                if (::fstat(sub, &st) == 0) apply_to(sub, st);
                apply_project_acl(sub, named, depth + 1);
            } catch (...) {
                ::close(sub);
                throw;
            }
            ::close(sub);
        } else {
            // O_PATH: nothing is opened for reading (a FIFO or device is not touched).
            int fd = ::openat(dir, n.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) continue;
            if (::fstat(fd, &st) == 0 && !S_ISLNK(st.st_mode)) {
                try {
                    apply_to(fd, st);
                } catch (...) {
                    ::close(fd);
                    throw;
                }
            }
            ::close(fd);
        }
    }
}

}  // namespace

void cmd_project_acl(const Args& a, const Config& cfg) {
    if (a.size() < 3) throw Refusal("Numero de argumentos no valido.");
    const std::string& dir = a[0];
    require_equal(a[1], cfg.server_user, "app_user");
    require_equal(a[2], cfg.app_group, "app_group");
    // Only a project directory directly inside the project store.
    fs::path p(dir);
    if (dir.empty() || dir[0] != '/' || p.lexically_normal() != p || p.filename().empty() ||
        p.parent_path() != fs::path(cfg.workspace_root) / "_projects")
        throw Refusal("Directorio de proyecto no valido.");
    std::string name = p.filename().string();
    if (name == "." || name == "..") throw Refusal("Directorio de proyecto no valido.");
    std::vector<std::string> members;
    for (std::size_t i = 3; i < a.size(); ++i) validate_username(a[i]);
    for (std::size_t i = 3; i < a.size(); ++i) {
        if (std::find(members.begin(), members.end(), a[i]) != members.end()) continue;
        // A member without a Linux account yet gets its entry once the
        // account exists and the list is applied again.
        if (!find_account(a[i])) {
            std::cout << "aviso: la cuenta Linux " << a[i] << " no existe; se omite.\n";
            continue;
        }
        members.push_back(a[i]);
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw Failure("El directorio de proyecto " + dir + " no existe.");
    // Replaces the whole list, so members that left lose access; the owning
    // group keeps nothing because every account is in the application group.
    std::vector<uid_t> named;
    for (const auto& u : std::vector<std::string>{cfg.server_user}) {
        if (auto acc = find_account(u)) named.push_back(acc->uid);
    }
    for (const auto& m : members)
        if (auto acc = find_account(m)) named.push_back(acc->uid);
    std::sort(named.begin(), named.end());
    named.erase(std::unique(named.begin(), named.end()), named.end());
    // The members write inside the project: the tree is walked by
    // descriptor, never through a link, so a folder swapped for a link while
    // the walk runs cannot lend these entries to a file elsewhere.
    int top = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (top < 0) throw Failure("El directorio de proyecto " + dir + " no existe.");
    try {
        apply_project_acl(top, named, 0);
    } catch (...) {
        ::close(top);
        throw;
    }
    if (auto gid = find_group(cfg.app_group); gid && st.st_gid != *gid) {
        if (::fchown(top, static_cast<uid_t>(-1), *gid) != 0) {}
    }
    ::close(top);
    std::cout << "ACL del proyecto aplicadas (" << members.size() << " miembros).\n";
}

}  // namespace bw::provision::helper
