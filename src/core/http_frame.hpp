// The HTTP application frame: layers, static files, pages, errors.
#pragma once

#include <functional>
#include <string>
#include <vector>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/http.hpp"

namespace bw::frame {

// Directories of the page templates and static assets (build or install tree).
const std::string& templates_dir();
const std::string& static_dir();

// Renders templates/<name> with the context (values HTML-escaped). Adds the
// key `context_json`: the whole context as JSON safe to embed in a
// <script type="application/json"> element (no "</" sequences).
std::string render_template(std::string_view name, const nlohmann::json& context);

// Base context keys shared by the pages: request (path, query map),
// app_name, edition, demo_mode, desktop_mode, cluster_mode, desktop_windows,
// asset_version.
nlohmann::json base_page_context(const Request& req);

// Routes of the frame itself: /static/{path}, POST /api/desktop/shutdown.
RouteTable frame_routes();

// ---- request pipeline (used by the network layer) ----

class Router {
public:
    explicit Router(RouteTable routes);
    // The route for the request with req.path_params filled, or nullptr with
    // status set to 404 or 405.
    const Route* match(Request& req, int& status) const;

private:
    struct Compiled {
        Route route;
        std::vector<std::string> segs;  // literal, or "{name}", "{name:int}", "{name:path}"
    };
    std::vector<Compiled> routes_;
};

// Gives the request its id (valid X-Request-ID kept) and start time.
void begin_request(Request& req);
// Runs the handler, turning HttpError into its JSON response and any other
// failure into the uniform 500 (logged with its trace).
Response run_handler(Request& req, const Route& route);
// Calls fn, mapping failures exactly like run_handler.
Response guarded(Request& req, const std::function<Response()>& fn);
// The JSON response of an HTTP error.
Response error_response(int status, const nlohmann::json& detail);
// The uniform 500 body; logs the exception being handled (call in a catch).
Response unexpected_error(Request& req);
// Outer layers on the way back: request id and security headers, cache
// headers, gzip, request log line.
void finalize(Request& req, Response& res);

// Media type from /etc/mime.types by file suffix (text types get charset=utf-8).
std::string mime_type_for(std::string_view path);

// Client address counts as local (desktop shutdown, desktop user).
bool is_local_client(std::string_view client);

}  // namespace bw::frame
