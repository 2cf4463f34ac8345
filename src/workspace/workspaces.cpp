/*
 * Maps a signed-in user to a folder on disk, either their own home (named after the user under the
 * configured workspace root) or a project folder under the "_projects" root, and checks project
 * access against the database. resolve_workspace is the entry point for file operations: it
 * creates the folder when missing, gives a new folder restrictive permissions and, for real-user
 * sessions, prepares the system account once per process key. Stored project paths that point
 * under an older root are remapped by the components after their last "_projects" component. At
 * startup canonicalize_stored_paths rewrites stored home and project paths to their canonical
 * form, and one route lists the workspaces a user may open.
 */
#include "workspace/workspaces.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include "core/app_logging.hpp"
#include "core/config.hpp"
#include "provision/provision.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace bw::workspace {

namespace {

// Read and written only under this mutex; entries are never removed, so each user/home pair is
// prepared at most once per process apart from concurrent first requests.
std::mutex g_prepared_mutex;
std::set<std::string> g_prepared_accounts;  // "{user}:{home}" prepared in this process

// The chmod result is discarded, so a failed permission change leaves the folder usable with its
// existing mode.
void chmod_quietly(const std::string& path, mode_t mode) {
    (void)::chmod(path.c_str(), mode);
}

// The detail may be a JSON string or any other JSON value; strings come back without quotes,
// everything else as its serialized text.
std::string error_text(const HttpError& e) {
    const json& d = e.detail();
    return d.is_string() ? d.get<std::string>() : d.dump();
}

// "7", "+7", "-7" as a whole number; nothing else (also not on overflow).
std::optional<int64_t> parse_whole_number(std::string_view text) {
    std::string t = trim(text);
    if (t.empty()) return std::nullopt;
    // A lone sign such as "-" leaves no digits and is refused here.
    std::size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    if (i == t.size()) return std::nullopt;
    // Checking every character first rejects "7x" or "0x7", which strtoll would otherwise partly
    // accept.
    for (std::size_t k = i; k < t.size(); ++k)
        if (!std::isdigit(static_cast<unsigned char>(t[k]))) return std::nullopt;
    // errno is cleared so a stale ERANGE from an earlier call cannot refuse a valid number;
    // "9223372036854775808" sets ERANGE and yields nothing.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(t.c_str(), &end, 10);
    if (errno == ERANGE) return std::nullopt;
    return static_cast<int64_t>(v);
}

// Returns the row whatever its active flag; an unknown id gives an empty optional.
std::optional<db::Row> load_project(int64_t id) {
    return db::with_db([&](db::DatabaseConnection& c) {
        return c.execute("SELECT * FROM projects WHERE id = ?", {id}).first();
    });
}

}  // namespace

std::string resolve_path(const std::string& path) {
    // weakly_canonical follows links in the existing prefix and folds "." and ".." in the rest, so
    // the path need not exist; relative input is anchored at the working directory.
    return fs::weakly_canonical(fs::absolute(fs::path(path))).string();
}

// A plain string test on already-resolved paths: "/srv/ab" is not within "/srv/a" because the next
// character must be '/'. Base "/" is handled apart since base plus '/' would give "//".
bool is_within(const std::string& path, const std::string& base) {
    if (path == base) return true;
    if (base == "/") return !path.empty() && path[0] == '/';
    return path.size() > base.size() && path.compare(0, base.size(), base) == 0 && path[base.size()] == '/';
}

// The stored home is ignored: the result is always the root joined with the user name, which is
// what the migration writes back.
std::string canonical_user_home_path(const std::string& username, const std::string& /*stored_home*/) {
    // The user name becomes a path component; refuse names that would leave
    // the workspace root instead of trusting every account source.
    if (username.empty() || username == "." || username == ".." ||
        username.find('/') != std::string::npos || username.find('\0') != std::string::npos)
        throw HttpError(400, "Nombre de usuario no valido.");
    std::string root = resolve_path(settings().workspace_root);
    // Resolving the joined path follows a link named like the user inside the root.
    return resolve_path((fs::path(root) / username).string());
}

std::string user_home(const auth::User& user) {
    std::string home = canonical_user_home_path(user.username, user.row.s("home_path"));
    std::error_code ec;
    // Existence is sampled before creation so only a folder made now gets 0700; an existing one
    // keeps its mode. create_directories throws on failure.
    bool existed = fs::is_directory(home, ec);
    fs::create_directories(home);
    if (!existed) chmod_quietly(home, 0700);
    if (provision::real_user_sessions()) {
        // The home is part of the key, so a changed workspace root prepares the account again.
        std::string key = user.username + ":" + home;
        {
            std::lock_guard<std::mutex> lock(g_prepared_mutex);
            if (g_prepared_accounts.count(key)) return home;
        }
        provision::ensure_session_user(user.username, home);
        std::lock_guard<std::mutex> lock(g_prepared_mutex);
        g_prepared_accounts.insert(key);
    }
    return home;
}

std::string project_storage_root() {
    std::string root = (fs::path(settings().workspace_root) / "_projects").string();
    fs::create_directories(root);
    // Applied on every call: the group may enter the root but not list it.
    chmod_quietly(root, 0710);
    return root;
}

std::string canonical_project_storage_path(const std::string& stored_path) {
    const std::string base = resolve_path(project_storage_root());
    fs::path stored(stored_path);
    // Relative stored paths are placed under the base; resolving first collapses any ".." before
    // the containment test.
    std::string candidate = resolve_path(stored.is_absolute() ? stored.string() : (fs::path(base) / stored).string());
    // The project root itself is never a project: it holds every project.
    if (candidate != base && is_within(candidate, base)) return candidate;

    // Keeps the components after the last "_projects" component: "/old/ws/_projects/team-a" with
    // base "/srv/ws/_projects" becomes "/srv/ws/_projects/team-a".
    fs::path cp(candidate);
    std::vector<std::string> parts;
    bool seen = false;
    for (const auto& comp : cp) {
        if (comp == "_projects") {
            seen = true;
            parts.clear();
        } else if (seen) {
            parts.push_back(comp.string());
        }
    }
    if (seen && !parts.empty()) {
        fs::path joined(base);
        for (const auto& p : parts) joined /= p;
        std::string remapped = resolve_path(joined.string());
        // The remapped path is resolved again, so a link leading out of the base still ends in the
        // 400 below.
        if (remapped != base && is_within(remapped, base)) {
            log::info(log::ev("project_path_remapped").kv("old", stored_path).kv("new", remapped));
            return remapped;
        }
    }
    throw HttpError(400, "La carpeta del proyecto queda fuera de la raiz de proyectos.");
}

std::string ensure_project_storage(const std::string& stored_path) {
    std::string dir = canonical_project_storage_path(stored_path);
    std::error_code ec;
    bool existed = fs::exists(dir, ec);
    fs::create_directories(dir);
    // 02700 adds the setgid bit so entries made inside inherit the folder's group; only a folder
    // created now gets it.
    if (!existed) chmod_quietly(dir, 02700);
    return dir;
}

std::string slugify_project_name(std::string_view name) {
    std::string source(name);
    std::string decomposed;
    // NFKD splits accented letters into a base letter plus a combining mark; the marks are bytes
    // of 0x80 or more and are dropped, so "Año Número 2" becomes "ano-numero-2".
    if (utf8proc_uint8_t* d = utf8proc_NFKD(reinterpret_cast<const utf8proc_uint8_t*>(source.c_str()))) {
        decomposed = reinterpret_cast<char*>(d);
        std::free(d);
    } else {
        decomposed = source;  // not valid UTF-8: its ASCII bytes still count
    }
    std::string slug;
    bool pending_dash = false;
    for (unsigned char c : decomposed) {
        if (c >= 0x80) continue;
        char l = static_cast<char>(std::tolower(c));
        if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9')) {
            // A dash is emitted only before the next letter or digit and never at the start, so
            // runs of other characters collapse to one dash.
            if (pending_dash && !slug.empty()) slug.push_back('-');
            pending_dash = false;
            slug.push_back(l);
        } else {
            pending_dash = true;
        }
    }
    // Cutting at 48 can end on a dash, hence the trim after it; a name with no ASCII letters or
    // digits becomes "proyecto".
    if (slug.size() > 48) slug.resize(48);
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
    return slug.empty() ? "proyecto" : slug;
}

std::string unique_project_slug(std::string_view name) {
    const std::string base = slugify_project_name(name);
    const fs::path root(project_storage_root());
    // Tries "slug", "slug-2", "slug-3" and so on with no upper bound; a name is free only when no
    // row uses it and nothing, not even a dangling link, exists at that path.
    for (int n = 1;; ++n) {
        std::string candidate = n == 1 ? base : base + "-" + std::to_string(n);
        bool taken = db::with_db([&](db::DatabaseConnection& c) {
            return !c.execute("SELECT 1 FROM projects WHERE slug = ?", {candidate}).empty();
        });
        std::error_code ec;
        if (!taken && !fs::exists(fs::symlink_status(root / candidate, ec))) return candidate;
    }
}

json project_members(db::DatabaseConnection& conn, int64_t project_id) {
    auto r = conn.execute(
        "SELECT u.id, u.username, u.full_name, u.role, u.active FROM project_members m "
        "JOIN users u ON u.id = m.user_id WHERE m.project_id = ? ORDER BY u.username",
        {project_id});
    // Ordered by user name; "active" stays an integer, which sync_project_access compares with 1.
    json out = json::array();
    for (const auto& row : r.rows) {
        out.push_back({{"id", row.i("id")},
                       {"username", row.s("username")},
                       {"full_name", row.s("full_name")},
                       {"role", row.s("role")},
                       {"active", row.i("active")}});
    }
    return out;
}

json project_members(int64_t project_id) {
    return db::with_db([&](db::DatabaseConnection& c) { return project_members(c, project_id); });
}

json project_payload(const db::Row& project) {
    json out = project.to_json();
    json members = project_members(project.i("id"));
    // The count is taken before the array is moved into the payload.
    out["member_count"] = members.size();
    out["members"] = std::move(members);
    return out;
}

void sync_project_access(int64_t project_id, const std::optional<db::Row>& project) {
    try {
        // A caller-supplied row is used as given; otherwise the project is loaded by id, and a
        // missing project is a quiet no-op.
        std::optional<db::Row> row = project ? project : load_project(project_id);
        if (!row) return;
        json members = project_members(row->i("id"));
        std::string dir = ensure_project_storage(row->s("path"));
        std::vector<std::string> names;
        for (const auto& m : members)
            if (m.value("active", 0) == 1) names.push_back(m.value("username", ""));
        provision::apply_project_permissions(dir, names);
    } catch (const HttpError& e) {
        log::warning(log::ev("project_acl_sync_failed").kv("project_id", project_id).q("error", error_text(e)));
    } catch (const std::exception& e) {
        log::warning(log::ev("project_acl_sync_failed").kv("project_id", project_id).q("error", e.what()));
    }
}

Workspace resolve_workspace(const auth::User& user, std::string_view workspace_id, bool write) {
    std::string id = trim(workspace_id);
    // An empty id or "home" selects the home workspace.
    if (id.empty() || id == "home") {
        Workspace ws;
        ws.id = "home";
        ws.type = "home";
        ws.label = "Mi home";
        ws.root = user_home(user);
        // Desktop mode has no quota; a negative stored quota is clamped to 0.
        ws.quota_bytes = settings().desktop_mode ? 0 : std::max<int64_t>(0, user.row.i("quota_bytes"));
        ws.sync_user = user.username;
        return ws;
    }
    std::string_view rest = id;
    // Both "project:12" and "12" are accepted; "project:-3" parses but finds no row and ends in
    // the 403 below.
    if (rest.substr(0, 8) == "project:") rest.remove_prefix(8);
    auto pid = parse_whole_number(rest);
    if (!pid) throw HttpError(400, "Proyecto no valido.");

    auto row = db::with_db([&](db::DatabaseConnection& c) {
        // Admins reach any active project; others only projects they are members of.
        if (user.is_admin())
            return c.execute("SELECT * FROM projects WHERE id = ? AND active = 1", {*pid}).first();
        return c.execute(
                    "SELECT p.* FROM projects p JOIN project_members m ON m.project_id = p.id "
                    "WHERE p.id = ? AND p.active = 1 AND m.user_id = ?",
                    {*pid, user.id})
            .first();
    });
    // Unknown, inactive and non-member projects all give the same 403.
    if (!row) throw HttpError(403, "No tienes acceso a este proyecto.");
    std::string dir = ensure_project_storage(row->s("path"));
    // Non-admin writers must also appear in project_members; admins may write to any active
    // project.
    if (write && !user.is_admin()) {
        bool member = db::with_db([&](db::DatabaseConnection& c) {
            return !c.execute("SELECT 1 FROM project_members WHERE project_id = ? AND user_id = ?",
                              {*pid, user.id})
                        .empty();
        });
        if (!member) throw HttpError(403, "No tienes permiso de escritura en este proyecto.");
    }
    Workspace ws;
    ws.id = "project:" + std::to_string(*pid);
    ws.type = "project";
    ws.label = row->s("name");
    ws.root = dir;
    // Every project gets the same fixed quota rather than a per-row value.
    ws.quota_bytes = PROJECT_QUOTA_BYTES;
    ws.project = std::move(row);
    return ws;
}

void schedule_workspace_file_sync(const Workspace& ws, const auth::User& user,
                                  const std::vector<std::string>& deleted_paths, bool push) {
    if (ws.is_home()) {
        // Home syncs run as the workspace's sync user, falling back to the requesting user when
        // that is empty.
        provision::schedule_cluster_file_sync(ws.sync_user.empty() ? user.username : ws.sync_user, deleted_paths,
                                              push);
        return;
    }
    const auto& s = settings();
    // Nothing to do outside cluster mode or when nodes share storage; any other storage mode only
    // logs a warning and syncs nothing.
    if (!s.cluster_mode || s.storage_mode == "nfs" || s.storage_mode == "shared") return;
    log::warning(log::ev("unsupported_cluster_project_sync_requested").kv("workspace", ws.id).kv("storage",
                                                                                                s.storage_mode));
}

ResourceLimits effective_user_resource_limits(const auth::User& user) {
    const auto& s = settings();
    if (s.desktop_mode) return {};
    // A stored 0 means "use the site default"; desktop mode returns default-constructed limits.
    auto pick = [](int64_t v, int64_t def) { return v == 0 ? def : v; };
    return {pick(user.row.i("memory_limit_mb"), s.default_memory_limit_mb),
            pick(user.row.i("max_processes"), s.default_max_processes),
            pick(user.row.i("cpu_limit_percent"), s.default_cpu_limit_percent)};
}

void migrate_user_home_paths_to_current_root() {
    try {
        db::with_db([&](db::DatabaseConnection& c) {
            // One connection serves the whole loop; only rows whose stored path differs are
            // updated.
            auto users = c.execute("SELECT id, username, home_path FROM users ORDER BY id");
            for (const auto& row : users.rows) {
                std::string old = row.s("home_path");
                std::string canonical;
                try {
                    canonical = canonical_user_home_path(row.s("username"), old);
                } catch (const HttpError& e) {
                    log::warning(log::ev("user_home_path_canonicalization_skipped")
                                     .kv("user_id", row.i("id"))
                                     .q("error", error_text(e)));
                    continue;
                }
                if (canonical == old) continue;
                c.execute("UPDATE users SET home_path = ? WHERE id = ?", {canonical, row.i("id")});
                log::info(log::ev("user_home_path_canonicalized")
                              .kv("user_id", row.i("id"))
                              .kv("username", row.s("username"))
                              .kv("old", old)
                              .kv("new", canonical));
            }
        });
    } catch (const std::exception& e) {
        log::warning(log::ev("user_home_path_migration_failed").q("error", e.what()));
    }
}

void migrate_project_paths_to_current_root() {
    try {
        // Computing the base first also creates the project root with its mode.
        const std::string base = project_storage_root();
        db::with_db([&](db::DatabaseConnection& c) {
            auto projects = c.execute("SELECT id, path FROM projects ORDER BY id");
            for (const auto& row : projects.rows) {
                std::string old = row.s("path");
                std::string canonical;
                try {
                    canonical = canonical_project_storage_path(old);
                } catch (const HttpError& e) {
                    log::warning(log::ev("project_path_canonicalization_skipped")
                                     .kv("project_id", row.i("id"))
                                     .kv("path", old)
                                     .kv("error", error_text(e)));
                    continue;
                }
                if (canonical == old) continue;
                c.execute("UPDATE projects SET path = ? WHERE id = ?", {canonical, row.i("id")});
                log::info(log::ev("project_path_canonicalized")
                              .kv("project_id", row.i("id"))
                              .kv("base", base)
                              .kv("old", old)
                              .kv("new", canonical));
            }
        });
    } catch (const std::exception& e) {
        log::warning(log::ev("project_path_migration_failed").q("error", e.what()));
    }
}

// Each migration catches its own failure, so the project pass still runs if the user pass fails.
void canonicalize_stored_paths() {
    if (!db::database_ready()) return;
    migrate_user_home_paths_to_current_root();
    migrate_project_paths_to_current_root();
}

namespace {

Response list_workspaces(Request& req) {
    auth::User user = auth::require_user(req);
    const auto& s = settings();
    std::string home = user_home(user);
    json list = json::array();
    // Home is always listed first; desktop mode reports 0 for its quota and usage.
    list.push_back({{"id", "home"},
                    {"type", "home"},
                    {"label", "Mi home"},
                    {"path", home},
                    {"quota_bytes", s.desktop_mode ? 0 : user.row.i("quota_bytes")},
                    {"usage_bytes", s.desktop_mode ? 0 : provision::disk_usage(home)}});
    // Desktop mode lists only the home workspace.
    if (!s.desktop_mode) {
        auto rows = db::with_db([&](db::DatabaseConnection& c) {
            if (user.is_admin()) return c.execute("SELECT * FROM projects WHERE active = 1 ORDER BY name");
            return c.execute(
                "SELECT p.* FROM projects p JOIN project_members m ON m.project_id = p.id "
                "WHERE p.active = 1 AND m.user_id = ? ORDER BY p.name",
                {user.id});
        });
        for (const auto& row : rows.rows) {
            std::string dir;
            try {
                dir = ensure_project_storage(row.s("path"));
            } catch (const HttpError& e) {
                // One misplaced project must not hide the user's other workspaces.
                log::warning(log::ev("project_path_canonicalization_skipped")
                                 .kv("project_id", row.i("id"))
                                 .kv("path", row.s("path"))
                                 .kv("error", error_text(e)));
                continue;
            }
            list.push_back({{"id", "project:" + std::to_string(row.i("id"))},
                            {"type", "project"},
                            {"label", row.s("name")},
                            {"description", row.s("description")},
                            {"path", dir}});
        }
    }
    return Response::json({{"workspaces", list}});
}

}  // namespace

RouteTable workspace_routes() {
    // The only route here; it needs a signed-in user.
    return {route("GET", "/api/workspaces", list_workspaces)};
}

}  // namespace bw::workspace
