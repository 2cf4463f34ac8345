// The privileged provisioning helper (brantle-provision): configuration,
// shared checks and one function per command of its vocabulary. It runs as
// root through sudo and is the security boundary, so every argument is
// checked again here, and host-level values (roots, group, server account)
// must match the helper's own root-owned configuration.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace bw::provision::helper {

// Bad or disallowed arguments (exit status 2).
struct Refusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The work itself failed (exit status 1).
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr const char* DEFAULT_CONFIG_PATH = "/etc/brantle-workbench/provision.conf";
inline constexpr const char* CONFIG_ENV = "BRANTLE_PROVISION_CONFIG";

struct Config {
    std::string workspace_root = "/srv/ovelt/homes";
    std::string image_root = "/srv/ovelt/images";
    std::string app_group = "ovelt";
    std::string server_user = "ovelt";
    std::string env_file = "/etc/brantle-workbench.conf";
    std::string r_root = "/opt/R";
    std::string python_runtime_root = "/opt/brantle-workbench/python";
    std::string python_env_root = "/opt/ovelt/python-envs";
    std::string cluster_sync_script;
    std::string r_builds_dir;
    std::string cgroup_name = "brantle-workbench";
    int64_t min_uid = 1000;
    bool quota_images = true;
};

// key = value lines; "#" starts a comment line. Unknown keys are refused so
// a typo does not silently fall back to a default.
Config parse_config(std::string_view text);
// Reads BRANTLE_PROVISION_CONFIG (ignored under sudo) or the default path;
// defaults when the default file is absent. The file must belong to root
// and be writable by nobody else.
Config load_config();

struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
};
std::optional<Account> find_account(const std::string& name);
std::optional<gid_t> find_group(const std::string& name);
bool in_group(const std::string& user, const std::string& group);

using Args = std::vector<std::string>;  // without the command word

// Runs one command; returns the exit status (0 ok, 1 failure, 2 refusal)
// after printing messages. run-session replaces the process on success.
int dispatch(const std::string& command, const Args& args, const Config& cfg);

// Commands (throw Refusal / Failure).
void cmd_create_user(const Args&, const Config&);
void cmd_resize_user(const Args&, const Config&);
void cmd_delete_user(const Args&, const Config&);
void cmd_ensure_session_user(const Args&, const Config&);
void cmd_prepare_session_home(const Args&, const Config&);
void cmd_write_session_file(const Args&, const Config&);
void cmd_project_acl(const Args&, const Config&);
void cmd_install_r(const Args&, const Config&);
void cmd_install_python(const Args&, const Config&);
void cmd_install_system_deps(const Args&, const Config&);
void cmd_repair_python_env(const Args&, const Config&);
void cmd_cluster_sync(const Args&, const Config&);
void cmd_cluster_nodes(const Args&, const Config&);
void cmd_write_config(const Args&, const Config&);
[[noreturn]] void cmd_run_session(const Args&, const Config&);

// Debian packages for each allowed system dependency key.
std::vector<std::string> debian_packages_for(const std::string& key);

// A content argument "-" means: the Base64 text comes on standard input
// (one argument is limited to 128 KiB by the kernel). Refusal past 256 MiB.
std::string read_b64_stdin();

// Shared checks.
void require_count(const Args& a, std::size_t min, std::size_t max);
void require_equal(const std::string& got, const std::string& want, const char* what);
void require_username(const std::string& name);  // valid and not reserved
int64_t parse_whole(const std::string& text, const char* what);
std::string expected_home(const Config& cfg, const std::string& user);
void require_home(const Config& cfg, const std::string& user, const std::string& home);
// The account exists, is an ordinary account (uid >= min_uid, not nobody)
// and is not the server account.
Account require_managed_account(const Config& cfg, const std::string& user);

// Runs a program (no shell) and echoes its output to stdout; Failure with
// `what` and the program's message when it fails.
std::string run_checked(const std::vector<std::string>& argv, const std::string& what,
                        std::chrono::seconds limit = std::chrono::seconds(600), bool echo = true);
// Replaces `path` through a sibling temporary file: keeps the old owner and
// mode when the file exists.
void atomic_write(const std::string& path, std::string_view content, mode_t new_mode, uid_t new_uid, gid_t new_gid);
bool is_mount_point(const std::string& path);
// Runs fn in a child process with the user's identity; Failure with the
// child's message when it fails.
void as_user(const Account& acc, const std::string& what, const std::function<void()>& fn);

}  // namespace bw::provision::helper
