/*
 * Resolves a session cookie to a user or to a coded session error, opens sessions at login, and
 * serves the login, logout, session status, profile and password-change routes. A lookup joins
 * `sessions` to `users` by the token's digest. `session_facts` reduces that row to flags, and
 * `session_verdict` turns the flags into an error, checking them in a fixed order. The status poll
 * keeps those facts in a cache keyed by digest, which is emptied whenever the database change
 * stamp differs. In desktop mode every check answers with one admin account that is created or
 * corrected on demand and cached. The external password provider and the home info provider are
 * process-wide hooks that other code installs.
 */
#include "auth/login_sessions.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "auth/security.hpp"
#include "core/app_logging.hpp"
#include "core/config.hpp"

namespace bw::auth {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Full name given to the desktop account; `ensure_desktop_user_locked` rewrites the row whenever
// the stored full name differs from this.
constexpr const char* DESKTOP_FULL_NAME = "Local Desktop User";

// Verified for unknown and inactive names so that the time a failed login
// takes does not tell whether the account exists. It matches no password.
constexpr const char* DUMMY_HASH =
    "pbkdf2_sha256$260000$AAAAAAAAAAAAAAAAAAAAAA==$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// Atomic, so installing and reading the hook needs no lock. Null means there is no external
// provider, and `password_provider_login` then returns nullopt.
std::atomic<PasswordProviderLogin> g_provider_login{nullptr};

// Guards `g_home_provider`. `home_info` copies the provider under this lock and calls the copy
// after releasing it, so a slow provider never holds the mutex.
std::mutex g_home_mu;
HomeInfoProvider g_home_provider;

// Serialises desktop-account creation and guards `g_desktop_cache`, so concurrent first calls do
// not race to insert the row.
std::mutex g_desktop_mu;
std::optional<User> g_desktop_cache;

// `max_age` equals `session_ttl_seconds`, the same span `login_redirect_for_user` adds to compute
// the row's `expires_at`, so the cookie and the session row lapse together.
Response::CookieOptions session_cookie_options() {
    Response::CookieOptions o;
    o.max_age = settings().session_ttl_seconds;
    o.path = "/";
    o.http_only = true;
    o.secure = settings().secure_cookies;
    o.same_site = "lax";
    return o;
}

// Form fields count as missing when empty, as the form parser of the
// original release did; either way the login answers 422.
std::string required_form_field(const Request& req, std::string_view name) {
    auto v = req.form_field(name);
    if (!v || v->empty()) raise_validation("missing", {"body", std::string(name)}, "Field required");
    return *v;
}

// Turns a body value into text. A missing key or null gives "", a string gives its contents, and
// any other value gives its JSON text. For example, the number 12345678 becomes "12345678", eight
// characters, which passes the length check.
std::string json_text(const json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return "";
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx). "ñandú" is 7 bytes but
// counts as 5, so the minimum password length is measured in characters, not bytes.
size_t utf8_length(std::string_view s) {
    return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// An HttpError detail may be a plain string or structured JSON; both are logged as a single text
// value.
std::string detail_text(const json& detail) { return detail.is_string() ? detail.get<std::string>() : detail.dump(); }

}  // namespace

// ---- users ------------------------------------------------------------------

json User::to_json() const { return row.to_json(); }

// Drops `password_hash` before the row is stored in the User, so `User::to_json` never carries the
// hash. `active` and `must_change_password` are true only when the column is exactly 1.
User user_from_row(db::Row row) {
    std::erase_if(row.cols, [](const auto& c) { return c.first == "password_hash"; });
    User u;
    u.id = row.i("id");
    u.username = row.s("username");
    u.role = row.s("role");
    u.active = row.i("active") == 1;
    u.must_change_password = row.i("must_change_password") == 1;
    u.row = std::move(row);
    return u;
}

// ---- session errors ---------------------------------------------------------

json SessionError::to_json() const { return json{{"code", code}, {"message", message}}; }

// Looks up the user-facing message for a code. An unknown code comes back as itself with an empty
// message.
SessionError session_error(std::string_view code) {
    static const std::pair<const char*, const char*> table[] = {
        {"NO_SESSION", "No hay una sesión activa."},
        {"SESSION_REPLACED",
         "Por seguridad, tu sesión se ha cerrado porque se ha iniciado sesión con tu usuario en otro dispositivo o "
         "navegador. Si no has sido tú, contacta con el administrador."},
        {"SESSION_CLOSED", "La sesión ha sido cerrada."},
        {"SESSION_EXPIRED", "La sesión ha caducado."},
        {"USER_DISABLED", "El usuario no está activo."},
        {"PASSWORD_CHANGE_REQUIRED", "Debes cambiar la contraseña inicial antes de continuar."},
    };
    for (auto& [c, m] : table)
        if (code == c) return {c, m};
    return {std::string(code), ""};
}

// ---- session lookup -----------------------------------------------------------

namespace {

// What the lookup found for a token: enough for steps 4 to 7.
struct SessionFacts {
    bool found = false;
    bool revoked = false;
    bool replaced = false;
    // Stays 0 when the column is null; `session_verdict` then reports the session as expired,
    // because 0 is not after now.
    int64_t expires_at = 0;
    bool user_active = false;  // the user row exists and is active
};

// No row leaves `found` false. Because of the LEFT JOIN, a session whose user row is gone has a
// null `id` and counts as a disabled user. Any non-null `revoked_at` counts as revoked, whatever
// the reason.
SessionFacts session_facts(const std::optional<db::Row>& row) {
    SessionFacts f;
    if (!row) return f;
    f.found = true;
    f.revoked = row->oi("bw_session_revoked_at").has_value();
    f.replaced = row->s("bw_session_revoked_reason") == "replaced";
    f.expires_at = row->oi("bw_session_expires_at").value_or(0);
    f.user_active = !row->is_null("id") && row->i("active") == 1;
    return f;
}

// The order decides which error wins. A replaced session that has also expired still reports
// SESSION_REPLACED, and the user's state is checked only for live sessions.
std::optional<SessionError> session_verdict(const SessionFacts& f) {
    if (!f.found) return session_error("NO_SESSION");
    if (f.revoked) return session_error(f.replaced ? "SESSION_REPLACED" : "SESSION_CLOSED");
    if (f.expires_at <= now_ts()) return session_error("SESSION_EXPIRED");
    if (!f.user_active) return session_error("USER_DISABLED");
    return std::nullopt;
}

// Session columns get the `bw_session_` prefix so they cannot clash with user columns selected by
// `u.*`. `session_status_for_token` strips them by that prefix afterwards.
#define BW_SESSION_LOOKUP(user_columns)                                                                      \
    "SELECT s.expires_at AS bw_session_expires_at, s.revoked_at AS bw_session_revoked_at, "                  \
    "s.revoked_reason AS bw_session_revoked_reason, " user_columns                                           \
    " FROM sessions s LEFT JOIN users u ON u.id = s.user_id WHERE s.token_hash = ?"
// The full user row, for callers that need a User.
constexpr std::string_view kLookupWithUser = BW_SESSION_LOOKUP("u.*");
// Only the two user columns `session_facts` reads, for the status poll.
constexpr std::string_view kLookupVerdict = BW_SESSION_LOOKUP("u.id AS id, u.active AS active");
#undef BW_SESSION_LOOKUP

// Runs on a read connection and yields nullopt when no session has this digest.
std::optional<db::Row> session_row(const std::string& digest, std::string_view sql) {
    return db::with_db_read([&](db::DatabaseConnection& c) { return c.execute(sql, {digest}).first(); });
}

// Verdicts of recent lookups, kept while the database has not changed at
// all: any commit, by any process, empties the cache (db::change_stamp).
class VerdictCache {
public:
    // A stamp different from the stored one drops every entry and adopts the new stamp. The first
    // lookup after any commit therefore always misses.
    std::optional<SessionFacts> find(const db::ChangeStamp& now, const std::string& digest) {
        std::lock_guard<std::mutex> lk(m_);
        if (!(stamp_ == now)) {
            entries_.clear();
            stamp_ = now;
            return std::nullopt;
        }
        auto it = entries_.find(digest);
        if (it == entries_.end()) return std::nullopt;
        return it->second;
    }
    // `before` is the stamp read before the lookup ran: a commit that landed
    // in between has changed the stamp, so the entry is not kept.
    void put(const db::ChangeStamp& before, const std::string& digest, const SessionFacts& f) {
        std::lock_guard<std::mutex> lk(m_);
        if (!(stamp_ == before)) return;
        if (entries_.size() >= 8192) entries_.clear();  // bounded: unknown tokens land here too
        entries_.insert_or_assign(digest, f);
    }

private:
    // Empty until the first `find`; until then `put` stores nothing, because an empty stamp never
    // equals `before`.
    std::mutex m_;
    std::optional<db::ChangeStamp> stamp_;
    std::unordered_map<std::string, SessionFacts> entries_;
};

// Function-local static: one cache per process, initialised on first use in a thread-safe way.
VerdictCache& verdict_cache() {
    static VerdictCache c;
    return c;
}

}  // namespace

// The full check behind `require_user`. Once the verdict passes the row exists, so dereferencing
// it below is sound.
std::variant<User, SessionError> session_status_for_token(const std::optional<std::string>& token) {
    if (settings().desktop_mode) return desktop_user();
    if (!token || token->empty()) return session_error("NO_SESSION");
    // Anything that new_token cannot have made has no row either.
    if (!looks_like_token(*token)) return session_error("NO_SESSION");
    auto row = session_row(token_digest(*token), kLookupWithUser);
    if (auto err = session_verdict(session_facts(row))) return *err;
    auto expires_at = row->oi("bw_session_expires_at");
    std::string reason = row->s("bw_session_revoked_reason");
    // `rfind(prefix, 0) == 0` is a prefix test. It removes every aliased session column before the
    // user row is built.
    std::erase_if(row->cols, [](const auto& c) { return c.first.rfind("bw_session_", 0) == 0; });
    User user = user_from_row(std::move(*row));
    // The session values are re-appended under plain names. `revoked_at` is always null here,
    // because `session_verdict` has already refused revoked sessions.
    user.row.cols.emplace_back("expires_at", expires_at ? db::Value(*expires_at) : db::Value(nullptr));
    user.row.cols.emplace_back("revoked_at", db::Value(nullptr));
    user.row.cols.emplace_back("revoked_reason", db::Value(reason));
    return user;
}

// Returns only the error, for the status poll. Unlike `session_status_for_token`, it uses the
// verdict cache.
std::optional<SessionError> session_error_for_token(const std::optional<std::string>& token) {
    if (settings().desktop_mode) return std::nullopt;
    if (!token || token->empty() || !looks_like_token(*token)) return session_error("NO_SESSION");
    // This runs for every status poll: a cached verdict while nothing has
    // been committed since, else only the columns the verdict needs.
    std::string digest = token_digest(*token);
    // Without a stamp, the cache is bypassed and every poll queries the database.
    auto stamp = db::change_stamp();
    if (stamp)
        if (auto f = verdict_cache().find(*stamp, digest)) return session_verdict(*f);
    SessionFacts f = session_facts(session_row(digest, kLookupVerdict));
    // Stores under the stamp read before the query. If a commit landed meanwhile, `put` discards
    // the entry instead of caching facts that may be stale.
    if (stamp) verdict_cache().put(*stamp, digest, f);
    return session_verdict(f);
}

std::variant<User, SessionError> session_status(const Request& req) {
    if (settings().desktop_mode) return desktop_user();
    return session_status_for_token(req.cookie(SESSION_COOKIE));
}

bool password_change_required(const User& user) {
    if (settings().desktop_mode) return false;
    // Only role "user" is ever forced to change password; admins pass even when the flag is set.
    return user.role == "user" && user.must_change_password;
}

User require_user_allow_password_change(Request& req) {
    auto st = session_status(req);
    // 401 with the code and message as the JSON body.
    if (auto* err = std::get_if<SessionError>(&st)) throw HttpError(401, err->to_json());
    return std::get<User>(std::move(st));
}

User require_user(Request& req) {
    User u = require_user_allow_password_change(req);
    // Signed in but still on the initial password: 428 with the PASSWORD_CHANGE_REQUIRED code.
    if (password_change_required(u)) throw HttpError(428, session_error("PASSWORD_CHANGE_REQUIRED").to_json());
    return u;
}

User require_admin(Request& req) {
    User u = require_user(req);
    if (!u.is_admin()) throw HttpError(403, std::string("Solo administradores."));
    return u;
}

// Same rules as `require_user`, but failures give nullopt instead of an HTTP error, including
// users who must still change their password.
std::optional<User> user_from_websocket(Request& req) {
    if (settings().desktop_mode) return desktop_user();
    auto st = session_status_for_token(req.cookie(SESSION_COOKIE));
    auto* user = std::get_if<User>(&st);
    if (!user || password_change_required(*user)) return std::nullopt;
    return std::move(*user);
}

// ---- starting a session ---------------------------------------------------------

std::string login_target_for_user(const User& user) {
    // Admins go to the admin page first. `password_change_required` is false for them anyway.
    if (user.is_admin()) return "/admin";
    if (password_change_required(user)) return "/ide?password=required";
    return "/ide";
}

Response login_redirect_for_user(const User& user) {
    // The raw token only ever goes into the cookie; the database stores its digest.
    std::string token = new_token();
    std::string digest = token_digest(token);
    int64_t login_time = now_ts();
    int64_t expires_at = login_time + settings().session_ttl_seconds;
    db::with_db([&](db::DatabaseConnection& c) {
        // The user row is updated first: its row lock makes concurrent logins
        // of the same account take turns, so each one sees (and revokes) the
        // session the other has just inserted.
        c.execute("UPDATE users SET last_login_at = ?, updated_at = ? WHERE id = ?", {login_time, login_time, user.id});
        // Revokes every live session of the account with reason "replaced". This is what makes the
        // other device see SESSION_REPLACED.
        c.execute("UPDATE sessions SET revoked_at = ?, revoked_reason = 'replaced' "
                  "WHERE user_id = ? AND revoked_at IS NULL",
                  {login_time, user.id});
        // An empty reason keeps `session_facts`' replaced flag false and gives `revoked_reason` a
        // non-null value.
        c.execute("INSERT INTO sessions (user_id, token_hash, expires_at, created_at, revoked_reason) "
                  "VALUES (?, ?, ?, ?, '')",
                  {user.id, digest, expires_at, login_time});
    });
    // 303 makes the browser follow the redirect with a GET.
    Response r = Response::redirect(login_target_for_user(user), 303);
    r.set_cookie(SESSION_COOKIE, token, session_cookie_options());
    return r;
}

// ---- external providers and the home ---------------------------------------------

void set_password_provider_login(PasswordProviderLogin fn) { g_provider_login.store(fn); }

std::optional<User> password_provider_login(const std::string& username, const std::string& password) {
    // The hook is loaded once, so a concurrent change cannot swap it between the null test and the
    // call. A provider may throw HttpError; `login_route` handles that.
    PasswordProviderLogin fn = g_provider_login.load();
    if (!fn) return std::nullopt;
    return fn(username, password);
}

void set_home_info_provider(HomeInfoProvider fn) {
    std::lock_guard<std::mutex> lk(g_home_mu);
    g_home_provider = std::move(fn);
}

HomeInfo home_info(const User& user, bool with_usage) {
    HomeInfoProvider fn;
    {
        std::lock_guard<std::mutex> lk(g_home_mu);
        fn = g_home_provider;
    }
    if (fn) return fn(user, with_usage);
    // Without a provider, the path is `workspace_root/username` and usage is 0. For example, root
    // /srv/ws and user ana give /srv/ws/ana.
    return HomeInfo{(fs::path(settings().workspace_root) / user.username).string(), 0};
}

// ---- desktop user ------------------------------------------------------------------

namespace {

// Called with `g_desktop_mu` held. An empty configured name falls back to "desktop", and the home
// directory is created before the row is touched.
User ensure_desktop_user_locked() {
    const Settings& s = settings();
    db::init_db();
    const std::string name = s.desktop_username.empty() ? "desktop" : s.desktop_username;
    const std::string home = (fs::path(s.workspace_root) / name).string();
    fs::create_directories(home);

    auto existing = db::with_db([&](db::DatabaseConnection& c) {
        return c.execute("SELECT * FROM users WHERE username = ?", {name}).first();
    });
    // A password nobody knows: the account cannot be used through the login form.
    std::string unusable_hash = existing ? "" : hash_password(new_token());

    auto row = db::with_db([&](db::DatabaseConnection& c) {
        int64_t now = now_ts();
        if (existing) {
            const db::Row& r = *existing;
            // Compares every column this account must have and writes only when one differs, so
            // repeat calls on a correct row issue no UPDATE.
            bool same = r.s("role") == "admin" && r.s("full_name") == DESKTOP_FULL_NAME && r.i("active") == 1 &&
                        r.i("quota_bytes") == 0 && r.i("memory_limit_mb") == 0 && r.i("cpu_limit_percent") == 0 &&
                        r.i("max_processes") == 0 && r.i("must_change_password") == 0 && r.s("home_path") == home;
            if (!same) {
                c.execute("UPDATE users SET role = 'admin', full_name = ?, active = 1, quota_bytes = 0, "
                          "memory_limit_mb = 0, cpu_limit_percent = 0, max_processes = 0, "
                          "must_change_password = 0, home_path = ?, updated_at = ? WHERE id = ?",
                          {DESKTOP_FULL_NAME, home, now, r.i("id")});
            }
        } else {
            // If a concurrent insert took the name, DO NOTHING skips this insert, and the
            // re-select below returns that row instead.
            c.execute("INSERT INTO users (username, password_hash, role, full_name, active, quota_bytes, "
                      "memory_limit_mb, cpu_limit_percent, max_processes, must_change_password, home_path, "
                      "created_at, updated_at) VALUES (?, ?, 'admin', ?, 1, 0, 0, 0, 0, 0, ?, ?, ?) "
                      "ON CONFLICT (username) DO NOTHING",
                      {name, unusable_hash, DESKTOP_FULL_NAME, home, now, now});
        }
        auto fresh = c.execute("SELECT * FROM users WHERE username = ?", {name}).first();
        if (!fresh) throw std::runtime_error("desktop user could not be created");
        // Links the account to each active Python environment it is not yet linked to; later calls
        // add only environments that have since become active.
        c.execute("INSERT INTO python_environment_users (environment_id, user_id, created_at) "
                  "SELECT e.id, ?, ? FROM python_environments e WHERE e.active = 1 AND NOT EXISTS ("
                  "SELECT 1 FROM python_environment_users p WHERE p.environment_id = e.id AND p.user_id = ?) "
                  "ON CONFLICT DO NOTHING",
                  {fresh->i("id"), now, fresh->i("id")});
        return *fresh;
    });
    return user_from_row(std::move(row));
}

}  // namespace

// The cache is used only in desktop mode. `refresh` forces a database pass and replaces the cached
// user; outside desktop mode every call goes to the database.
User ensure_desktop_user(bool refresh) {
    const bool cache = settings().desktop_mode;
    std::lock_guard<std::mutex> lk(g_desktop_mu);
    if (cache && !refresh && g_desktop_cache) return *g_desktop_cache;
    User u = ensure_desktop_user_locked();
    if (cache) g_desktop_cache = u;
    return u;
}

User desktop_user() { return ensure_desktop_user(false); }

// ---- routes ----------------------------------------------------------------------------

namespace {

Response login_route(Request& req) {
    if (settings().desktop_mode) return Response::redirect("/ide", 303);
    std::string username = required_form_field(req, "username");
    std::string password = required_form_field(req, "password");
    log::debug(log::ev("login_attempt").q("username", username));

    if (!db::database_ready()) {
        log::warning(log::ev("login_rejected").kv("reason", "database_unavailable").q("username", username));
        return Response::redirect("/login?error=cluster_starting", 303);
    }

    auto row = db::with_db([&](db::DatabaseConnection& c) {
        return c.execute("SELECT * FROM users WHERE username = ?", {username}).first();
    });
    // Unknown and inactive names are checked against DUMMY_HASH. `verify_password` is the left
    // operand of `&&` below, so the hash work runs in every case before `local_candidate` is
    // considered.
    bool local_candidate = row && row->i("active") == 1;
    std::string stored = local_candidate ? row->s("password_hash") : std::string(DUMMY_HASH);
    if (verify_password(password, stored) && local_candidate) {
        log::info(log::ev("login_success").kv("provider", "local").q("username", username));
        return login_redirect_for_user(user_from_row(std::move(*row)));
    }

    // Reached whenever local login fails, including a wrong password for an existing local
    // account.
    std::optional<User> external;
    try {
        external = password_provider_login(username, password);
    } catch (const HttpError& e) {
        log::warning(log::ev("login_rejected")
                         .kv("provider", "external")
                         .q("username", username)
                         .kv("status", e.status())
                         .q("reason", detail_text(e.detail())));
        // Provider errors give the same generic redirect as a wrong password; the details go only
        // to the log.
        return Response::redirect("/login?error=1", 303);
    }
    // A provider that maps to a blocked account must not open a session
    // that every later request would refuse anyway.
    if (!external || !external->active) {
        log::warning(log::ev("login_failed").q("username", username));
        return Response::redirect("/login?error=1", 303);
    }
    log::info(log::ev("login_success").kv("provider", "external").q("username", username));
    return login_redirect_for_user(*external);
}

Response logout_route(Request& req) {
    if (settings().desktop_mode) return Response::redirect("/ide", 303);
    if (auto token = req.cookie(SESSION_COOKIE); token && !token->empty()) {
        std::string digest = token_digest(*token);
        // The row is deleted rather than revoked, so a later request carrying the old cookie gets
        // NO_SESSION, not SESSION_CLOSED.
        db::with_db([&](db::DatabaseConnection& c) { c.execute("DELETE FROM sessions WHERE token_hash = ?", {digest}); });
    }
    Response r = Response::redirect("/login", 303);
    r.delete_cookie(SESSION_COOKIE, "/");
    return r;
}

Response session_status_route(Request& req) {
    if (settings().desktop_mode) return Response::json(json{{"authenticated", true}, {"desktop_mode", true}});
    if (auto err = session_error_for_token(req.cookie(SESSION_COOKIE)))
        return Response::json(json{{"authenticated", false}, {"reason", err->code}, {"message", err->message}});
    json out{{"authenticated", true}};
    // Only adds a notice; a valid session still reports authenticated.
    if (!db::database_ready())
        out["message"] = "Brantle Workbench esta iniciando el cluster. La base de datos HA aun no esta disponible.";
    return Response::json(out);
}

Response me_route(Request& req) {
    User user = require_user(req);
    const bool desktop = settings().desktop_mode;
    // Usage is computed only outside desktop mode; in desktop mode quota and usage are both
    // reported as 0.
    HomeInfo home = home_info(user, !desktop);
    return Response::json(json{
        {"username", user.username},
        {"role", user.role},
        {"quota_bytes", desktop ? 0 : user.row.i("quota_bytes")},
        {"usage_bytes", desktop ? 0 : home.usage_bytes},
        {"home_path", home.path},
    });
}

Response change_password_route(Request& req) {
    // Uses the variant that tolerates a pending forced change, so users holding an initial
    // password can reach this route.
    User user = require_user_allow_password_change(req);
    json body = req.json();
    std::string current = json_text(body, "current_password");
    std::string fresh = json_text(body, "new_password");
    std::string repeat = json_text(body, "repeat_password");
    // Length and match are checked before the current password, so these 400s need no hashing.
    if (utf8_length(fresh) < 8) throw HttpError(400, std::string("La nueva contraseña debe tener al menos 8 caracteres."));
    if (fresh != repeat) throw HttpError(400, std::string("Las contraseñas no coinciden."));
    auto stored = db::with_db([&](db::DatabaseConnection& c) {
        return c.execute("SELECT password_hash FROM users WHERE id = ?", {user.id}).first();
    });
    if (!stored) throw HttpError(404, std::string("Usuario no encontrado."));
    if (!verify_password(current, stored->s("password_hash")))
        throw HttpError(403, std::string("La contraseña actual no es correcta."));
    std::string hash = hash_password(fresh);
    bool updated = db::with_db([&](db::DatabaseConnection& c) {
        // Clears `must_change_password`, so the next `require_user` passes. Existing sessions are
        // left as they are.
        return c.execute("UPDATE users SET password_hash = ?, must_change_password = 0, updated_at = ? WHERE id = ?",
                         {hash, now_ts(), user.id})
                   .changes > 0;
    });
    if (!updated) throw HttpError(404, std::string("Usuario no encontrado."));
    return Response::json(json{{"updated", true}});
}

}  // namespace

RouteTable login_session_routes() {
    return {
        Route{"POST", "/login", login_route, nullptr, true, 16 * 1024 * 1024, true},
        Route{"POST", "/logout", logout_route, nullptr, true},
        Route{"GET", "/api/session/status", session_status_route, nullptr, true, 16 * 1024 * 1024, false, true},
        Route{"GET", "/api/me", me_route, nullptr, true},
        Route{"POST", "/api/me/password", change_password_route, nullptr, true, 16 * 1024 * 1024, true},
    };
}

}  // namespace bw::auth
