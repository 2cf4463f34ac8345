// The HTML pages: /, /login, /ide and /admin.
#pragma once

#include <functional>

#include <nlohmann/json_fwd.hpp>

#include "auth/login_sessions.hpp"
#include "core/http.hpp"

namespace bw {

RouteTable page_routes();

namespace pages {

// Fills keys of the IDE page that belong to other modules (r_versions,
// python_versions, python_environments, usage). The page starts them as
// empty lists and 0; providers run in registration order on a worker thread.
using IdeContextProvider = std::function<void(const Request&, const auth::User&, nlohmann::json& context)>;
void add_ide_context_provider(IdeContextProvider fn);

// The enabled browser sign-on options for the login page, each with
// provider, label and url. Unset: none. Only asked when the database is ready.
using LoginOptionsProvider = std::function<nlohmann::json()>;
void set_login_options_provider(LoginOptionsProvider fn);

// The login page's notice: the replaced-session text while notice_ts is a
// positive whole number at most 120 seconds old and not in the future.
bool replaced_notice_is_current(std::string_view notice, std::string_view notice_ts, int64_t now);

}  // namespace pages
}  // namespace bw
