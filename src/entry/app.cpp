#include "entry/app.hpp"

#include <filesystem>

#include "core/app_logging.hpp"
#include "core/config.hpp"
#include "core/http_frame.hpp"

namespace bw::app {

namespace fs = std::filesystem;

RouteTable all_routes() {
    RouteTable all;
    auto add = [&](RouteTable t) {
        for (auto& r : t) all.push_back(std::move(r));
    };
    add(frame::frame_routes());
    return all;
}

WsRouteTable all_ws_routes() {
    WsRouteTable all;
    return all;
}

void wire_hooks() {}

void run_startup() {
    const Settings& s = settings();
    log::info(log::ev("application_start")
                  .kv("version", s.version())
                  .kv("edition", s.edition)
                  .kv("node", s.node_id)
                  .kv("storage", s.storage_mode));

    // Shared library, environment and job-log directories.
    for (const std::string& dir : {s.shared_lib_root, s.shared_python_lib_root, s.python_env_root, s.job_log_dir}) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) throw std::runtime_error("No se pudo crear el directorio " + dir + ": " + ec.message());
    }
}

}  // namespace bw::app
