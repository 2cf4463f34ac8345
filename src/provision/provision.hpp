// Client of the privileged provisioning helper: argument validation, helper
// invocation through `sudo -n`, and the plain-file fallbacks used when the
// helper is absent or real-user sessions are off.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace bw::provision {

// Failure of a provisioning step; the message is shown to the user (usually
// as the detail of a 400 response).
struct ProvisionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The helper did not finish within its limit and was killed. Deliberately not
// a ProvisionError: it reaches generic error handling (500 / failed job).
struct ProvisionTimeout : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ---- Conditions ---------------------------------------------------------
bool helper_available();        // provision_helper set and the file exists
bool directory_storage();       // cluster_mode, or storage_mode "nfs"/"shared"
bool real_user_sessions();      // real_user_sessions and not desktop mode
bool windows_desktop();

// ---- Validation (each throws ProvisionError with the fixed message) ------
inline constexpr int64_t MIN_QUOTA_BYTES = 134217728;
inline constexpr std::size_t MAX_CONFIG_BYTES = 131072;
extern const std::vector<std::string> ALLOWED_SYSTEM_DEPENDENCIES;  // the 26 keys

bool is_valid_username(std::string_view name);
void validate_username(std::string_view name);
void validate_r_version(std::string_view version);
void validate_python_runtime_version(std::string_view version);
void validate_r_package_name(std::string_view name);
void validate_python_package_name(std::string_view name);
void validate_node(std::string_view node);
void validate_system_dependency(std::string_view key);
void validate_quota(int64_t bytes);
// Returns the normalised path (components joined by "/").
std::string normalize_home_relative_path(std::string_view path);

// ---- Helper invocation --------------------------------------------------
struct HelperResult {
    std::string stdout_text;
    std::string stderr_text;
};
// Runs `sudo -n <provision_helper> <command> <args...>`; throws
// ProvisionError on a non-zero exit, ProvisionTimeout past the limit.
// `stdin_text` goes to the helper's standard input (large Base64 contents
// travel there, announced by the argument "-").
HelperResult run_helper(const std::string& command, const std::vector<std::string>& args,
                        std::chrono::seconds limit, const std::optional<std::string>& stdin_text = std::nullopt);
// Per-command limit of the vocabulary (seconds; 0 for run-session).
std::chrono::seconds helper_time_limit(std::string_view command);

// The server account name: USER, or "ovelt" when unset (create-user).
std::string server_account_for_create();
// USER, or else the login name of the process (repair-python-env).
std::string server_account_name();

// ---- Client operations --------------------------------------------------
struct WorkspaceInfo {
    std::string home;
    std::string quota_mode;  // "image-quota" or "app-quota"
};

void ensure_workspace_root_access();
WorkspaceInfo ensure_workspace(const std::string& username, int64_t quota_bytes);
void ensure_session_user(const std::string& username, const std::string& home);
void apply_project_permissions(const std::string& project_dir, const std::vector<std::string>& usernames);
std::string prepare_session_home(const std::string& username, const std::string& home,
                                 const std::optional<std::string>& rprofile = std::nullopt);
std::string write_session_file(const std::string& username, const std::string& home,
                               const std::string& relative_path, const std::string& content);
void delete_workspace(const std::string& username, bool destroy = false);
void resize_workspace(const std::string& username, int64_t quota_bytes);
std::string install_r_version(const std::string& version);
std::string install_python_runtime(const std::string& version);
std::string install_system_dependencies(const std::vector<std::string>& keys);
void repair_python_environment_permissions(const std::string& env_dir);

std::string trigger_cluster_sync(const std::string& direction = "push");
std::string trigger_cluster_delete_user(const std::string& username);
std::string trigger_cluster_delete_package(const std::string& r_version, const std::string& package);
std::string trigger_cluster_delete_python_package(const std::string& python_version, const std::string& package);
std::string trigger_cluster_delete_home_path(const std::string& username, const std::string& relative_path);
std::string trigger_cluster_delete_workspace_path(const std::string& relative_path);
void schedule_cluster_sync(const std::string& direction = "push");
void schedule_cluster_file_sync(const std::string& username,
                                const std::vector<std::string>& deleted_paths = {},
                                bool push = true);
std::string update_cluster_nodes(const std::vector<std::string>& nodes);
std::string write_config_file(const std::string& content);

// Bytes of all files under path (see provision.cpp for the walk rules); 0
// when the path does not exist.
int64_t disk_usage(const std::string& path);
// Path of `bwrap` on PATH, if any.
std::optional<std::string> bubblewrap_path();

// Argument list that starts `command` as the user through "run-session"
// when real-user sessions and the helper are in use, else the command itself
// (env additions then go to the caller's process environment). `env` pairs
// are NAME, value.
struct SessionLimits {
    int64_t memory_mb = 0;
    int64_t max_processes = 0;
    int64_t cpu_percent = 0;
};
std::vector<std::string> run_session_argv(const std::string& username, const SessionLimits& limits,
                                          const std::vector<std::string>& command,
                                          const std::vector<std::pair<std::string, std::string>>& env = {});
bool run_session_via_helper();

// Standard Base64 with padding.
std::string base64_encode(std::string_view data);
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace bw::provision
