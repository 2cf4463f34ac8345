// The HTTP application frame: layers, static files, pages, errors.
#pragma once

#include <string>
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

}  // namespace bw::frame
