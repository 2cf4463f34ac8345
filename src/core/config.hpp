// Process-wide settings, read once from the environment at start.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace bw {

inline constexpr const char* BUILTIN_VERSION = "0.5.87";

struct Settings {
    bool cluster_mode = false;
    bool desktop_mode = false;
    std::string app_name;
    std::string product_version;  // as set (may be empty); see version()
    std::string edition;
    bool demo_mode = false;
    std::string data_dir;
    std::string env_file;
    std::string workspace_root;
    std::string image_root;
    std::string shared_lib_root;
    std::string shared_python_lib_root;
    std::string python_env_root;
    std::string python_runtime_root;
    std::string r_root;
    std::string provision_helper;
    std::string cluster_sync_script;
    int64_t session_ttl_seconds = 86400;
    int64_t default_quota_bytes = 1073741824;
    int64_t default_memory_limit_mb = 2048;
    int64_t default_cpu_limit_percent = 100;
    int64_t default_max_processes = 128;
    int64_t r_session_idle_ttl_seconds = 7200;
    int64_t python_session_idle_ttl_seconds = 7200;
    int64_t ai_request_timeout_seconds = 180;
    int64_t git_command_timeout_seconds = 180;
    bool git_allow_insecure_protocols = false;
    std::string scheduler_timezone;
    bool real_user_sessions = true;
    std::string app_group;
    std::string r_session_container;
    std::string python_session_container;
    std::string job_log_dir;
    bool secure_cookies = false;
    std::string r_repo;
    std::string bind_host;
    int64_t bind_port = 8080;
    std::string app_user;
    std::string desktop_username;
    std::string database_url;
    bool allow_db_unavailable = false;
    std::string storage_mode;
    std::string shared_root;
    std::vector<std::string> cluster_nodes_initial;  // use cluster_nodes() to read
    std::string node_id;
    bool gpu_enabled = true;
    bool gpu_auto_detect = true;
    bool gpu_job_routing_enabled = true;
    std::string gpu_visible_devices;
    std::vector<std::string> gpu_nodes;
    std::string config_backup_dir;
    std::string log_level;
    bool access_log = false;
    std::string log_file;
    int64_t log_max_bytes = 10485760;
    int64_t log_backup_count = 6;
    int64_t diagnostics_retention_days = 14;
    double disk_block_percent = 92;
    int64_t min_root_free_mb = 1024;
    std::string cluster_sync_status_file;

    // Additions of this implementation (not in the environment table).
    std::vector<std::string> trusted_proxies;  // OVELT_TRUSTED_PROXIES; loopback always trusted
    std::string package_manager_host;          // OVELT_PACKAGE_MANAGER_URL (dated CRAN snapshots)

    // Derived values.
    std::string db_path;  // data_dir/ovelt.sqlite3
    std::string version() const { return product_version.empty() ? BUILTIN_VERSION : product_version; }
    bool desktop_windows() const;

    // The current cluster node list; replaced as a whole at run time.
    std::shared_ptr<const std::vector<std::string>> cluster_nodes() const;
    void set_cluster_nodes(std::vector<std::string> nodes) const;
};

// Raised while building Settings when an int variable is not an integer.
struct SettingsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Builds Settings from the current environment (throws SettingsError).
Settings load_settings();

// The process-wide instance; init_settings() builds it (at most once unless
// replace is set, which tests use).
const Settings& settings();
const Settings& init_settings(bool replace = false);
void set_settings_for_test(Settings s);

std::vector<std::string> parse_cluster_nodes(std::string_view text);

// Configuration file lookup of a single key (NAME=value lines, shell quoting).
std::string env_value(std::string_view name, std::string_view fallback);

// POSIX shell word splitting; returns nullopt on an unbalanced quote.
std::optional<std::vector<std::string>> shell_split(std::string_view text);

// Parsing rules of the environment table.
bool parse_flag(std::string_view v);
std::string trim(std::string_view v);
std::string lower(std::string_view v);
std::string upper(std::string_view v);

// Direct environment access used by the few variables read at the point of use.
std::optional<std::string> getenv_opt(const char* name);

}  // namespace bw
