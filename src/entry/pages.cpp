/*
 * Serves the four HTML pages and holds the hooks that other modules use to extend them: a list of
 * IDE context providers and a single login-options provider, both guarded by one mutex. Handlers
 * copy the hooks under the lock and call them after releasing it, so a slow provider never holds
 * up registration. The root page only redirects, based on desktop mode and session state. The
 * login page combines sign-on options with notices and error flags. The IDE and admin pages
 * require a signed-in user or an administrator before rendering their templates.
 */
#include "entry/pages.hpp"

#include <charconv>
#include <mutex>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/security.hpp"
#include "core/config.hpp"
#include "core/http_frame.hpp"
#include "db/db.hpp"

namespace bw {

using nlohmann::json;

namespace pages {

namespace {

std::mutex g_mu;
std::vector<IdeContextProvider> g_ide_providers;
LoginOptionsProvider g_login_options;

constexpr int64_t kNoticeSeconds = 120;
constexpr const char* kDegradedNotice =
    "Brantle Workbench esta iniciando el cluster. La base de datos HA aun no esta disponible; vuelve a intentarlo "
    "en unos minutos o instala el resto de nodos.";

}  // namespace

void add_ide_context_provider(IdeContextProvider fn) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_ide_providers.push_back(std::move(fn));
}

void set_login_options_provider(LoginOptionsProvider fn) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_login_options = std::move(fn);
}

bool replaced_notice_is_current(std::string_view notice, std::string_view notice_ts, int64_t now) {
    // The 18-character cap keeps the parsed value within int64_t. With now at 1000, a notice_ts of
    // 900 is 100 seconds old and current, 870 is 130 seconds old and too old, and 1001 lies in the
    // future. "900x" is rejected because the whole text must parse.
    if (notice != "session_replaced" || notice_ts.empty() || notice_ts.size() > 18) return false;
    int64_t ts = 0;
    auto [end, ec] = std::from_chars(notice_ts.data(), notice_ts.data() + notice_ts.size(), ts);
    if (ec != std::errc() || end != notice_ts.data() + notice_ts.size()) return false;
    if (notice_ts[0] == '-' || ts <= 0) return false;
    return ts <= now && now - ts <= kNoticeSeconds;
}

}  // namespace pages

namespace {

Response root_page(Request& req) {
    if (settings().desktop_mode) return Response::redirect("/ide", 303);
    // A session error clears the session cookie and redirects to the login page, adding a
    // timestamped notice only for a replaced session. A valid session goes to /admin for
    // administrators and to /ide for everyone else.
    auto st = auth::session_status(req);
    if (auto* err = std::get_if<auth::SessionError>(&st)) {
        std::string target = err->code == "SESSION_REPLACED"
                                 ? "/login?notice=session_replaced&notice_ts=" + std::to_string(auth::now_ts())
                                 : std::string("/login");
        Response r = Response::redirect(target, 303);
        r.delete_cookie(auth::SESSION_COOKIE, "/");
        return r;
    }
    return Response::redirect(std::get<auth::User>(st).is_admin() ? "/admin" : "/ide", 303);
}

Response login_page(Request& req) {
    if (settings().desktop_mode) return Response::redirect("/ide", 303);
    json ctx = frame::base_page_context(req);
    const bool ready = db::database_ready();

    json options = json::array();
    // Sign-on options are requested only while the database is ready; otherwise the page gets an
    // empty list.
    if (ready) {
        pages::LoginOptionsProvider fn;
        {
            std::lock_guard<std::mutex> lk(pages::g_mu);
            fn = pages::g_login_options;
        }
        if (fn) options = fn();
    }
    ctx["enterprise_login_options"] = options;

    std::string notice;
    // A current replaced-session notice takes precedence over the degraded-database notice;
    // otherwise the message stays empty.
    if (pages::replaced_notice_is_current(req.query_param("notice").value_or(""),
                                          req.query_param("notice_ts").value_or(""), auth::now_ts()))
        notice = auth::session_error("SESSION_REPLACED").message;
    else if (!ready)
        notice = pages::kDegradedNotice;
    ctx["notice_message"] = notice;

    // Mustache cannot compare values, so the page gets one flag per error kind.
    std::string error = req.query_param("error").value_or("");
    ctx["error_credentials"] = error == "1";
    ctx["error_cluster_starting"] = error == "cluster_starting";
    return Response::html(frame::render_template("login.html", ctx));
}

Response ide_page(Request& req) {
    // A user whose password must still be changed may open the IDE, and the page receives
    // password_change_required so it can act on it.
    auth::User user = auth::require_user_allow_password_change(req);
    json ctx = frame::base_page_context(req);
    ctx["user"] = user.to_json();
    ctx["password_change_required"] = auth::password_change_required(user);
    ctx["r_versions"] = json::array();
    ctx["python_versions"] = json::array();
    ctx["python_environments"] = json::array();
    // Disk usage is looked up only outside desktop mode. The defaults set above are what the page
    // shows for any key that no provider fills.
    ctx["usage"] = settings().desktop_mode ? 0 : auth::home_info(user, true).usage_bytes;
    std::vector<pages::IdeContextProvider> providers;
    {
        std::lock_guard<std::mutex> lk(pages::g_mu);
        providers = pages::g_ide_providers;
    }
    for (auto& fn : providers) fn(req, user, ctx);
    return Response::html(frame::render_template("ide.html", ctx));
}

Response admin_page(Request& req) {
    auth::User user = auth::require_admin(req);
    json ctx = frame::base_page_context(req);
    ctx["user"] = user.to_json();
    return Response::html(frame::render_template("admin.html", ctx));
}

}  // namespace

RouteTable page_routes() {
    return {
        Route{"GET", "/", root_page, nullptr, true},
        Route{"GET", "/login", login_page, nullptr, true},
        Route{"GET", "/ide", ide_page, nullptr, true},
        Route{"GET", "/admin", admin_page, nullptr, true},
    };
}

}  // namespace bw
