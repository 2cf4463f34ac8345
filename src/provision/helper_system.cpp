// Runtimes, system libraries, environment permissions, cluster and
// configuration commands of the helper.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <vector>

#include "core/config.hpp"
#include "core/process.hpp"
#include "provision/helper.hpp"
#include "provision/provision.hpp"

namespace fs = std::filesystem;

namespace bw::provision::helper {

namespace {

// Follows links, so a link to a regular file counts as a file.
bool is_file(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Does not follow links, so a dangling link still counts as existing.
bool lexists(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// Installs into `root`/`name` through a staging directory beside it, so a
// failed install leaves nothing half-made under the final name.
std::string staging_dir(const std::string& root, const std::string& name) {
    // For root "/opt/R" and name "4.3.2" the stage is "/opt/R/.4.3.2.partial-<pid>". A leftover
    // from an earlier run with the same pid is removed first, and lying in the target's own
    // directory keeps the final rename on one file system.
    fs::create_directories(root);
    std::string stage = root + "/." + name + ".partial-" + std::to_string(::getpid());
    std::error_code ec;
    fs::remove_all(stage, ec);
    fs::create_directory(stage);
    return stage;
}

// Empty fields are kept: "a,,b" gives "a", "", "b", which the callers' validate_node then rejects.
std::vector<std::string> split_list(const std::string& joined) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= joined.size()) {
        std::size_t end = joined.find(',', start);
        if (end == std::string::npos) end = joined.size();
        out.push_back(joined.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace

void cmd_install_r(const Args& a, const Config& cfg) {
    // Arguments are VERSION and R_ROOT; the second must equal the configured r_root, so the caller
    // cannot choose the destination.
    require_count(a, 2, 2);
    const std::string& version = a[0];
    validate_r_version(version);
    require_equal(a[1], cfg.r_root, "r_root");
    std::string target = cfg.r_root + "/" + version;
    // An existing bin/R counts as success, so repeated calls change nothing.
    if (is_file(target + "/bin/R")) {
        std::cout << "R " << version << " ya esta instalado en " << target << ".\n";
        return;
    }
    if (cfg.r_builds_dir.empty())
        throw Failure(
            "Este servidor no tiene un origen de compilaciones de R configurado: define r_builds_dir en " +
            std::string(DEFAULT_CONFIG_PATH) + " con las compilaciones de R preparadas para " + cfg.r_root + ".");
    std::string src_dir = cfg.r_builds_dir + "/" + version;
    std::string archive;
    // Archive names are tried in this order; when one exists it is used even if an unpacked
    // directory for the version is also present.
    for (const std::string& cand : {"R-" + version + ".tar.gz", "R-" + version + ".tar.xz", version + ".tar.gz",
                                    version + ".tar.xz"}) {
        if (is_file(cfg.r_builds_dir + "/" + cand)) {
            archive = cfg.r_builds_dir + "/" + cand;
            break;
        }
    }
    if (!is_file(src_dir + "/bin/R") && archive.empty())
        throw Failure("No hay ninguna compilacion de R " + version + " en " + cfg.r_builds_dir + ".");
    // A target that exists without bin/R is refused rather than overwritten.
    if (lexists(target)) throw Failure("La ruta " + target + " ya existe pero no contiene bin/R.");
    std::string stage = staging_dir(cfg.r_root, version);
    try {
        std::cout << "Instalando R " << version << " en " << target << "\n";
        if (!archive.empty()) {
            std::cout << "Origen: " << archive << "\n";
            run_checked({"tar", "-xf", archive, "-C", stage, "--no-same-owner"}, "No se pudo extraer " + archive,
                        std::chrono::seconds(3000));
        } else {
            std::cout << "Origen: " << src_dir << "\n";
            run_checked({"cp", "-a", "--no-preserve=ownership", src_dir + "/.", stage}, "No se pudo copiar " + src_dir,
                        std::chrono::seconds(3000));
        }
        // An archive may hold one top directory around the tree.
        std::string root = stage;
        // An archive holding "R-4.3.2/bin/R" leaves a single entry in the stage, and that entry
        // becomes the tree to install.
        if (!is_file(root + "/bin/R")) {
            std::vector<fs::path> entries;
            for (const auto& e : fs::directory_iterator(stage)) entries.push_back(e.path());
            if (entries.size() == 1 && is_file(entries[0].string() + "/bin/R")) root = entries[0].string();
        }
        if (!is_file(root + "/bin/R")) throw Failure("La compilacion de R " + version + " no contiene bin/R.");
        // Owned by root and not writable by group or others, so no user can change a runtime every
        // session runs; -P keeps chown from following links inside the tree, and a+rX gives read
        // to all and execute to directories and already executable files.
        run_checked({"chown", "-R", "-P", "root:root", root}, "No se pudo ajustar el propietario", std::chrono::seconds(600), false);
        run_checked({"chmod", "-R", "go-w,a+rX", root}, "No se pudieron ajustar los permisos", std::chrono::seconds(600), false);
        // When `root` is a subfolder of the stage, only it is moved and the emptied stage is
        // removed below.
        if (::rename(root.c_str(), target.c_str()) != 0)
            throw Failure("No se pudo mover la instalacion a " + target + ": " + std::strerror(errno));
    } catch (...) {
        // Any failure removes the stage and rethrows, so nothing partial remains beside the
        // target.
        std::error_code ec;
        fs::remove_all(stage, ec);
        throw;
    }
    std::error_code ec;
    fs::remove_all(stage, ec);
    std::cout << "R " << version << " instalado en " << target << ".\n";
}

void cmd_install_python(const Args& a, const Config& cfg) {
    // Arguments are VERSION and PYTHON_RUNTIME_ROOT, the latter checked against the configuration.
    require_count(a, 2, 2);
    const std::string& version = a[0];
    validate_python_runtime_version(version);
    require_equal(a[1], cfg.python_runtime_root, "python_runtime_root");
    std::string target = cfg.python_runtime_root + "/" + version;
    std::string exe = "/usr/bin/python" + version;
    // Both the distribution's interpreter and its venv module are needed; the apt-cache probe
    // turns an unknown package into a clear message before apt-get runs.
    if (!is_file(exe) || !fs::exists("/usr/lib/python" + version + "/venv")) {
        proc::RunOptions o;
        o.timeout = std::chrono::seconds(60);
        auto probe = proc::run({"apt-cache", "show", "--no-all-versions", "python" + version}, o);
        if (!probe.ok())
            throw Failure("Python " + version +
                          " no esta disponible en los paquetes de Debian de este sistema; instala una version "
                          "soportada por la distribucion.");
        // DPkg::Lock::Timeout makes apt wait up to 600 s for another package run instead of
        // failing at once.
        std::vector<std::string> cmd = {"apt-get", "-o", "DPkg::Lock::Timeout=600", "-y", "-q", "install",
                                        "--no-install-recommends", "python" + version, "python" + version + "-venv"};
        run_checked(cmd, "No se pudo instalar Python " + version, std::chrono::seconds(6000));
    }
    if (!is_file(exe)) throw Failure("La instalacion de Python " + version + " no dejo " + exe + ".");
    // The runtime directory points at the distribution's prefix, so the
    // interpreter finds its standard library and venv works from it.
    if (fs::is_symlink(target) && fs::read_symlink(target) == "/usr") {
        std::cout << "Python " << version << " ya esta disponible en " << target << ".\n";
        return;
    }
    if (lexists(target)) throw Failure("La ruta " + target + " ya existe.");
    fs::create_directories(cfg.python_runtime_root);
    fs::create_directory_symlink("/usr", target);
    std::cout << "Python " << version << " disponible en " << target << "/bin/python" << version << ".\n";
}

std::vector<std::string> debian_packages_for(const std::string& key) {
    static const std::map<std::string, std::vector<std::string>> table = {
        {"cairo", {"libcairo2-dev"}},
        {"cmake", {"cmake"}},
        {"curl", {"libcurl4-openssl-dev"}},
        {"fontconfig", {"libfontconfig1-dev"}},
        {"freetype", {"libfreetype-dev"}},
        {"fribidi", {"libfribidi-dev"}},
        {"gdal", {"libgdal-dev"}},
        {"geos", {"libgeos-dev"}},
        {"git", {"git"}},
        {"glu", {"libglu1-mesa-dev"}},
        {"harfbuzz", {"libharfbuzz-dev"}},
        {"jpeg", {"libjpeg-dev"}},
        {"libgit2", {"libgit2-dev"}},
        {"libuv", {"libuv1-dev"}},
        {"make", {"make"}},
        {"opengl", {"libgl1-mesa-dev"}},
        {"openssl", {"libssl-dev"}},
        {"pango", {"libpango1.0-dev"}},
        {"png", {"libpng-dev"}},
        {"proj", {"libproj-dev"}},
        {"sqlite", {"libsqlite3-dev"}},
        {"tiff", {"libtiff-dev"}},
        {"udunits2", {"libudunits2-dev"}},
        {"v8", {"libnode-dev"}},
        {"x11", {"libx11-dev"}},
        {"xml2", {"libxml2-dev"}},
    };
    // Unknown keys give an empty list; every key in ALLOWED_SYSTEM_DEPENDENCIES has an entry here.
    auto it = table.find(key);
    return it == table.end() ? std::vector<std::string>{} : it->second;
}

void cmd_install_system_deps(const Args& a, const Config&) {
    // Every key is validated before any package is installed, and packages are deduplicated
    // keeping first-seen order.
    if (a.empty()) throw Refusal("Numero de argumentos no valido.");
    std::vector<std::string> packages;
    for (const auto& key : a) {
        validate_system_dependency(key);
        for (const auto& p : debian_packages_for(key))
            if (std::find(packages.begin(), packages.end(), p) == packages.end()) packages.push_back(p);
    }
    std::vector<std::string> cmd = {"apt-get", "-o", "DPkg::Lock::Timeout=600", "-y", "-q", "install",
                                    "--no-install-recommends"};
    cmd.insert(cmd.end(), packages.begin(), packages.end());
    std::cout << "Paquetes de Debian: ";
    for (const auto& p : packages) std::cout << p << " ";
    std::cout << "\n";
    // Only a Failure triggers the retry; the first attempt gets 800 s, the update 300 s and the
    // second attempt 650 s.
    try {
        run_checked(cmd, "No se pudieron instalar las dependencias", std::chrono::seconds(800));
    } catch (const Failure&) {
        // Stale package lists are the usual cause; refresh once and retry.
        run_checked({"apt-get", "-q", "update"}, "No se pudo actualizar la lista de paquetes", std::chrono::seconds(300));
        run_checked(cmd, "No se pudieron instalar las dependencias", std::chrono::seconds(650));
    }
    std::cout << "Dependencias de sistema instaladas.\n";
}

namespace {

// Owner and modes of an environment tree, by descriptor: the tree belongs to
// the server account, which could otherwise swap a folder for a link to a
// system directory while the walk runs and have root change it.
void repair_at(int parent, const std::string& name, uid_t uid, gid_t gid, bool parent_is_bin, int depth) {
    struct stat st {};
    // The type is read without following links; an entry that has vanished is skipped silently.
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    // A link only has its own owner changed; it is never followed or chmodded.
    if (S_ISLNK(st.st_mode)) {
        (void)::fchownat(parent, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
        return;
    }
    // O_NOFOLLOW makes the open fail if the entry was swapped for a link after fstatat; O_NONBLOCK
    // keeps a FIFO from blocking the open.
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;  // replaced meanwhile, or not openable: left alone
    // The type is read again from the open descriptor, since the entry may have changed between
    // fstatat and openat.
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return;
    }
    (void)::fchown(fd, uid, gid);
    if (S_ISDIR(st.st_mode)) {
        (void)::fchmod(fd, 0755);
        std::vector<std::string> names;
        // From depth 256 on, a directory is still chowned and chmodded but its children are not
        // listed, which bounds the recursion.
        if (depth < 256) {
            // fdopendir takes over the descriptor it is given and closedir closes it, so a
            // duplicate is used and fd stays open as the base for the children.
            int dup = ::dup(fd);
            if (DIR* d = dup >= 0 ? ::fdopendir(dup) : nullptr) {
                while (struct dirent* e = ::readdir(d))
                    if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.emplace_back(e->d_name);
                ::closedir(d);
            } else if (dup >= 0) {
                ::close(dup);
            }
        }
        // A child's parent_is_bin is whether this directory is named "bin".
        for (const auto& n : names) repair_at(fd, n, uid, gid, name == "bin", depth + 1);
    } else if (S_ISREG(st.st_mode)) {
        // Existing bits are kept and others added: a 0600 file becomes 0644, while a 0700 file or
        // any file directly in a bin folder becomes 0755. Other file types are only chowned.
        bool exec = (st.st_mode & 0111) != 0 || parent_is_bin;
        (void)::fchmod(fd, (st.st_mode & 0777) | (exec ? 0755 : 0644));
    }
    ::close(fd);
}

}  // namespace

void cmd_repair_python_env(const Args& a, const Config& cfg) {
    // Arguments are ENV_DIR, SERVER_USER and APP_GROUP; the last two must match the configuration.
    require_count(a, 3, 3);
    require_equal(a[1], cfg.server_user, "de la cuenta del servidor");
    require_equal(a[2], cfg.app_group, "app_group");
    const std::string& dir = a[0];
    fs::path p(dir);
    bool has_component = false;
    for (const auto& c : p)
        if (c == "python-envs") has_component = true;
    if (dir.empty() || dir[0] != '/' || !has_component)
        throw Refusal("Ruta de environment Python no permitida para reparacion de permisos.");
    std::error_code ec, ec_root;
    // canonical resolves every link and requires the path to exist, so the containment check below
    // works on real locations.
    fs::path real = fs::canonical(p, ec);
    fs::path root = fs::canonical(cfg.python_env_root, ec_root);
    if (ec || ec_root) throw Failure("No existe el environment " + dir + ".");
    // The environment must lie strictly below the root: every root component must match and at
    // least one component of real must remain. With root "/srv/envs" and real
    // "/srv/envs/u/python-envs/x", parts becomes "u", "python-envs", "x".
    auto [ri, pi] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
    if (ri != root.end() || pi == real.end())
        throw Refusal("Ruta de environment Python no permitida para reparacion de permisos.");
    auto srv = find_account(cfg.server_user);
    auto gid = find_group(cfg.app_group);
    if (!srv || !gid) throw Failure("La cuenta del servidor o el grupo de la aplicacion no existen.");
    // Reach the environment from the root one folder at a time, never
    // through a link (the checked path has none left in it).
    int at = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (at < 0) throw Failure("No se pudo recorrer " + real.string() + ": " + std::strerror(errno));
    std::vector<std::string> parts;
    for (auto it = pi; it != real.end(); ++it) parts.push_back(it->string());
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        // Each intermediate folder is opened relative to the previous one with O_NOFOLLOW, so a
        // link planted after canonical() stops the walk.
        int next = ::openat(at, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(at);
        if (next < 0) throw Failure("No se pudo recorrer " + real.string() + ": " + std::strerror(errno));
        at = next;
    }
    struct stat top {};
    // The last component must itself be a directory, not a link to one.
    if (::fstatat(at, parts.back().c_str(), &top, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(top.st_mode)) {
        ::close(at);
        throw Failure("No existe el environment " + real.string() + ".");
    }
    // parent_is_bin for the top is taken from its parent's name, the same rule repair_at applies
    // to children.
    repair_at(at, parts.back(), srv->uid, *gid, parts.size() >= 2 && parts[parts.size() - 2] == "bin", 0);
    ::close(at);
    std::cout << "Permisos del environment reparados.\n";
}

void cmd_cluster_sync(const Args& a, const Config& cfg) {
    // Arguments are SCRIPT, ACTION and VALUE; the script must be the configured one and the value
    // is validated for its action before anything runs.
    require_count(a, 3, 3);
    if (cfg.cluster_sync_script.empty())
        throw Failure("El helper no tiene cluster_sync_script configurado.");
    require_equal(a[0], cfg.cluster_sync_script, "cluster_sync_script");
    const std::string& action = a[1];
    if (action == "delete-user") {
        require_username(a[2]);
    } else if (action == "set-nodes") {
        auto nodes = split_list(a[2]);
        for (const auto& n : nodes) validate_node(n);
    } else {
        throw Refusal("Accion de cluster no soportada: " + action);
    }
    // It runs as root: only a script that only root can change.
    struct stat st {};
    // stat follows links, so these checks apply to the file that will actually run: regular, owned
    // by root, with no group or other write bit.
    if (::stat(cfg.cluster_sync_script.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & 022) != 0)
        throw Failure("El script de cluster " + cfg.cluster_sync_script +
                      " debe existir, pertenecer a root y no ser escribible por otros.");
    run_checked({cfg.cluster_sync_script, action, a[2]}, "El script de cluster fallo", std::chrono::seconds(880));
}

void cmd_cluster_nodes(const Args& a, const Config& cfg) {
    // Arguments are ENV_FILE and a comma-separated node list.
    require_count(a, 2, 2);
    require_equal(a[0], cfg.env_file, "env_file");
    auto nodes = split_list(a[1]);
    for (const auto& n : nodes) validate_node(n);
    std::string current;
    {
        // A missing file reads as empty, so the result then holds only the new line.
        std::ifstream in(cfg.env_file, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        current = ss.str();
    }
    std::string line_value = "OVELT_CLUSTER_NODES=" + a[1];
    std::istringstream in(current);
    std::string out, line;
    bool replaced = false;
    // Lines are matched after trimming and dropping an "export " prefix: the first match is
    // replaced in place, later ones are dropped, and with no match the line is appended. Every
    // output line ends with a newline.
    while (std::getline(in, line)) {
        std::string t = trim(line);
        if (t.rfind("export ", 0) == 0) t = trim(t.substr(7));
        if (t.rfind("OVELT_CLUSTER_NODES=", 0) == 0) {
            if (!replaced) out += line_value + "\n";
            replaced = true;
            continue;
        }
        out += line + "\n";
    }
    if (!replaced) out += line_value + "\n";
    // A new file is the server account's alone: every user is in the
    // application group, and the file holds the database password.
    auto srv = find_account(cfg.server_user);
    // Mode 0600 and group 0 are passed, with the server account as owner, or uid 0 if that account
    // does not exist.
    atomic_write(cfg.env_file, out, 0600, srv ? srv->uid : 0, 0);
    std::cout << "Nodos del cluster actualizados.\n";
}

void cmd_write_config(const Args& a, const Config& cfg) {
    require_count(a, 2, 2);
    require_equal(a[0], cfg.env_file, "env_file");
    // "-" means the Base64 text arrives on standard input, which the client uses for configuration
    // contents.
    auto content = base64_decode(a[1] == "-" ? read_b64_stdin() : a[1]);
    if (!content) throw Refusal("Contenido Base64 no valido.");
    // The limit applies to the decoded size.
    if (content->size() > MAX_CONFIG_BYTES) throw Refusal("El fichero de configuracion supera el limite permitido.");
    // A new file is the server account's alone: every user is in the
    // application group, and the file holds the database password.
    auto srv = find_account(cfg.server_user);
    atomic_write(cfg.env_file, *content, 0600, srv ? srv->uid : 0, 0);
    std::cout << "Configuracion guardada.\n";
}

}  // namespace bw::provision::helper
