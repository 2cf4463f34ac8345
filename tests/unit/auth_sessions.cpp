// Sessions, accounts and the desktop user against real databases.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <variant>
#include <vector>

#include "auth/login_sessions.hpp"
#include "auth/security.hpp"
#include "db_support.hpp"

using namespace bw;
using bwtest::count;
using bwtest::q;

namespace {

// Each TEST_P here runs once per database engine. SetUp stops early when the base fixture skipped
// the engine. Otherwise it places homes under the test database directory and turns desktop mode
// off so lookups go through cookies, then creates the schema with init_db.
class AuthDb : public bwtest::EngineTest {
protected:
    void SetUp() override {
        bwtest::EngineTest::SetUp();
        if (IsSkipped()) return;
        Settings s = settings();
        s.workspace_root = db_->dir() + "/homes";
        s.desktop_mode = false;
        set_settings_for_test(s);
        db::init_db();
    }

    // Inserts a minimal account with zero limits, an empty home path and the placeholder hash 'x',
    // then reads it back through user_from_row so the test holds the same User the auth code
    // builds; must_change fills must_change_password.
    auth::User add_user(const std::string& name, const std::string& role, int must_change) {
        int64_t now = auth::now_ts();
        q("INSERT INTO users (username, password_hash, role, full_name, active, quota_bytes, memory_limit_mb, "
          "cpu_limit_percent, max_processes, must_change_password, home_path, created_at, updated_at) "
          "VALUES (?, 'x', ?, '', 1, 0, 0, 0, 0, ?, '', ?, ?)",
          {name, role, must_change, now, now});
        return auth::user_from_row(*q("SELECT * FROM users WHERE username = ?", {name}).first());
    }

    // Keeps only the name=value part before the first ';' of the login's Set-Cookie, dropping the
    // attributes, as a browser sends it back; the login must have set a cookie or the dereference
    // fails.
    static Request with_cookie(const Response& login) {
        std::string c = *login.headers.get("Set-Cookie");
        Request req;
        req.headers.add("Cookie", c.substr(0, c.find(';')));
        return req;
    }
};

TEST_P(AuthDb, WebSocketUserNeedsAUsableSession) {
    auto admin = add_user("ana", "admin", 0);
    auto pending = add_user("beto", "user", 1);
    Request a = with_cookie(auth::login_redirect_for_user(admin));
    Request b = with_cookie(auth::login_redirect_for_user(pending));
    ASSERT_TRUE(auth::user_from_websocket(a));
    EXPECT_EQ("ana", auth::user_from_websocket(a)->username);
    EXPECT_FALSE(auth::user_from_websocket(b));  // password change pending
    EXPECT_NO_THROW(auth::require_user_allow_password_change(b));
    Request none, junk;
    // 43 'A's look like a token but match no session, so only a live session lookup can refuse it.
    junk.headers.add("Cookie", "ovelt_session=" + std::string(43, 'A'));
    EXPECT_FALSE(auth::user_from_websocket(none));
    EXPECT_FALSE(auth::user_from_websocket(junk));
    // The row handed out never carries the password hash.
    EXPECT_FALSE(auth::user_from_websocket(a)->row.has("password_hash"));
    EXPECT_TRUE(auth::user_from_websocket(a)->row.has("expires_at"));
}

// Six parallel logins for one user must all succeed and write a row each, and afterwards exactly
// one of those rows may still be unrevoked.
TEST_P(AuthDb, ConcurrentLoginsLeaveOneLiveSession) {
    auto user = add_user("carla", "user", 0);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] {
            try {
                auth::login_redirect_for_user(user);
            } catch (...) {
                ++failures;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(6, count("sessions", "user_id = " + std::to_string(user.id)));
    EXPECT_EQ(1, count("sessions", "user_id = " + std::to_string(user.id) + " AND revoked_at IS NULL"));
}

// create_admin fills role, full name, a home under workspace_root and the default quota. A second
// call for an existing name keeps the old hash.
TEST_P(AuthDb, AdminCreationAndPasswordReset) {
    auth::create_admin("root1", "Primera-clave");
    auto row = *q("SELECT * FROM users WHERE username = 'root1'").first();
    EXPECT_EQ("admin", row.s("role"));
    EXPECT_EQ("Administrator", row.s("full_name"));
    EXPECT_EQ((std::filesystem::path(settings().workspace_root) / "root1").string(), row.s("home_path"));
    EXPECT_EQ(settings().default_quota_bytes, row.i("quota_bytes"));
    EXPECT_TRUE(auth::verify_password("Primera-clave", row.s("password_hash")));

    auth::create_admin("root1", "Otra-clave");  // leaves the account alone
    EXPECT_EQ(row.s("password_hash"), q("SELECT password_hash FROM users WHERE username = 'root1'").first()->s("password_hash"));

    // set_password replaces the hash but leaves must_change_password as it was, and returns false
    // for an unknown user name.
    q("UPDATE users SET must_change_password = 1 WHERE username = 'root1'");
    EXPECT_TRUE(auth::set_password("root1", "Tercera-clave"));
    auto after = *q("SELECT * FROM users WHERE username = 'root1'").first();
    EXPECT_TRUE(auth::verify_password("Tercera-clave", after.s("password_hash")));
    EXPECT_EQ(1, after.i("must_change_password"));
    EXPECT_FALSE(auth::set_password("nadie", "x"));
}

TEST_P(AuthDb, DesktopUserIsRepairedAndGrantedEnvironments) {
    Settings s = settings();
    s.desktop_mode = true;
    s.desktop_username = "local";
    set_settings_for_test(s);
    int64_t now = auth::now_ts();
    // Two environments, one active and one inactive, check that the desktop user is granted only
    // active ones.
    int64_t pv = q("INSERT INTO python_versions (version, binary_path, installed, enabled, created_at, updated_at) "
                   "VALUES ('3.11', '/usr/bin/python3', 1, 1, ?, ?) RETURNING id",
                   {now, now})
                     .first()
                     ->i("id");
    for (auto [slug, active] : {std::pair{"ciencia", 1}, std::pair{"vieja", 0}})
        q("INSERT INTO python_environments (name, slug, python_version_id, path, active, created_at, updated_at) "
          "VALUES (?, ?, ?, '/x', ?, ?, ?)",
          {slug, slug, pv, active, now, now});

    auth::User u = auth::ensure_desktop_user(true);
    EXPECT_EQ("local", u.username);
    EXPECT_TRUE(u.is_admin());
    EXPECT_TRUE(std::filesystem::is_directory(settings().workspace_root + "/local"));
    EXPECT_EQ(1, count("python_environment_users"));  // only the active environment

    // The row is damaged behind the cache's back: desktop_user() still shows the cached admin
    // copy, and ensure_desktop_user(true) rewrites role and quota without adding a second grant or
    // user.
    q("UPDATE users SET role = 'user', quota_bytes = 99 WHERE id = ?", {u.id});
    EXPECT_EQ("admin", auth::desktop_user().role);  // cached copy until a refresh
    auth::User fixed = auth::ensure_desktop_user(true);
    EXPECT_EQ("admin", fixed.role);
    EXPECT_EQ(0, fixed.row.i("quota_bytes"));
    EXPECT_EQ(1, count("python_environment_users"));  // kept, not duplicated
    EXPECT_EQ(1, count("users"));

    // Desktop mode: every lookup is the desktop user, without a cookie.
    Request none;
    EXPECT_EQ("local", auth::require_admin(none).username);
    EXPECT_FALSE(auth::password_change_required(fixed));
}

// Instances are named by bwtest::engine_name, one per engine in the list.
INSTANTIATE_TEST_SUITE_P(Engines, AuthDb, ::testing::Values("sqlite", "postgres"), bwtest::engine_name);

}  // namespace
