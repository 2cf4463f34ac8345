// Login sessions and request authentication.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "core/http.hpp"
#include "db/db.hpp"

namespace bw::auth {

inline constexpr const char* SESSION_COOKIE = "ovelt_session";

// A row of `users`, as handed to handlers.
struct User {
    int64_t id = 0;
    std::string username;
    std::string role;  // "admin" or "user"
    bool active = true;
    bool must_change_password = false;
    db::Row row;  // every column of the users row (the password hash left out)
    bool is_admin() const { return role == "admin"; }
    // The row as JSON (for pages and responses).
    nlohmann::json to_json() const;
};

// Builds a User from a users row; drops the password hash.
User user_from_row(db::Row row);

// 401 without a valid session, 428 while the password must be changed.
User require_user(Request& req);
// As require_user, but lets a user who must change the password through.
User require_user_allow_password_change(Request& req);
// 403 for a valid session of a non-administrator.
User require_admin(Request& req);
// For WebSocket endpoints: the user of a valid session, or none.
std::optional<User> user_from_websocket(Request& req);

RouteTable login_session_routes();

// ---- session lookup -------------------------------------------------------

// A refusal of the session lookup: one of NO_SESSION, SESSION_REPLACED,
// SESSION_CLOSED, SESSION_EXPIRED, USER_DISABLED, PASSWORD_CHANGE_REQUIRED.
struct SessionError {
    std::string code;
    std::string message;
    nlohmann::json to_json() const;  // {"code", "message"}
};
SessionError session_error(std::string_view code);

// The user of the token (with expires_at, revoked_at and revoked_reason of
// the session added to its row), or why there is none. Desktop mode: the
// desktop user, whatever the token.
std::variant<User, SessionError> session_status_for_token(const std::optional<std::string>& token);
// Same, with the request's session cookie.
std::variant<User, SessionError> session_status(const Request& req);
// The verdict of the lookup alone (none: a valid session), without the user row.
std::optional<SessionError> session_error_for_token(const std::optional<std::string>& token);

// False in desktop mode; else role "user" with must_change_password 1.
bool password_change_required(const User& user);

// Starts a session for the user (revoking the user's other live sessions
// with reason "replaced") and answers 303 to its page with the cookie set.
Response login_redirect_for_user(const User& user);

// The target of a login: "/admin", "/ide?password=required" or "/ide".
std::string login_target_for_user(const User& user);

// ---- desktop user ---------------------------------------------------------

// The automatic local user of desktop mode (cached there).
User desktop_user();
// Creates or repairs the desktop user; refresh bypasses the cache.
User ensure_desktop_user(bool refresh = false);

// ---- hooks set by higher layers -------------------------------------------

// External password providers (LDAP, PAM): a user, none, or an HttpError
// thrown as a refusal. Unset: no provider is enabled.
using PasswordProviderLogin = std::optional<User> (*)(const std::string& username, const std::string& password);
void set_password_provider_login(PasswordProviderLogin fn);
std::optional<User> password_provider_login(const std::string& username, const std::string& password);

// The user's canonical home, prepared for use, and its disk usage in bytes
// (the workspace layer provides it; usage only when asked for). Unset:
// workspace_root joined with the user name, usage 0.
struct HomeInfo {
    std::string path;
    int64_t usage_bytes = 0;
};
using HomeInfoProvider = std::function<HomeInfo(const User&, bool with_usage)>;
void set_home_info_provider(HomeInfoProvider fn);
HomeInfo home_info(const User& user, bool with_usage);

}  // namespace bw::auth
