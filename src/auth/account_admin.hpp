// Administration of accounts, shared projects with their members, and the
// LDAP groups that may sign in. Accounts and projects also live on the host:
// homes are created, resized and destroyed through the provisioning helper,
// and project membership is pushed to the project directory's access list.
#pragma once

#include "core/http.hpp"

namespace bw::auth {

inline constexpr int PROJECT_NAME_MAX_LENGTH = 80;

// /admin/api/users, /admin/api/projects (with members), /admin/api/ldap-groups;
// every route requires an administrator.
RouteTable account_admin_routes();

}  // namespace bw::auth
