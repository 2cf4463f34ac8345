// R runtimes: when a runtime counts as usable, its shared package library
// and package repository, the administration routes and the install job.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/http.hpp"
#include "db/db.hpp"

namespace bw::runtimes {

// An r_versions row with the two computed fields.
struct RRuntimeStatus {
    db::Row row;  // every column as stored
    int64_t id = 0;
    std::string version;
    std::string binary_path;
    bool installed = false;
    bool enabled = false;
    bool binary_exists = false;
    bool usable = false;
    // All columns plus binary_exists and usable.
    nlohmann::json to_json() const;
    // id, version, binary_path, installed, enabled, binary_exists, usable.
    nlohmann::json to_public_json() const;
};

// (ok, message); the message is empty when ok. Throws when the binary hangs
// past 30 seconds or cannot be started at all.
std::pair<bool, std::string> validate_r_runtime_binary(const std::string& binary_path,
                                                       std::string_view expected_version = "");
bool runtime_binary_is_usable(const std::string& binary_path);
RRuntimeStatus r_runtime_status(const db::Row& row);
std::vector<RRuntimeStatus> usable_r_runtime_rows(const std::vector<db::Row>& rows);
// The status of an installed, enabled runtime whose binary exists; else
// HttpError 404.
RRuntimeStatus require_usable_r_version(int64_t version_id);
// Usable runtimes, version text descending (GET /api/r-versions and the IDE page).
std::vector<RRuntimeStatus> list_usable_r_runtimes();

// {shared_lib_root}/{major.minor}
std::string r_shared_lib(std::string_view version);
// The dated snapshot for the minor version on the outside package manager
// (setting package_manager_host), else the setting r_repo.
std::string r_repo_for_version(std::string_view version);
// Minor version -> repository path on the outside package manager.
extern const std::vector<std::pair<std::string, std::string>> R_SNAPSHOT_REPOSITORIES;

// Job handler of kind "install-r".
void run_r_install_job(const std::string& job_id, const std::string& version);
// Registers run_r_install_job with the job worker (called by the entry layer).
void register_r_runtime_job_handlers();

// /api/r-versions and /admin/api/r-versions...
RouteTable r_runtime_routes();

}  // namespace bw::runtimes
