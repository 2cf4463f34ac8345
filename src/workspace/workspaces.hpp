// Home and project workspaces: where they live on disk, how a client's
// workspace id becomes a Workspace record, project directories and their
// access lists, and the start-up canonicalisation of stored paths.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "auth/login_sessions.hpp"
#include "core/http.hpp"
#include "db/db.hpp"

namespace bw::workspace {

// Every project has the same fixed quota: 10 TiB.
inline constexpr int64_t PROJECT_QUOTA_BYTES = 10995116277760;

struct Workspace {
    std::string id;     // "home" or "project:{id}"
    std::string type;   // "home" or "project"
    std::string label;  // "Mi home" or the project name
    std::string root;   // canonical directory
    int64_t quota_bytes = 0;            // 0: no quota checks
    std::string sync_user;              // homes: the user name
    std::optional<db::Row> project;     // projects: the projects row
    bool is_home() const { return type == "home"; }
};

// A path with every existing component resolved (links followed, "." and
// ".." applied); missing trailing components are kept lexically normalised.
std::string resolve_path(const std::string& path);
// True when `path` is `base` or lies below it (both already resolved).
bool is_within(const std::string& path, const std::string& base);

std::string canonical_user_home_path(const std::string& username, const std::string& stored_home = "");
// The canonical home, created when missing (mode 0700) and, with real-user
// sessions, with the Linux account prepared once per process.
std::string user_home(const auth::User& user);

std::string project_storage_root();
// HTTP 400 when the stored path cannot be brought below the project root.
std::string canonical_project_storage_path(const std::string& stored_path);
std::string ensure_project_storage(const std::string& stored_path);

std::string slugify_project_name(std::string_view name);
std::string unique_project_slug(std::string_view name);

// [{id, username, full_name, role, active}] ordered by user name.
nlohmann::json project_members(int64_t project_id);
nlohmann::json project_members(db::DatabaseConnection& conn, int64_t project_id);
// The row plus `members` and `member_count`.
nlohmann::json project_payload(const db::Row& project);
void sync_project_access(int64_t project_id, const std::optional<db::Row>& project = std::nullopt);

// Raises HttpError 400 "Proyecto no valido." / 403 for ids the user may not use.
Workspace resolve_workspace(const auth::User& user, std::string_view workspace_id = "home",
                            bool write = false);

void schedule_workspace_file_sync(const Workspace& ws, const auth::User& user,
                                  const std::vector<std::string>& deleted_paths = {}, bool push = true);

struct ResourceLimits {
    int64_t memory_mb = 0;
    int64_t max_processes = 0;
    int64_t cpu_percent = 0;
};
ResourceLimits effective_user_resource_limits(const auth::User& user);

// Start-up: bring stored home and project paths in line with the configured
// root. Each logs and swallows its own failures.
void migrate_user_home_paths_to_current_root();
void migrate_project_paths_to_current_root();
// Both, homes first; only when the database is ready.
void canonicalize_stored_paths();

// GET /api/workspaces
RouteTable workspace_routes();

}  // namespace bw::workspace
