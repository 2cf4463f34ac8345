// The persistent job queue: job rows, their log files, the claim shared by
// every server process on one database, the worker thread and the job routes.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/http.hpp"
#include "db/db.hpp"

namespace bw::jobs {

inline constexpr const char* JOB_ACTIVE_STATES[] = {"queued", "running"};
inline constexpr const char* JOB_DONE_STATES[] = {"succeeded", "failed", "cancelled"};
inline constexpr const char* SCRIPT_JOB_KINDS[] = {"user-r-job", "user-python-job"};
inline constexpr int64_t JOB_LOG_PREVIEW_MAX_BYTES = 1048576;
inline constexpr int JOB_CLAIM_BATCH = 50;

// One row of `jobs`. The two creator names are filled only by queries that
// join `users` (administrator views).
struct Job {
    std::string id;
    std::string kind;
    std::string label;
    std::string status = "queued";
    std::string message;
    std::string payload_json = "{}";
    std::string output;
    std::string result_files = "[]";
    std::string log_path;
    std::optional<int64_t> created_by;
    std::string claimed_by;
    std::optional<int64_t> claimed_pid;
    std::optional<int64_t> heartbeat_at;
    std::optional<int64_t> started_at;
    std::optional<int64_t> finished_at;
    int64_t created_at = 0;
    int64_t updated_at = 0;
    std::string created_by_username;
    std::string created_by_full_name;
};

Job job_from_row(const db::Row& row);

bool is_active_status(std::string_view status);
bool is_done_status(std::string_view status);
bool is_script_kind(std::string_view kind);
// The kind shown to clients (local installs appear as their repository kind).
std::string public_kind(std::string_view kind);

// Payload text: standard JSON, non-ASCII escaped, one blank after every ':'
// and ',' ({"runtime": "r", "user_id": 7}). The per-user job lookup relies on
// that form. Keys keep the order of the value passed (ordered_json keeps
// insertion order; json is sorted).
std::string encode_payload(const nlohmann::ordered_json& payload);
// The decoded payload; text that is not a JSON object gives {}.
nlohmann::json decode_payload(std::string_view text);
nlohmann::json job_payload(const Job& job);
// The stored result list; anything but a JSON list of texts gives [].
std::vector<std::string> decode_result_files(std::string_view text);

nlohmann::json public_job(const Job& job);
bool job_log_has_content(const Job& job);

// ---- store ------------------------------------------------------------------
std::string job_log_path(std::string_view job_id);

std::string create_job(std::string_view kind, std::string_view label,
                       const nlohmann::ordered_json& payload,
                       std::optional<int64_t> created_by = std::nullopt,
                       std::string_view message = "");
std::optional<Job> get_job(std::string_view id);

// The one way to change a job after creation. `fields` is an object; only
// label, output, status, message, started_at, finished_at and result_files
// are written (result_files as a list or as its encoded text).
void set_job(std::string_view id, const nlohmann::json& fields);

using JobTest = std::function<bool(const Job&, const nlohmann::json& payload)>;
std::optional<Job> find_active_job(std::string_view kind, const JobTest& test);
std::optional<Job> find_duplicate_user_job(std::string_view kind, int64_t user_id,
                                           const nlohmann::json& payload);
std::vector<Job> active_user_jobs(int64_t user_id);

// Log writers; they raise when the log cannot be written.
void append_job_log(std::string_view id, std::string_view text);
void job_log_line(std::string_view id, std::string_view text);

struct JobLogText {
    std::string text;
    bool truncated = false;
};
JobLogText job_log_text(const Job& job, std::optional<int64_t> limit = std::nullopt);
std::string fallback_job_log_text(const Job& job);

// For install handlers: the output followed by the cluster maintenance text,
// when the cluster sync push reports one.
std::string append_cluster_sync_output(std::string_view output);

// ---- claim and worker ---------------------------------------------------------
// Held while claiming a job and while claiming a due scheduled task.
std::mutex& jobs_lock();
// The owner name written into claimed_by: node_id, else "local".
std::string job_owner_name();

std::optional<Job> claim_next_job();
void execute_job(const Job& job);
int recover_interrupted_jobs();
bool process_is_alive(std::optional<int64_t> pid);

// Recovers interrupted jobs, then starts the worker thread (once per process).
void start_job_worker();
// Wakes this process's worker at once (create_job calls it).
void notify_job_worker();

// Handlers by kind. `target` is the loaded runtime row (install-package,
// install-local-package) or environment row (install-python-package,
// install-local-python-package), else null. The payload has the defaults of
// the dispatch filled in (version_id 0, version "", packages [],
// original_name "paquete local", cleanup_package_path true).
using JobHandler = std::function<void(const std::string& job_id, const nlohmann::json& payload,
                                      const db::Row* target)>;
void register_job_handler(std::string kind, JobHandler handler);

// Scheduled-task follow-up of set_job: (job id, status, message).
void set_scheduled_task_followup(std::function<void(const std::string&, const std::string&,
                                                    const std::string&)> fn);
// Whether a payload may run on this node (target node, GPU). Without a hook,
// a job naming a node runs only where that name is node_id, "local",
// "localhost" or "127.0.0.1".
void set_job_eligibility_check(std::function<bool(const nlohmann::json& payload)> fn);

// Test-only job kinds ("test-noop", "test-sleep", "test-fail") and the route
// that creates them, active only when OVELT_TEST_JOB_KINDS is "1".
bool test_job_kinds_enabled();
void register_test_job_kinds();

RouteTable job_routes();

}  // namespace bw::jobs
