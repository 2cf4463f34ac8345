// run-session: the command runs as the user under the given limits. The
// helper replaces itself with the command (after setting the limits and the
// identity), so the standard streams, the terminal and signals are the
// command's own and the helper ends exactly when the command does.
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "core/config.hpp"
#include "provision/helper.hpp"
#include "provision/provision.hpp"

namespace bw::provision::helper {

namespace {

// Returns false if the file could not be opened or the write was refused; the flush forces the
// write before the stream state is read, so a value the kernel rejects shows up here.
bool write_file(const std::string& path, const std::string& value) {
    std::ofstream out(path);
    out << value;
    out.flush();
    return static_cast<bool>(out);
}

// Yields an empty string when the file cannot be opened, which callers treat like a file with no
// matching content.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool exists(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// Path of this process's cgroup for a v1 controller (or "" for v2 with key "").
std::string own_cgroup(const std::string& controller) {
    // Each line has the form "id:controllers:path"; for "4:cpu,cpuacct:/user.slice" and controller
    // "cpu" the result is "/user.slice". Lines with fewer than two colons are skipped.
    std::istringstream in(read_file("/proc/self/cgroup"));
    std::string line;
    while (std::getline(in, line)) {
        auto a = line.find(':');
        auto b = line.find(':', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        std::string ctrls = line.substr(a + 1, b - a - 1);
        std::string path = line.substr(b + 1);
        if (controller.empty()) {
            if (ctrls.empty()) return path;
            continue;
        }
        std::istringstream cs(ctrls);
        std::string c;
        while (std::getline(cs, c, ','))
            if (c == controller) return path;
    }
    // No matching line means the root of the hierarchy.
    return "/";
}

bool has_word(const std::string& text, const std::string& word) {
    std::istringstream in(text);
    std::string w;
    while (in >> w)
        if (w == word) return true;
    return false;
}

// A per-user CPU group shared by all of that user's sessions: the percentage
// caps the user's total use, and the group is reused instead of being left
// behind once per session.
bool apply_cpu_limit_v2(const Config& cfg, const std::string& user, int64_t percent) {
    // Only the first mount whose controller list names cpu is used, and its result is returned
    // without trying the next one. mkdir failures are ignored because the group normally already
    // exists from an earlier session of the same user.
    for (const std::string mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
        if (!exists(mount + "/cgroup.controllers")) continue;
        if (!has_word(read_file(mount + "/cgroup.controllers"), "cpu")) continue;
        // The root is exempt from the no-internal-processes rule, so the
        // groups hang directly below it.
        write_file(mount + "/cgroup.subtree_control", "+cpu");
        std::string base = mount + "/" + cfg.cgroup_name;
        ::mkdir(base.c_str(), 0755);
        write_file(base + "/cgroup.subtree_control", "+cpu");
        std::string group = base + "/" + user;
        ::mkdir(group.c_str(), 0755);
        // cpu.max is "quota period" in microseconds: 50 percent gives "50000 100000", half of one
        // CPU per 100 ms, and 200 gives two full CPUs.
        if (!write_file(group + "/cpu.max", std::to_string(percent * 1000) + " 100000")) return false;
        // Moving the helper itself into the group means the command it later execs, and every
        // child of that command, inherit the cap.
        return write_file(group + "/cgroup.procs", std::to_string(::getpid()));
    }
    return false;
}

bool apply_cpu_limit_v1(const Config& cfg, const std::string& user, int64_t percent) {
    std::string mount = "/sys/fs/cgroup/cpu";
    if (!exists(mount + "/cpu.cfs_quota_us")) {
        if (exists("/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us")) mount = "/sys/fs/cgroup/cpu,cpuacct";
        else return false;
    }
    // The group goes under the helper's own cgroup when that path holds a cpu quota file, with
    // trailing slashes trimmed so "/user.slice/" joins cleanly and "/" stays "/"; otherwise it
    // goes under the mount root.
    std::string parent = mount + own_cgroup("cpu");
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    if (!exists(parent + "/cpu.cfs_quota_us")) parent = mount;
    std::string base = parent + "/" + cfg.cgroup_name;
    ::mkdir(base.c_str(), 0755);
    std::string group = base + "/" + user;
    ::mkdir(group.c_str(), 0755);
    // The period is written before the quota, which uses the same microsecond units as cpu.max: 50
    // percent gives 50000.
    write_file(group + "/cpu.cfs_period_us", "100000");
    if (!write_file(group + "/cpu.cfs_quota_us", std::to_string(percent * 1000))) return false;
    return write_file(group + "/cgroup.procs", std::to_string(::getpid()));
}

// _exit skips destructors and atexit handlers, so stderr is flushed by hand first.
[[noreturn]] void die(const std::string& msg, int code = 1) {
    std::cerr << "brantle-provision: " << msg << "\n";
    std::cerr.flush();
    ::_exit(code);
}

}  // namespace

void cmd_run_session(const Args& a, const Config& cfg) {
    // Arguments are USER MEM_MB PROCS CPU_PERCENT -- COMMAND...; at least six of them with "--" at
    // index 4 guarantees a non-empty command. A value of 0 means no limit for that resource.
    if (a.size() < 6 || a[4] != "--") throw Refusal("Uso: run-session USUARIO MEMORIA_MB PROCESOS CPU_PORCENTAJE -- COMANDO...");
    const std::string& user = a[0];
    require_username(user);
    int64_t mem_mb = parse_whole(a[1], "la memoria");
    int64_t nproc = parse_whole(a[2], "los procesos");
    int64_t cpu = parse_whole(a[3], "la CPU");
    // The caps keep the products below within 64 bits: 2^40 MB times 1048576 is 2^60 bytes.
    if (mem_mb > (int64_t(1) << 40) || nproc > (int64_t(1) << 30) || cpu > 100000)
        throw Refusal("Limite fuera de rango.");
    Account acc = require_managed_account(cfg, user);
    if (!in_group(user, cfg.app_group))
        throw Refusal("La cuenta Linux " + user + " no pertenece al grupo " + cfg.app_group + ".");
    std::vector<std::string> command(a.begin() + 5, a.end());

    // Runs while still root, since the cgroup files need it; if both versions fail the session
    // still starts, only without a CPU cap.
    if (cpu > 0) {
        if (!apply_cpu_limit_v2(cfg, user, cpu)) apply_cpu_limit_v1(cfg, user, cpu);
    }
    if (mem_mb > 0) {
        // 512 MB becomes 536870912 bytes of address space; soft and hard limits are equal so the
        // user cannot raise it.
        rlim_t bytes = static_cast<rlim_t>(mem_mb) * 1048576;
        struct rlimit rl {bytes, bytes};
        if (::setrlimit(RLIMIT_AS, &rl) != 0) die(std::string("no se pudo limitar la memoria: ") + std::strerror(errno));
    }
    if (nproc > 0) {
        // RLIMIT_NPROC is counted against the real user id, so it takes effect once setuid below
        // has switched to the account.
        struct rlimit rl {static_cast<rlim_t>(nproc), static_cast<rlim_t>(nproc)};
        if (::setrlimit(RLIMIT_NPROC, &rl) != 0) die(std::string("no se pudo limitar los procesos: ") + std::strerror(errno));
    }
    // Supplementary groups and the gid are changed while still root, because after setuid the
    // process can no longer change them.
    if (::initgroups(acc.name.c_str(), acc.gid) != 0 || ::setgid(acc.gid) != 0 || ::setuid(acc.uid) != 0)
        die("no se pudo cambiar al usuario " + user);
    // A successful setuid(0) would mean root can be regained, so the switch is treated as
    // incomplete.
    if (::getuid() != acc.uid || ::geteuid() != acc.uid || ::setuid(0) == 0) die("el cambio de usuario no es completo");

    std::string home = expected_home(cfg, user);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("USER", user.c_str(), 1);
    ::setenv("LOGNAME", user.c_str(), 1);
    ::unsetenv("SUDO_COMMAND");
    // Keeps the inherited directory if the user can search it, else moves to the home, and to "/"
    // if even that fails.
    if (::access(".", X_OK) != 0 && ::chdir(home.c_str()) != 0) {
        if (::chdir("/") != 0) {}
    }
    std::vector<char*> argv;
    // The pointers refer into `command`, which must stay alive until execvp.
    for (auto& s : command) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::cout.flush();
    ::execvp(argv[0], argv.data());
    // Reached only if execvp failed; 127 matches the shell's code for a command that cannot be
    // run.
    die(command[0] + ": " + std::strerror(errno), 127);
}

}  // namespace bw::provision::helper
