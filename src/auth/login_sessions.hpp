// Login sessions and request authentication.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/http.hpp"
#include "db/db.hpp"

namespace bw::auth {

// A row of `users`, as handed to handlers.
struct User {
    int64_t id = 0;
    std::string username;
    std::string role;  // "admin" or "user"
    bool active = true;
    bool must_change_password = false;
    db::Row row;  // every column of the users row
    bool is_admin() const { return role == "admin"; }
};

// 401 without a valid session, 428 while the password must be changed.
User require_user(Request& req);
// As require_user, but lets a user who must change the password through.
User require_user_allow_password_change(Request& req);
// 403 for a valid session of a non-administrator.
User require_admin(Request& req);
// For WebSocket endpoints: the user of a valid session, or none.
std::optional<User> user_from_websocket(Request& req);

RouteTable login_session_routes();

}  // namespace bw::auth
