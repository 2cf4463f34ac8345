/*
 * Serves the admin HTTP API for user accounts, projects with their members, and LDAP groups;
 * account_admin_routes binds each path to one handler here. Every handler first calls
 * require_admin, reads the JSON body through the field helpers, which reject wrong types instead
 * of guessing a value, and reports problems as HttpError with 400, 404 or 409. Writes go through
 * db::with_db, and partial updates share update_columns, which also stamps updated_at. After a
 * change the handlers log an event, resync project access lists where membership or activity
 * changed, and request a cluster sync; after_project_change and request_cluster_sync only log a
 * failed sync request.
 */
#include "auth/account_admin.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/login_sessions.hpp"
#include "auth/security.hpp"
#include "core/app_logging.hpp"
#include "core/config.hpp"
#include "db/db.hpp"
#include "jobs/job_queue.hpp"
#include "provision/provision.hpp"
#include "workspace/workspaces.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace bw::auth {

namespace {

// ---- body reading -----------------------------------------------------------

bool given(const json& body, const char* key) { return body.contains(key) && !body[key].is_null(); }

// Text fields: a string, or nothing when absent or null; other types are a
// malformed request, not something to guess a text from.
std::string text_field(const json& body, const char* key) {
    // An absent or null key gives the empty string, so callers cannot tell "not sent" from "sent
    // empty" and treat both as no text.
    if (!given(body, key)) return "";
    const json& v = body[key];
    // A number, boolean, array or object goes to raise_validation instead of being converted, for
    // example 5 or true for a name.
    if (!v.is_string()) raise_validation("string_type", {"body", key}, "Input should be a valid string");
    return v.get<std::string>();
}

// Booleans with a default. A destroy flag must never be read out of an
// arbitrary value ("no" is a non-empty text), so only the usual spellings of
// true and false count.
bool bool_field(const json& body, const char* key, bool def) {
    // Absent or null means the caller's default, which differs per endpoint (false for deleting
    // users, true for deleting projects).
    if (!given(body, key)) return def;
    const json& v = body[key];
    if (v.is_boolean()) return v.get<bool>();
    // Of the integers only 0 and 1 are accepted; 2 or -1 fall through to the validation error, and
    // floats such as 1.0 are never checked here, so they are refused as well.
    if (v.is_number_integer() || v.is_number_unsigned()) {
        if (v == 0) return false;
        if (v == 1) return true;
    }
    if (v.is_string()) {
        // Matching happens after trimming and lowercasing, so " YES " counts as true and "Off" as
        // false.
        std::string t = lower(trim(v.get<std::string>()));
        for (const char* yes : {"true", "1", "yes", "on", "t", "y"})
            if (t == yes) return true;
        for (const char* no : {"false", "0", "no", "off", "f", "n"})
            if (t == no) return false;
    }
    // Everything not matched above ends here, including "maybe", 2 and arrays.
    raise_validation("bool_parsing", {"body", key}, "Input should be a valid boolean");
}

// Truth value of a flag stored as 1 or 0 (`active`).
bool truthy(const json& v) {
    // Unlike bool_field this never rejects a value: numbers are true when non-zero, containers
    // when non-empty.
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<int64_t>() != 0;
    if (v.is_number_unsigned()) return v.get<uint64_t>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    // Strings count by emptiness alone: "" is false and any other text is true, whatever it says.
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    // Null and any other kind give false; the callers here test given() first, so null does not
    // reach this point from them.
    return false;
}

// A whole number given as a JSON integer, an integral float or a text of
// digits; nothing for anything else (booleans included).
std::optional<int64_t> whole_number(const json& v) {
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        // Unsigned values above the int64 maximum are refused instead of wrapping to a negative id
        // or limit.
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        // Floats must be finite and integral: 3.0 gives 3, 3.5 and NaN give nothing, and
        // magnitudes above 9e18 are refused so the cast below stays inside the int64 range.
        if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9.0e18) return std::nullopt;
        return static_cast<int64_t>(d);
    }
    if (v.is_string()) {
        std::string t = trim(v.get<std::string>());
        if (t.empty()) return std::nullopt;
        // One leading sign is allowed, but a sign on its own ("+" or "-") is refused by the next
        // check.
        std::size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
        if (i == t.size()) return std::nullopt;
        // Only digits may follow the sign, so "12a", "1.5" and "1 2" give nothing; surrounding
        // spaces were already trimmed.
        for (std::size_t k = i; k < t.size(); ++k)
            if (t[k] < '0' || t[k] > '9') return std::nullopt;
        errno = 0;
        long long n = std::strtoll(t.c_str(), nullptr, 10);
        // strtoll sets ERANGE for digit strings outside the int64 range, for example twenty nines,
        // and those are refused.
        if (errno == ERANGE) return std::nullopt;
        return static_cast<int64_t>(n);
    }
    // Booleans, null, arrays and objects reach here and give nothing.
    return std::nullopt;
}

// Length in characters (code points), as users count them.
std::size_t char_length(std::string_view s) {
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx): "ñandú" is 7 bytes but 5
    // characters. Password minimums and project name bounds use this count.
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

bool valid_role(const std::string& role) { return role == "admin" || role == "user"; }

// Callers test given(body, "role") first; a non-string role becomes the empty string, which
// valid_role refuses.
std::string role_field(const json& body) {
    const json& v = body["role"];
    return v.is_string() ? v.get<std::string>() : std::string();
}

// ---- database helpers -------------------------------------------------------

std::optional<db::Row> load_row(const char* sql, int64_t id) {
    // first() gives an empty optional when no row matches, which callers turn into a 404.
    return db::with_db([&](db::DatabaseConnection& c) { return c.execute(sql, {id}).first(); });
}

std::optional<db::Row> load_user(int64_t id) { return load_row("SELECT * FROM users WHERE id = ?", id); }
std::optional<db::Row> load_project(int64_t id) { return load_row("SELECT * FROM projects WHERE id = ?", id); }

// Writes the given columns and updated_at in one statement; returns the
// number of rows changed.
int64_t update_columns(const char* table, int64_t id, const std::vector<std::pair<std::string, db::Param>>& fields) {
    // For fields {name, active} on projects the SQL becomes "UPDATE projects SET name = ?, active
    // = ?, updated_at = ? WHERE id = ?" with parameters [name, active, now, id]. Column and table
    // names go into the SQL text, and every caller here passes literal names; values always go
    // through placeholders.
    std::string sql = std::string("UPDATE ") + table + " SET ";
    db::Params params;
    for (const auto& [col, val] : fields) {
        sql += col + " = ?, ";
        params.push_back(val);
    }
    sql += "updated_at = ? WHERE id = ?";
    params.push_back(now_ts());
    params.push_back(id);
    return db::with_db([&](db::DatabaseConnection& c) { return c.execute(sql, params).changes; });
}

// Bytes under a home; a missing or unreadable home counts as empty.
int64_t home_usage(const std::string& home) {
    // An empty home path gives 0 without calling disk_usage.
    if (home.empty()) return 0;
    try {
        return provision::disk_usage(home);
    } catch (const std::exception& e) {
        log::warning(log::ev("home_usage_failed").q("home", home).q("error", e.what()));
        return 0;
    }
}

// Reloads the row after a change so the response shows what is stored, including updated_at; a
// project deleted in between gives 404.
json project_record(int64_t id) {
    auto row = load_project(id);
    if (!row) throw HttpError(404, "Proyecto no encontrado.");
    return workspace::project_payload(*row);
}

// Access lists and cluster copies follow every project change; neither may
// fail the request that caused it.
void after_project_change(int64_t project_id) {
    workspace::sync_project_access(project_id);
    // Only the sync request is guarded; an exception from sync_project_access above reaches the
    // caller.
    try {
        provision::schedule_cluster_sync("push");
    } catch (const std::exception& e) {
        log::warning(log::ev("cluster_sync_request_failed").kv("project_id", project_id).q("error", e.what()));
    }
}

void request_cluster_sync() {
    try {
        provision::schedule_cluster_sync("push");
    } catch (const std::exception& e) {
        log::warning(log::ev("cluster_sync_request_failed").q("error", e.what()));
    }
}

// Resyncs the access list of each project the user is a member of, one call per membership row.
void sync_user_projects(int64_t user_id) {
    auto rows = db::with_db([&](db::DatabaseConnection& c) {
        return c.execute("SELECT project_id FROM project_members WHERE user_id = ?", {user_id}).rows;
    });
    for (const auto& r : rows) workspace::sync_project_access(r.i("project_id"));
}


// ---- users ------------------------------------------------------------------

const char* USER_COLUMNS =
    "SELECT id, username, role, full_name, active, quota_bytes, memory_limit_mb, cpu_limit_percent, "
    "max_processes, home_path, created_at, updated_at, last_login_at FROM users ORDER BY username";

// The explicit column list keeps password_hash out of the listing. Each row is extended with the
// bytes under its home, which walks that directory tree per user, and with is_current, true only
// for the admin making the request.
Response list_users(Request& req) {
    User admin = require_admin(req);
    auto rows = db::with_db([&](db::DatabaseConnection& c) { return c.execute(USER_COLUMNS).rows; });
    json out = json::array();
    for (const auto& row : rows) {
        json u = row.to_json();
        u["usage_bytes"] = home_usage(row.s("home_path"));
        u["is_current"] = row.i("id") == admin.id;
        out.push_back(std::move(u));
    }
    return Response::json(out);
}

Response create_user(Request& req) {
    User admin = require_admin(req);
    json body = req.json();
    const Settings& s = settings();

    // Usernames are stored trimmed and lowercased: "  Ana " becomes "ana".
    std::string username = lower(trim(text_field(body, "username")));
    std::string password = text_field(body, "password");
    // A missing role and an unknown one both fall back to "user" here, whereas update_user refuses
    // an unknown role.
    std::string role = given(body, "role") ? role_field(body) : "user";
    if (!valid_role(role)) role = "user";
    std::string full_name = trim(text_field(body, "full_name"));

    // Absent, null or zero: the configured default; not a whole number: invalid.
    bool limits_ok = true;
    // Examples: an absent, null or 0 limit uses the configured default; 1000 stays 1000; -5 or
    // "abc" mark the request invalid. Invalid values are only reported after the username and
    // password check below.
    auto limit = [&](const char* key, int64_t def) -> int64_t {
        if (!given(body, key)) return def;
        auto v = whole_number(body[key]);
        if (!v) {
            limits_ok = false;
            return def;
        }
        if (*v < 0) limits_ok = false;
        return *v == 0 ? def : *v;
    };
    int64_t quota = limit("quota_bytes", s.default_quota_bytes);
    int64_t memory = limit("memory_limit_mb", s.default_memory_limit_mb);
    int64_t cpu = limit("cpu_limit_percent", s.default_cpu_limit_percent);
    int64_t procs = limit("max_processes", s.default_max_processes);

    // The username and password check comes first, so a request with both a short password and a
    // bad limit gets the password message.
    if (username.empty() || char_length(password) < 8)
        throw HttpError(400, "Usuario y contraseña de al menos 8 caracteres.");
    if (!limits_ok) throw HttpError(400, "Limites de usuario no validos.");

    provision::WorkspaceInfo ws;
    try {
        // The workspace is created before the database row exists; a ProvisionError becomes a 400
        // carrying its own message.
        ws = provision::ensure_workspace(username, quota);
    } catch (const provision::ProvisionError& e) {
        throw HttpError(400, std::string(e.what()));
    }

    std::string digest = hash_password(password);
    int64_t now = now_ts();
    int64_t id = 0;
    try {
        id = db::with_db([&](db::DatabaseConnection& c) {
            auto r = c.execute(
                "INSERT INTO users (username, password_hash, role, full_name, active, quota_bytes, memory_limit_mb, "
                "cpu_limit_percent, max_processes, must_change_password, home_path, created_at, updated_at) "
                "VALUES (?, ?, ?, ?, 1, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
                {username, digest, role, full_name, quota, memory, cpu, procs, role == "user" ? 1 : 0, ws.home, now,
                 now});
            // rows.at(0) throws if the insert returns no row instead of returning id 0.
            return r.rows.at(0).i("id");
        });
    } catch (const db::ConstraintError&) {
        throw HttpError(409, "El usuario ya existe.");
    }

    // Unlike request_cluster_sync this call is not wrapped, and its result string is returned to
    // the client as cluster_sync.
    std::string cluster = provision::trigger_cluster_sync("push");
    log::info(log::ev("admin_user_created")
                  .q("admin", admin.username)
                  .kv("user_id", id)
                  .q("username", username)
                  .kv("role", role)
                  .kv("quota_bytes", quota)
                  .kv("quota_mode", ws.quota_mode));
    return Response::json(
        {{"username", username}, {"home_path", ws.home}, {"quota_mode", ws.quota_mode}, {"cluster_sync", cluster}});
}

Response update_user(Request& req) {
    User admin = require_admin(req);
    int64_t id = req.int_param("user_id");
    json body = req.json();

    auto row = load_user(id);
    if (!row) throw HttpError(404, "Usuario no encontrado.");
    const std::string username = row->s("username");

    std::optional<std::string> role;
    if (given(body, "role")) {
        role = role_field(body);
        // An unknown role is refused here, unlike create_user, which substitutes "user".
        if (!valid_role(*role)) throw HttpError(400, "Rol no válido.");
    }
    // An admin may not set their own account inactive; the check uses truthy, so "" or 0 counts as
    // inactive.
    if (id == admin.id && given(body, "active") && !truthy(body["active"]))
        throw HttpError(400, "No puedes bloquear tu propio usuario activo.");

    std::vector<std::pair<std::string, db::Param>> fields;
    if (role) fields.emplace_back("role", *role);
    if (given(body, "full_name")) fields.emplace_back("full_name", trim(text_field(body, "full_name")));
    if (given(body, "active")) fields.emplace_back("active", truthy(body["active"]) ? 1 : 0);

    // The quota is checked against current usage before resizing: 5 GB used against a new 4 GB
    // quota gives 400 and leaves the home untouched.
    if (given(body, "quota_bytes")) {
        auto quota = whole_number(body["quota_bytes"]);
        if (!quota) throw HttpError(400, "Limite de usuario no valido.");
        if (home_usage(row->s("home_path")) > *quota)
            throw HttpError(400, "La nueva cuota está por debajo del uso actual.");
        // The home is resized now; a later refusal in this request leaves it so.
        try {
            provision::resize_workspace(username, *quota);
        } catch (const provision::ProvisionError& e) {
            throw HttpError(400, std::string(e.what()));
        }
        log::info(log::ev("admin_user_quota_resized").q("admin", admin.username).kv("user_id", id).q("username", username)
                      .kv("quota_bytes", *quota));
        fields.emplace_back("quota_bytes", *quota);
    }

    // These keys use contains, not given, so an explicit null or a blank string stores 0, while a
    // missing key leaves the column alone. "512" stores 512; negative or non-integral values give
    // 400.
    for (const char* key : {"memory_limit_mb", "cpu_limit_percent", "max_processes"}) {
        if (!body.contains(key)) continue;
        const json& v = body[key];
        int64_t n = 0;
        if (!(v.is_null() || (v.is_string() && trim(v.get<std::string>()).empty()))) {
            auto parsed = whole_number(v);
            if (!parsed || *parsed < 0) throw HttpError(400, "Limite de usuario no valido.");
            n = *parsed;
        }
        fields.emplace_back(key, n);
    }

    std::string password = text_field(body, "password");
    bool password_changed = false;
    // An empty or absent password leaves the stored hash unchanged.
    if (!password.empty()) {
        if (char_length(password) < 8) throw HttpError(400, "La contraseña debe tener al menos 8 caracteres.");
        // must_change_password follows the role the account will have after this update, not the
        // stored one.
        std::string resulting_role = role ? *role : row->s("role");
        fields.emplace_back("password_hash", hash_password(password));
        fields.emplace_back("must_change_password", resulting_role == "user" ? 1 : 0);
        password_changed = true;
    } else if (role && *role == "admin") {
        fields.emplace_back("must_change_password", 0);
    }

    // Nothing recognised in the body means no write, no updated_at change and no log event.
    if (fields.empty()) return Response::json({{"updated", false}});
    update_columns("users", id, fields);
    // Project access lists carry active members only.
    if (given(body, "active") && (truthy(body["active"]) ? 1 : 0) != row->i("active")) sync_user_projects(id);

    std::string changed;
    for (const auto& [col, _] : fields) {
        if (col == "password_hash") continue;  // the digest never goes to the log
        changed += (changed.empty() ? "" : ",") + col;
    }
    log::info(log::ev("admin_user_updated")
                  .q("admin", admin.username)
                  .kv("user_id", id)
                  .q("username", username)
                  .kv("fields", changed)
                  .kv("password_changed", password_changed));
    return Response::json({{"updated", true}});
}

// Names at most three jobs, using the label and falling back to the id: five active jobs give a
// count of 5 and three names.
std::string active_jobs_message(const std::vector<jobs::Job>& active) {
    std::string labels;
    for (std::size_t i = 0; i < active.size() && i < 3; ++i) {
        if (i) labels += ", ";
        labels += active[i].label.empty() ? active[i].id : active[i].label;
    }
    return "No se puede eliminar el usuario porque tiene " + std::to_string(active.size()) +
           " trabajo(s) en cola o ejecucion. Trabajos activos: " + labels +
           ". Espera a que finalicen antes de eliminarlo.";
}

Response delete_user(Request& req) {
    User admin = require_admin(req);
    int64_t id = req.int_param("user_id");
    json body = req.json();
    // destroy is parsed before the user is looked up, so a malformed flag gives a validation error
    // even for an unknown id.
    bool destroy = bool_field(body, "destroy", false);

    auto row = load_user(id);
    if (!row) throw HttpError(404, "Usuario no encontrado.");
    // Admins cannot delete their own account, checked after the 404 so an unknown id reports
    // missing first.
    if (id == admin.id) throw HttpError(400, "No puedes eliminar tu propio usuario.");
    const std::string username = row->s("username");

    auto active = jobs::active_user_jobs(id);
    // Queued or running jobs block deletion with 409; the message lists some of them.
    if (!active.empty()) throw HttpError(409, active_jobs_message(active));

    // Dependent rows go in the same unit as the account, whether or not the
    // database enforces its foreign keys; finished jobs keep their history.
    std::vector<int64_t> projects;
    db::with_db([&](db::DatabaseConnection& c) {
        // Project ids are collected before the membership rows are deleted, since they are needed
        // afterwards to rebuild those projects' access lists.
        for (const auto& r : c.execute("SELECT project_id FROM project_members WHERE user_id = ?", {id}).rows)
            projects.push_back(r.i("project_id"));
        // Jobs the user created are kept and detached by setting created_by to NULL instead of
        // being deleted.
        c.execute("UPDATE jobs SET created_by = NULL WHERE created_by = ?", {id});
        for (const char* sql : {"DELETE FROM sessions WHERE user_id = ?",
                                "DELETE FROM project_members WHERE user_id = ?",
                                "DELETE FROM python_environment_users WHERE user_id = ?",
                                "DELETE FROM auth_identities WHERE user_id = ?",
                                "DELETE FROM scheduled_tasks WHERE owner_user_id = ?",
                                "DELETE FROM r_sessions WHERE user_id = ?",
                                "DELETE FROM python_sessions WHERE user_id = ?",
                                "DELETE FROM users WHERE id = ?"})
            c.execute(sql, {id});
    });
    log::info(log::ev("admin_user_deleted").q("admin", admin.username).kv("user_id", id).q("username", username)
                  .kv("destroy", destroy));

    // A removed account's entries would otherwise stay in the project access
    // lists, ready for whichever account later gets the same uid.
    for (int64_t pid : projects) workspace::sync_project_access(pid);

    std::string cluster;
    // The workspace is removed only after the rows are gone, so a 400 from here reports an account
    // that is already deleted while its workspace remains.
    if (destroy) {
        try {
            provision::delete_workspace(username, true);
        } catch (const provision::ProvisionError& e) {
            log::warning(log::ev("admin_user_workspace_destroy_failed").q("admin", admin.username).q("username", username)
                             .q("error", e.what()));
            throw HttpError(400, std::string(e.what()));
        }
        log::info(log::ev("admin_user_workspace_destroyed").q("admin", admin.username).q("username", username));
        cluster = provision::trigger_cluster_delete_user(username);
    }
    // cluster_sync is the empty string when the workspace was kept.
    return Response::json({{"deleted", true}, {"cluster_sync", cluster}});
}

// ---- projects ---------------------------------------------------------------

std::string project_name(const json& body) {
    // Names are trimmed and must have 1 to PROJECT_NAME_MAX_LENGTH characters by char_length, so
    // multi-byte letters count once.
    std::string name = trim(text_field(body, "name"));
    std::size_t n = char_length(name);
    if (n < 1 || n > static_cast<std::size_t>(PROJECT_NAME_MAX_LENGTH))
        throw HttpError(400, "El nombre del proyecto debe tener entre 1 y 80 caracteres.");
    return name;
}

Response list_projects(Request& req) {
    require_admin(req);
    auto rows = db::with_db(
        [&](db::DatabaseConnection& c) { return c.execute("SELECT * FROM projects ORDER BY name").rows; });
    json out = json::array();
    for (const auto& row : rows) out.push_back(workspace::project_payload(row));
    return Response::json(out);
}

// The slug and the storage path are derived once here from the name; update_project never changes
// them.
Response create_project(Request& req) {
    User admin = require_admin(req);
    json body = req.json();
    std::string name = project_name(body);
    std::string description = trim(text_field(body, "description"));

    // The path is the storage root joined with the unique slug, so two projects never share a
    // directory.
    std::string slug = workspace::unique_project_slug(name);
    std::string path = (fs::path(workspace::project_storage_root()) / slug).string();
    int64_t now = now_ts();
    int64_t id = 0;
    try {
        id = db::with_db([&](db::DatabaseConnection& c) {
            return c
                .execute("INSERT INTO projects (name, slug, description, path, active, created_at, updated_at) "
                         "VALUES (?, ?, ?, ?, 1, ?, ?) RETURNING id",
                         {name, slug, description, path, now, now})
                .rows.at(0)
                .i("id");
        });
    } catch (const db::ConstraintError&) {
        // A constraint violation on insert is reported as a duplicate project name.
        throw HttpError(409, "Ya existe un proyecto con ese nombre.");
    }
    log::info(log::ev("admin_project_created").q("admin", admin.username).kv("project_id", id).q("name", name)
                  .kv("slug", slug));
    after_project_change(id);
    return Response::json(project_record(id));
}

Response update_project(Request& req) {
    User admin = require_admin(req);
    int64_t id = req.int_param("project_id");
    json body = req.json();

    // Fields are validated before the project is looked up, so a bad name gives 400 even for an
    // unknown id.
    std::vector<std::pair<std::string, db::Param>> fields;
    if (given(body, "name")) fields.emplace_back("name", project_name(body));
    if (given(body, "description")) fields.emplace_back("description", trim(text_field(body, "description")));
    if (given(body, "active")) fields.emplace_back("active", truthy(body["active"]) ? 1 : 0);
    if (fields.empty()) throw HttpError(400, "No hay cambios que guardar.");
    // 404 comes only after the body has been accepted as containing changes.
    if (!load_project(id)) throw HttpError(404, "Proyecto no encontrado.");

    // The slug and the directory stay: members' paths and open sessions keep working.
    try {
        // Renaming onto an existing name surfaces as a ConstraintError and is reported as 409.
        update_columns("projects", id, fields);
    } catch (const db::ConstraintError&) {
        throw HttpError(409, "Ya existe un proyecto con ese nombre.");
    }
    std::string changed;
    for (const auto& [col, _] : fields) changed += (changed.empty() ? "" : ",") + col;
    log::info(log::ev("admin_project_updated").q("admin", admin.username).kv("project_id", id).kv("fields", changed));
    after_project_change(id);
    return Response::json(project_record(id));
}

// Removes the project's directory when it lies strictly inside the project
// root; anything else stored in the row is left alone.
void remove_project_directory(const db::Row& project, const std::string& admin) {
    const int64_t id = project.i("id");
    std::string dir;
    try {
        // canonical_project_storage_path throws HttpError for paths outside the project root; such
        // rows keep their directory and only a warning is logged.
        dir = workspace::canonical_project_storage_path(project.s("path"));
    } catch (const HttpError&) {
        log::warning(log::ev("admin_project_directory_kept").q("admin", admin).kv("project_id", id)
                         .q("path", project.s("path")).kv("reason", "outside_project_root"));
        return;
    }
    const std::string root = workspace::resolve_path(workspace::project_storage_root());
    std::error_code ec;
    // symlink_status looks at the entry itself without following a link, and a missing entry ends
    // the call without logging.
    auto st = fs::symlink_status(dir, ec);
    if (ec || !fs::exists(st)) return;
    // The root itself is refused as well as anything outside it, so a row whose path resolves to
    // the root cannot empty the whole project store.
    if (dir == root || !workspace::is_within(dir, root)) {
        log::warning(log::ev("admin_project_directory_kept").q("admin", admin).kv("project_id", id).q("path", dir)
                         .kv("reason", "outside_project_root"));
        return;
    }
    fs::remove_all(dir, ec);  // does not follow links inside the tree
    if (ec) {
        log::warning(log::ev("admin_project_directory_remove_failed").q("admin", admin).kv("project_id", id)
                         .q("path", dir).q("error", ec.message()));
        // By now the project row is deleted, so this 400 reports a removed project whose folder is
        // still on disk, naming the path and the error.
        throw HttpError(400, "Proyecto eliminado, pero no se pudo borrar su carpeta " + dir + ": " + ec.message());
    }
    log::info(log::ev("admin_project_directory_removed").q("admin", admin).kv("project_id", id).q("path", dir));
}

Response delete_project(Request& req) {
    User admin = require_admin(req);
    int64_t id = req.int_param("project_id");
    json body = req.json();
    // Projects default to destroying their directory, the opposite default of delete_user.
    bool destroy = bool_field(body, "destroy", true);

    auto row = load_project(id);
    if (!row) throw HttpError(404, "Proyecto no encontrado.");
    // Memberships are deleted before the project row, in the same with_db call.
    db::with_db([&](db::DatabaseConnection& c) {
        c.execute("DELETE FROM project_members WHERE project_id = ?", {id});
        c.execute("DELETE FROM projects WHERE id = ?", {id});
    });
    log::info(log::ev("admin_project_deleted").q("admin", admin.username).kv("project_id", id).q("name", row->s("name"))
                  .kv("destroy", destroy));

    if (destroy) {
        remove_project_directory(*row, admin.username);
        try {
            // Only the cluster removal is guarded: its failure is logged and the request still
            // succeeds. An empty result is not logged.
            std::string out = provision::trigger_cluster_delete_workspace_path("_projects/" + row->s("slug"));
            if (!out.empty()) log::info(log::ev("cluster_workspace_path_deleted").kv("project_id", id).q("result", out));
        } catch (const std::exception& e) {
            log::warning(log::ev("cluster_workspace_path_delete_failed").kv("project_id", id).q("error", e.what()));
        }
    } else {
        // When the directory is kept, a normal push sync is requested instead of a path deletion.
        request_cluster_sync();
    }
    return Response::json({{"deleted", true}});
}

Response add_member(Request& req) {
    User admin = require_admin(req);
    int64_t id = req.int_param("project_id");
    json body = req.json();
    // user_id must be a positive whole number: 7, 7.0 and "7" are accepted, while true, 0 and -3
    // give "Usuario requerido.".
    std::optional<int64_t> user_id = given(body, "user_id") && !body["user_id"].is_boolean()
                                         ? whole_number(body["user_id"])
                                         : std::nullopt;
    if (!user_id || *user_id <= 0) throw HttpError(400, "Usuario requerido.");
    if (!load_project(id)) throw HttpError(404, "Proyecto no encontrado.");
    auto user = load_user(*user_id);
    if (!user) throw HttpError(404, "Usuario no encontrado.");
    // ON CONFLICT DO NOTHING makes adding an existing member succeed without change; the event is
    // still logged and access is still resynced.
    db::with_db([&](db::DatabaseConnection& c) {
        c.execute("INSERT INTO project_members (project_id, user_id, created_at) VALUES (?, ?, ?) "
                  "ON CONFLICT (project_id, user_id) DO NOTHING",
                  {id, *user_id, now_ts()});
    });
    log::info(log::ev("admin_project_member_added").q("admin", admin.username).kv("project_id", id)
                  .kv("user_id", *user_id).q("username", user->s("username")));
    after_project_change(id);
    return Response::json(project_record(id));
}

Response remove_member(Request& req) {
    User admin = require_admin(req);
    int64_t id = req.int_param("project_id");
    int64_t user_id = req.int_param("user_id");
    // Removing a user who is not a member deletes no rows and still succeeds; only a missing
    // project gives 404.
    if (!load_project(id)) throw HttpError(404, "Proyecto no encontrado.");
    db::with_db([&](db::DatabaseConnection& c) {
        c.execute("DELETE FROM project_members WHERE project_id = ? AND user_id = ?", {id, user_id});
    });
    log::info(log::ev("admin_project_member_removed").q("admin", admin.username).kv("project_id", id)
                  .kv("user_id", user_id));
    after_project_change(id);
    return Response::json(project_record(id));
}

// ---- LDAP groups ------------------------------------------------------------

Response list_ldap_groups(Request& req) {
    // Rows are returned as stored, every column included, ordered by name.
    require_admin(req);
    auto rows = db::with_db(
        [&](db::DatabaseConnection& c) { return c.execute("SELECT * FROM ldap_groups ORDER BY name").rows; });
    json out = json::array();
    for (const auto& row : rows) out.push_back(row.to_json());
    return Response::json(out);
}

Response create_ldap_group(Request& req) {
    User admin = require_admin(req);
    json body = req.json();
    std::string name = trim(text_field(body, "name"));
    std::string dn = trim(text_field(body, "group_dn"));
    // As in create_user, a missing or unknown role becomes "user" instead of an error.
    std::string role = given(body, "role") ? role_field(body) : "user";
    if (!valid_role(role)) role = "user";
    if (name.empty() || dn.empty()) throw HttpError(400, "Nombre y DN del grupo requeridos.");
    int64_t now = now_ts();
    std::optional<db::Row> row;
    try {
        row = db::with_db([&](db::DatabaseConnection& c) {
            return c
                .execute("INSERT INTO ldap_groups (name, group_dn, role, active, created_at, updated_at) "
                         "VALUES (?, ?, ?, 1, ?, ?) RETURNING id",
                         {name, dn, role, now, now})
                .first();
        });
    } catch (const db::ConstraintError&) {
        // A constraint violation is reported as a duplicate group name.
        throw HttpError(409, "Ya existe un grupo LDAP con ese nombre.");
    }
    // With no row returned the id is 0, and the reload below then answers with an empty object.
    int64_t id = row ? row->i("id") : 0;
    log::info(log::ev("admin_ldap_group_created").q("admin", admin.username).kv("group_id", id).q("name", name)
                  .q("group_dn", dn).kv("role", role));
    request_cluster_sync();
    auto saved = load_row("SELECT * FROM ldap_groups WHERE id = ?", id);
    return Response::json(saved ? saved->to_json() : json::object());
}

// An empty name or DN after trimming is refused, and an unknown role gives 400. There is no lookup
// before the update: an unknown id changes nothing and gets its 404 from the reload afterwards.
Response update_ldap_group(Request& req) {
    User admin = require_admin(req);
    int64_t id = req.int_param("group_id");
    json body = req.json();
    std::vector<std::pair<std::string, db::Param>> fields;
    if (given(body, "name")) {
        std::string name = trim(text_field(body, "name"));
        if (name.empty()) throw HttpError(400, "Nombre de grupo requerido.");
        fields.emplace_back("name", name);
    }
    if (given(body, "group_dn")) {
        std::string dn = trim(text_field(body, "group_dn"));
        if (dn.empty()) throw HttpError(400, "DN del grupo requerido.");
        fields.emplace_back("group_dn", dn);
    }
    if (given(body, "role")) {
        std::string role = role_field(body);
        if (!valid_role(role)) throw HttpError(400, "Rol no valido.");
        fields.emplace_back("role", role);
    }
    if (given(body, "active")) fields.emplace_back("active", truthy(body["active"]) ? 1 : 0);
    if (fields.empty()) throw HttpError(400, "No hay cambios que guardar.");
    try {
        update_columns("ldap_groups", id, fields);
    } catch (const db::ConstraintError&) {
        throw HttpError(409, "Ya existe un grupo LDAP con ese nombre.");
    }
    auto row = load_row("SELECT * FROM ldap_groups WHERE id = ?", id);
    if (!row) throw HttpError(404, "Grupo LDAP no encontrado.");
    std::string changed;
    for (const auto& [col, _] : fields) changed += (changed.empty() ? "" : ",") + col;
    log::info(log::ev("admin_ldap_group_updated").q("admin", admin.username).kv("group_id", id)
                  .q("name", row->s("name")).kv("fields", changed));
    request_cluster_sync();
    return Response::json(row->to_json());
}

Response delete_ldap_group(Request& req) {
    User admin = require_admin(req);
    int64_t id = req.int_param("group_id");
    // The response is the same whether or not the group existed; only the log records it, through
    // the changes count.
    int64_t removed = db::with_db(
        [&](db::DatabaseConnection& c) { return c.execute("DELETE FROM ldap_groups WHERE id = ?", {id}).changes; });
    log::info(log::ev("admin_ldap_group_deleted").q("admin", admin.username).kv("group_id", id).kv("existed", removed > 0));
    request_cluster_sync();
    return Response::json({{"deleted", true}});
}

}  // namespace

// The typed placeholders such as {user_id:int} are what req.int_param reads in the handlers, and
// each route pairs one method and path with one handler above.
RouteTable account_admin_routes() {
    return {
        route("GET", "/admin/api/users", list_users),
        route("POST", "/admin/api/users", create_user),
        route("PATCH", "/admin/api/users/{user_id:int}", update_user),
        route("DELETE", "/admin/api/users/{user_id:int}", delete_user),
        route("GET", "/admin/api/projects", list_projects),
        route("POST", "/admin/api/projects", create_project),
        route("PATCH", "/admin/api/projects/{project_id:int}", update_project),
        route("DELETE", "/admin/api/projects/{project_id:int}", delete_project),
        route("POST", "/admin/api/projects/{project_id:int}/members", add_member),
        route("DELETE", "/admin/api/projects/{project_id:int}/members/{user_id:int}", remove_member),
        route("GET", "/admin/api/ldap-groups", list_ldap_groups),
        route("POST", "/admin/api/ldap-groups", create_ldap_group),
        route("PATCH", "/admin/api/ldap-groups/{group_id:int}", update_ldap_group),
        route("DELETE", "/admin/api/ldap-groups/{group_id:int}", delete_ldap_group),
    };
}

}  // namespace bw::auth
