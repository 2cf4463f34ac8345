/*
 * Collects every module's route table and WebSocket endpoints into single lists for the server,
 * registers the cross-module hooks and runs the start-up sequence. wire_hooks runs before serving
 * and also for the manage command; run_startup is the server's before_serving step. In start-up,
 * the result of init_db is stored with set_database_ready, and it decides whether the desktop user
 * is ensured and whether stored paths are canonicalised and the job worker started. The shared
 * directories are created in either case.
 */
#include "entry/app.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "auth/account_admin.hpp"
#include "auth/login_sessions.hpp"
#include "core/app_logging.hpp"
#include "core/config.hpp"
#include "core/http_frame.hpp"
#include "db/db.hpp"
#include "entry/pages.hpp"
#include "entry/test_routes.hpp"
#include "jobs/job_queue.hpp"
#include "provision/provision.hpp"
#include "provision/space_guard.hpp"
#include "runtimes/catalog.hpp"
#include "runtimes/r_runtimes.hpp"
#include "sessions/rsession.hpp"
#include "workspace/files.hpp"
#include "workspace/workspaces.hpp"

namespace bw::app {

namespace fs = std::filesystem;

// Tables are appended in the order listed, so each module's routes stay together and in that
// order; the lambda moves every route out of its temporary table.
RouteTable all_routes() {
    RouteTable all;
    auto add = [&](RouteTable t) {
        for (auto& r : t) all.push_back(std::move(r));
    };
    add(frame::frame_routes());
    add(auth::login_session_routes());
    add(auth::account_admin_routes());
    add(page_routes());
    add(test_routes());
    add(workspace::workspace_routes());
    add(workspace::file_routes());
    add(runtimes::r_runtime_routes());
    add(jobs::job_routes());
    return all;
}

WsRouteTable all_ws_routes() {
    WsRouteTable all;
    auto add = [&](WsRouteTable t) {
        for (auto& r : t) all.push_back(std::move(r));
    };
    add(sessions::r_session_ws_routes());
    add(test_ws_routes());
    return all;
}

// The home-info provider is installed on every call. Everything after the static flag runs only on
// the first call in the process, so seed hooks, job handlers and the IDE provider are registered
// once even if both main and manage paths call this.
void wire_hooks() {
    // /api/me and the IDE page show the prepared home and its disk usage.
    auth::set_home_info_provider([](const auth::User& user, bool with_usage) {
        std::string home = workspace::user_home(user);
        return auth::HomeInfo{home, with_usage ? provision::disk_usage(home) : 0};
    });
    static bool done = false;
    if (done) return;
    done = true;
    runtimes::register_catalog_seed_hooks();
    runtimes::register_r_runtime_job_handlers();
    // Replaces the IDE page's empty r_versions list with the public JSON of each usable R runtime.
    pages::add_ide_context_provider([](const Request&, const auth::User&, nlohmann::json& ctx) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& r : runtimes::list_usable_r_runtimes()) list.push_back(r.to_public_json());
        ctx["r_versions"] = std::move(list);
    });
}

void run_startup() {
    const Settings& s = settings();
    log::info(log::ev("application_start")
                  .kv("version", s.version())
                  .kv("edition", s.edition)
                  .kv("node", s.node_id)
                  .kv("storage", s.storage_mode));

    provision::ensure_cluster_nfs_ready();
    provision::prune_old_diagnostics();

    // With allow_db_unavailable set, a failing init_db leaves the process in degraded mode instead
    // of aborting; without it the exception goes to the caller.
    bool ready = true;
    try {
        db::init_db();
    } catch (...) {
        if (!s.allow_db_unavailable) throw;
        ready = false;
        log::exception(log::Level::error, log::ev("startup_database_unavailable").kv("mode", "degraded"));
    }
    db::set_database_ready(ready);

    if (s.desktop_mode && ready) auth::ensure_desktop_user(true);

    provision::ensure_workspace_root_access();
    // Shared library, environment and job-log directories.
    for (const std::string& dir : {s.shared_lib_root, s.shared_python_lib_root, s.python_env_root, s.job_log_dir}) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) throw std::runtime_error("No se pudo crear el directorio " + dir + ": " + ec.message());
    }

    if (ready) {
        workspace::canonicalize_stored_paths();
        jobs::start_job_worker();
    } else {
        log::warning(log::ev("startup_degraded_workers_not_started"));
    }
}

}  // namespace bw::app
