// The brantle-provision helper as root, with real Linux accounts, access
// lists, a loop-mounted quota home and real limits. Every account, group,
// mount and CPU group made here carries a "bwt" prefix and is removed again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/config.hpp"
#include "core/process.hpp"
#include "provision/helper.hpp"
#include "provision/provision.hpp"
#include "provision_support.hpp"

namespace fs = std::filesystem;
using bw::proc::RunResult;
using namespace bw::provision;

namespace {

using provision_test::read;
using provision_test::write;

// The helper binary is looked up beside the running test executable, resolved through
// /proc/self/exe.
std::string helper_binary() {
    return (fs::read_symlink("/proc/self/exe").parent_path() / "brantle-provision").string();
}

// Runs a command with a 120 s limit.
RunResult sh(const std::vector<std::string>& argv) {
    bw::proc::RunOptions o;
    o.timeout = std::chrono::seconds(120);
    return bw::proc::run(argv, o);
}

// Account tools fail while a parallel test holds the password file lock.
RunResult account_tool(const std::vector<std::string>& argv) {
    // Retries up to 40 times, 250 ms apart (about 10 s), but only while standard error mentions a
    // lock. Success or any other failure returns at once.
    RunResult r;
    for (int i = 0; i < 40; ++i) {
        r = sh(argv);
        if (r.ok() || r.err.find("lock") == std::string::npos) break;
        ::usleep(250000);
    }
    return r;
}

class HelperTest : public ::testing::Test {
protected:
    // Set from the pid in SetUp, so names stay unique across test processes running at once.
    static inline std::string tag;  // per process, so parallel runs do not collide
    fs::path dir;
    // Names of the server account, the application group and the cgroup, all derived from tag.
    std::string conf, server, group, cgroup;
    // Accounts for TearDown to remove; each is added before it is created, so a partly created
    // account is still cleaned up.
    std::vector<std::string> users;

    // For example, with tag "4242", user('a') gives "bwta4242": at most 10 characters, well within
    // Linux name limits.
    std::string user(char c) { return std::string("bwt") + c + tag; }

    void SetUp() override {
        // A skip here still runs TearDown, which returns early because dir stays empty.
        if (::geteuid() != 0) GTEST_SKIP() << "the helper tests need root";
        if (!fs::exists(helper_binary())) GTEST_SKIP() << "build the brantle-provision target first";
        tag = std::to_string(::getpid() % 1000000);
        char tmpl[] = "/tmp/bwt-helper-XXXXXX";
        dir = ::mkdtemp(tmpl);
        // mkdtemp creates the directory 0700; 0755 lets the test accounts and the server account
        // reach the homes and files beneath it.
        fs::permissions(dir, fs::perms(0755));
        server = "bwts" + tag;
        group = "bwtg" + tag;
        cgroup = "bwtc" + tag;
        // The server account has no home and cannot log in; joining the group below gives it group
        // access to the homes.
        ASSERT_TRUE(account_tool({"useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", server}).ok());
        ASSERT_TRUE(account_tool({"groupadd", group}).ok());
        ASSERT_TRUE(account_tool({"usermod", "-aG", group, server}).ok());
        conf = (dir / "provision.conf").string();
        // The configuration is written in the key = value form that parse_config reads and then
        // made 0644; RefusesBadArguments shows the helper refuses it once others can write to it.
        write(conf, "workspace_root = " + (dir / "homes").string() + "\nimage_root = " + (dir / "images").string() +
                        "\napp_group = " + group + "\nserver_user = " + server + "\nenv_file = " +
                        (dir / "env.conf").string() + "\nr_root = " + (dir / "R").string() +
                        "\npython_env_root = " + (dir / "python-envs").string() + "\ncgroup_name = " + cgroup + "\n");
        ::chmod(conf.c_str(), 0644);
    }

    void TearDown() override {
        // An empty dir means SetUp skipped before creating anything.
        if (dir.empty()) return;
        for (const auto& u : users) {
            std::string home = (dir / "homes" / u).string();
            // Lazy unmount lets userdel and remove_all proceed even if the quota image is still
            // busy.
            sh({"umount", "-l", home});
            account_tool({"userdel", u});
            // rmdir removes only empty cgroup directories; the three bases cover the cgroup
            // layouts in use, and failures are ignored.
            for (const char* base : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup", "/sys/fs/cgroup/unified"})
                ::rmdir((std::string(base) + "/" + cgroup + "/" + u).c_str());
        }
        for (const char* base : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup", "/sys/fs/cgroup/unified"})
            ::rmdir((std::string(base) + "/" + cgroup).c_str());
        account_tool({"userdel", server});
        account_tool({"groupdel", group});
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Runs the helper directly as root, with its configuration named by an environment variable
    // and the sudo identity variables removed so they are not inherited from the test's own
    // environment. The 300 s limit leaves room for image creation and installs.
    RunResult helper(const std::vector<std::string>& args, const std::string& config = "") {
        std::vector<std::string> argv = {helper_binary()};
        argv.insert(argv.end(), args.begin(), args.end());
        bw::proc::RunOptions o;
        o.timeout = std::chrono::seconds(300);
        o.env_add = {{"BRANTLE_PROVISION_CONFIG", config.empty() ? conf : config}};
        o.env_remove = {"SUDO_UID", "SUDO_USER"};
        return bw::proc::run(argv, o);
    }
    std::string home(const std::string& u) { return (dir / "homes" / u).string(); }
    // Records the user before calling, so TearDown removes it even if creation fails.
    RunResult create(const std::string& u, const std::string& quota = "134217728") {
        users.push_back(u);
        return helper({"create-user", u, quota, (dir / "homes").string(), (dir / "images").string(), server});
    }
    // Limits are strings for memory, process count and CPU share, in that order; "0" is used
    // throughout for no limit.
    RunResult as(const std::string& u, const std::vector<std::string>& cmd, const std::string& mem = "0",
                 const std::string& nproc = "0", const std::string& cpu = "0") {
        std::vector<std::string> args = {"run-session", u, mem, nproc, cpu, "--"};
        args.insert(args.end(), cmd.begin(), cmd.end());
        return helper(args);
    }
    static bool mounted(const std::string& p) { return helper::is_mount_point(p); }
};

}  // namespace

// Comment lines are skipped, a trailing slash and surrounding quotes are stripped, and unset keys
// keep their defaults. An unknown key, a relative path or an invalid account name throws.
TEST(HelperConfig, ParsesAndRefusesUnknownKeys) {
    auto c = helper::parse_config("# comment\nworkspace_root = /srv/x/\napp_group=\"grp\"\nmin_uid = 2000\n");
    EXPECT_EQ(c.workspace_root, "/srv/x");
    EXPECT_EQ(c.app_group, "grp");
    EXPECT_EQ(c.min_uid, 2000);
    EXPECT_EQ(c.image_root, "/srv/ovelt/images");
    EXPECT_THROW(helper::parse_config("workspace_rot = /x\n"), std::exception);
    EXPECT_THROW(helper::parse_config("workspace_root = relative\n"), std::exception);
    EXPECT_THROW(helper::parse_config("server_user = Root Me\n"), std::exception);
    // Every allowed dependency must map to at least one system package.
    for (const auto& k : ALLOWED_SYSTEM_DEPENDENCIES) EXPECT_FALSE(helper::debian_packages_for(k).empty()) << k;
}

// Each row must exit non-zero with the given fragment on standard error. The rows cover bad names,
// a quota one byte short, a number in exponent form, roots or accounts that differ from the
// configuration, wrong argument counts, "run-session" without "--", and an unknown command.
TEST_F(HelperTest, RefusesBadArguments) {
    const std::string ws = (dir / "homes").string(), img = (dir / "images").string();
    const std::string b64 = base64_encode("x");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    std::vector<Case> cases = {
        {{"create-user", "Root", "134217728", ws, img, server}, "Linux-friendly"},
        {{"create-user", "bwtzz", "134217727", ws, img, server}, "La cuota mínima es 128 MB."},
        {{"create-user", "bwtzz", "1e9", ws, img, server}, "Valor numerico no valido"},
        {{"create-user", "bwtzz", "134217728", "/etc", img, server}, "workspace_root no coincide"},
        {{"create-user", "bwtzz", "134217728", ws, img, "root"}, "cuenta del servidor no coincide"},
        {{"create-user", "_projects", "134217728", ws, img, server}, "reservado"},
        {{"create-user", "bwtzz"}, "Numero de argumentos"},
        {{"ensure-session-user", "root", ws + "/root", group}, "no es gestionable"},
        {{"ensure-session-user", "bwtzz", "/etc", group}, "no corresponde"},
        {{"ensure-session-user", "bwtzz", ws + "/bwtzz", "root"}, "app_group no coincide"},
        {{"write-session-file", "bwtzz", ws + "/bwtzz", group, "../x", b64}, "Ruta de home no valida."},
        {{"write-session-file", "bwtzz", ws + "/bwtzz", group, "/etc/passwd", b64}, "Ruta de home no valida."},
        {{"write-session-file", "bwtzz", ws + "/bwtzz", group, "a//b", b64}, "Ruta de home no valida."},
        {{"prepare-session-home", server, ws + "/" + server, group, b64}, "no es gestionable"},
        {{"project-acl", ws + "/_projects/../../etc", server, group}, "Directorio de proyecto no valido."},
        {{"project-acl", "/etc", server, group}, "Directorio de proyecto no valido."},
        {{"project-acl", ws + "/_projects/p", server, group, "Bad"}, "Linux-friendly"},
        {{"run-session", "root", "0", "0", "0", "--", "id"}, "no es gestionable"},
        {{"run-session", "bwtzz", "-1", "0", "0", "--", "id"}, "Valor numerico no valido"},
        {{"run-session", "bwtzz", "0", "0", "0", "id"}, "Uso: run-session"},
        {{"install-r", "4.3", (dir / "R").string()}, "Versión R no válida."},
        {{"install-r", "4.3.1", "/usr"}, "r_root no coincide"},
        {{"install-python", "3.10", "/opt/brantle-workbench/python"}, "Versiones permitidas"},
        {{"install-system-deps", "curl", "curl; rm -rf /"}, "Dependencia de sistema no permitida."},
        {{"repair-python-env", "/etc", server, group}, "no permitida"},
        {{"cluster-sync", "/bin/sh", "delete-user", "x"}, "cluster_sync_script"},
        {{"cluster-nodes", "/etc/passwd", "n1"}, "env_file no coincide"},
        {{"cluster-nodes", (dir / "env.conf").string(), "n1,bad node"}, "Nodo no valido"},
        {{"write-config", (dir / "env.conf").string(), "%%%"}, "Base64 no valido"},
        {{"format-disk"}, "comando no soportado"},
    };
    for (const auto& c : cases) {
        auto r = helper(c.args);
        // The first two arguments identify the failing row.
        EXPECT_NE(r.exit_code, 0) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args[0] << ": " << r.err;
    }
    // Contents too large for one argument come on standard input.
    {
        bw::proc::RunOptions o;
        o.env_add = {{"BRANTLE_PROVISION_CONFIG", conf}};
        o.env_remove = {"SUDO_UID"};
        o.stdin_data = base64_encode(std::string(131073, 'x'));
        // With "-", the contents come base64-encoded on standard input; 131073 bytes is one over
        // the same limit the client enforces.
        auto big = bw::proc::run({helper_binary(), "write-config", (dir / "env.conf").string(), "-"}, o);
        EXPECT_NE(big.err.find("supera el limite"), std::string::npos) << big.err;
    }
    // None of the refused calls created the configuration file or a home.
    EXPECT_FALSE(fs::exists(dir / "env.conf"));
    EXPECT_FALSE(fs::exists(dir / "homes" / "bwtzz"));
    // A configuration anybody could edit is not trusted.
    ::chmod(conf.c_str(), 0666);
    // Once the configuration is writable by others, even an otherwise valid command is refused.
    auto r = helper({"install-system-deps", "make"});
    EXPECT_NE(r.err.find("debe pertenecer a root"), std::string::npos) << r.err;
}

TEST_F(HelperTest, QuotaHomesArePrivateAndLimited) {
    const std::string a = user('a'), b = user('b');
    auto r = create(a);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(create(b).exit_code, 0);
    EXPECT_TRUE(helper::in_group(a, group));
    struct stat st {};
    ASSERT_EQ(::stat(home(a).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, helper::find_account(a)->uid);
    // Comparing only the owner and other bits, with 0700, shows the owner has full access and
    // others none.
    EXPECT_EQ(st.st_mode & 0777 & ~070, 0700u);  // group bits show the access-list mask
    EXPECT_EQ(helper::find_account(a)->home, home(a));

    auto id = as(a, {"id", "-un"});
    EXPECT_EQ(bw::trim(id.out), a);
    // Files written for the user belong to the user.
    r = helper({"write-session-file", a, home(a), group, "notes/secret.txt", base64_encode("solo para a")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(::stat((home(a) + "/notes/secret.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, helper::find_account(a)->uid);
    EXPECT_EQ(as(a, {"cat", home(a) + "/notes/secret.txt"}).out, "solo para a");
    // Another user cannot read it; the server account can.
    auto peek = as(b, {"cat", home(a) + "/notes/secret.txt"});
    EXPECT_NE(peek.exit_code, 0);
    EXPECT_EQ(peek.out, "");
    // The server account reads and writes through its supplementary groups (--init-groups). The
    // user can then remove the server's file, so the server gets no private foothold in the home.
    auto srv = sh({"setpriv", "--reuid", server, "--regid", server, "--init-groups", "cat", home(a) + "/notes/secret.txt"});
    EXPECT_EQ(srv.out, "solo para a") << srv.err;
    auto srv_write = sh({"setpriv", "--reuid", server, "--regid", server, "--init-groups", "touch", home(a) + "/notes/by-server"});
    EXPECT_TRUE(srv_write.ok()) << srv_write.err;
    EXPECT_EQ(as(a, {"rm", home(a) + "/notes/by-server"}).exit_code, 0);

    // Links planted in the home never lead a write outside it.
    fs::create_directories(dir / "outside");
    fs::create_directory_symlink(dir / "outside", home(a) + "/escape");
    // A link planted in the home must not lead a helper write outside it, and the outside
    // directory stays empty.
    r = helper({"write-session-file", a, home(a), group, "escape/x.txt", base64_encode("x")});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_TRUE(fs::is_empty(dir / "outside"));

    r = helper({"prepare-session-home", a, home(a), group, base64_encode("options(digits = 4)\n")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read(home(a) + "/.ovelt/Rprofile"), "options(digits = 4)\n");
    EXPECT_TRUE(fs::is_directory(home(a) + "/R/library"));
    EXPECT_TRUE(fs::is_directory(home(a) + "/.ovelt/jobs"));

    // Homes are mounted from an image only when loop mounting works; otherwise the quota checks
    // are skipped.
    if (!mounted(home(a))) {
        GTEST_SKIP() << "loop mounting is not available here; quota images not exercised: " << r.err;
    }
    struct statvfs v {};
    ASSERT_EQ(::statvfs(home(a).c_str(), &v), 0);
    // File system size in MB is f_blocks × f_frsize / 1048576. It must exceed 100 and stay at most
    // 128, allowing for file system overhead in the 128 MB image.
    double size_mb = double(v.f_blocks) * v.f_frsize / 1048576.0;
    EXPECT_GT(size_mb, 100);
    EXPECT_LE(size_mb, 128);
    // Writing 200 MB into the 128 MB home must fail with a full-disk error.
    auto fill = as(a, {"dd", "if=/dev/zero", "of=" + home(a) + "/big", "bs=1M", "count=200"});
    EXPECT_NE(fill.exit_code, 0);
    EXPECT_NE(fill.err.find("No space left"), std::string::npos) << fill.err;
    EXPECT_EQ(as(a, {"rm", home(a) + "/big"}).exit_code, 0);

    // Growing to 268435456 (256 MB) must enlarge the mounted file system while keeping the
    // existing file.
    r = helper({"resize-user", a, "268435456", (dir / "homes").string(), (dir / "images").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(::statvfs(home(a).c_str(), &v), 0);
    EXPECT_GT(double(v.f_blocks) * v.f_frsize / 1048576.0, 200);
    EXPECT_EQ(read(home(a) + "/notes/secret.txt"), "solo para a");

    // A grow that enlarged the image but not its file system (the home was in
    // use) is completed by the next call for the same size.
    ASSERT_EQ(::truncate((dir / "images" / (a + ".img")).c_str(), 335544320), 0);
    r = helper({"resize-user", a, "335544320", (dir / "homes").string(), (dir / "images").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find("ya es de"), std::string::npos) << r.out;
    ASSERT_EQ(::statvfs(home(a).c_str(), &v), 0);
    EXPECT_GT(double(v.f_blocks) * v.f_frsize / 1048576.0, 280);
    r = helper({"resize-user", a, "335544320", (dir / "homes").string(), (dir / "images").string()});
    EXPECT_NE(r.out.find("ya es de"), std::string::npos) << r.out;

    // Without --destroy the home stays; with it, home, image and mount go.
    r = helper({"delete-user", b, (dir / "homes").string(), (dir / "images").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(helper::find_account(b));
    EXPECT_TRUE(fs::exists(home(b)));
    // With --destroy, the account, the mount, the home and the image file all go.
    r = helper({"delete-user", a, (dir / "homes").string(), (dir / "images").string(), "--destroy"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(helper::find_account(a));
    EXPECT_FALSE(mounted(home(a)));
    EXPECT_FALSE(fs::exists(home(a)));
    EXPECT_FALSE(fs::exists(dir / "images" / (a + ".img")));
}

TEST_F(HelperTest, RunSessionAppliesLimits) {
    const std::string u = user('r');
    users.push_back(u);
    // ensure-session-user makes the account and its home without a quota image.
    auto r = helper({"ensure-session-user", u, home(u), group});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(fs::is_directory(home(u)));
    // The session runs under the user's uid with HOME set to the home.
    auto id = as(u, {"sh", "-c", "id -u; echo $HOME"});
    EXPECT_EQ(id.out, std::to_string(helper::find_account(u)->uid) + "\n" + home(u) + "\n");

    // The server account owns the homes' root: a home it replaced with a link
    // to a system folder is refused, and that folder is left as it was.
    fs::path target = dir / "system-folder";
    fs::create_directories(target);
    ::chmod(target.c_str(), 0755);
    fs::path parked = dir / "parked-home";
    // The real home is set aside and replaced by a link to a root-owned 0755 directory. The helper
    // must refuse, leaving the target's mode, owner and access list as they were (getfacl
    // --skip-base prints nothing when there are no extended entries); then the home is put back.
    fs::rename(home(u), parked);
    fs::create_directory_symlink(target, home(u));
    r = helper({"ensure-session-user", u, home(u), group});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("no es un directorio"), std::string::npos) << r.err;
    struct stat ts {};
    ::stat(target.c_str(), &ts);
    EXPECT_EQ(ts.st_mode & 07777, 0755u);
    EXPECT_EQ(ts.st_uid, 0u);
    EXPECT_EQ(bw::proc::run({"getfacl", "--omit-header", "--skip-base", target.string()}).out, "");
    fs::remove(home(u));
    fs::rename(parked, home(u));

    const std::string alloc = "x = bytearray(300 * 1024 * 1024); print('ok')";
    // A 300 MiB allocation fails with a memory limit of "100" and succeeds with no limit.
    auto capped = as(u, {"/usr/bin/python3", "-c", alloc}, "100");
    EXPECT_NE(capped.exit_code, 0);
    EXPECT_NE(capped.err.find("MemoryError"), std::string::npos) << capped.err;
    EXPECT_EQ(as(u, {"/usr/bin/python3", "-c", alloc}, "0").out, "ok\n");

    // With a process limit of 1, the shell cannot start /bin/true, so echo never runs.
    auto forks = as(u, {"/bin/sh", "-c", "/bin/true && echo forked"}, "0", "1");
    EXPECT_EQ(forks.out.find("forked"), std::string::npos);

    // The helper becomes the command: same process, so signals and the
    // terminal reach it directly and the helper ends with it.
    {
        bw::proc::RunOptions o;
        o.env_add = {{"BRANTLE_PROVISION_CONFIG", conf}};
        o.env_remove = {"SUDO_UID"};
        // The outer shell prints the background job's pid while the session's shell prints its own
        // pid; equal values show the helper replaced itself with the command instead of forking.
        auto pids = bw::proc::run({"sh", "-c", "\"$0\" run-session \"$1\" 0 0 0 -- sh -c 'echo $$' & echo $!; wait",
                                   helper_binary(), u}, o);
        std::istringstream in(pids.out);
        std::string outer, inner;
        in >> outer >> inner;
        EXPECT_FALSE(outer.empty());
        EXPECT_EQ(outer, inner) << pids.err;
        // --preserve-status makes timeout exit with the command's own status, so 128 + SIGTERM
        // (143) shows the signal killed sleep itself.
        auto t = bw::proc::run({"timeout", "--preserve-status", "-s", "TERM", "1", helper_binary(), "run-session", u, "0", "0", "0", "--",
                                "sleep", "30"}, o);
        EXPECT_EQ(t.exit_code, 128 + SIGTERM);  // the signal reached the command
    }

    // A busy loop of 2 s of wall time with 20 % of a CPU.
    auto busy = as(u,
                   {"/usr/bin/python3", "-c",
                    "import os, time\nt = time.time()\nwhile time.time() - t < 2: pass\n"
                    "c = os.times()\nprint(c.user + c.system)"},
                   "0", "0", "20");
    ASSERT_EQ(busy.exit_code, 0) << busy.err;
    double cpu = std::stod(busy.out);
    bool limited = fs::exists("/sys/fs/cgroup/cpu/" + cgroup + "/" + u) ||
                  fs::exists("/sys/fs/cgroup/" + cgroup + "/" + u) ||
                  fs::exists("/sys/fs/cgroup/unified/" + cgroup + "/" + u);
    if (!limited) GTEST_SKIP() << "no cgroup cpu controller here; CPU share not checked";
    EXPECT_LT(cpu, 2 * 0.35) << "CPU seconds used in 2 s at 20 %";
    EXPECT_GT(cpu, 0.1);
}

TEST_F(HelperTest, ProjectAccessFollowsMembers) {
    const std::string a = user('p'), b = user('q');
    for (const auto& u : {a, b}) {
        users.push_back(u);
        ASSERT_EQ(helper({"ensure-session-user", u, home(u), group}).exit_code, 0);
    }
    // The projects directory is 0710 and in the group, so members can pass through but not list
    // it.
    fs::path projects = dir / "homes" / "_projects";
    fs::create_directories(projects / "p1" / "data");
    write(projects / "p1" / "data" / "f.csv", "1,2\n");
    ::chmod(projects.c_str(), 0710);
    sh({"chgrp", group, projects.string()});
    fs::path outside = dir / "outside-project";
    write(outside / "x.txt", "x");
    // Links to a directory and a file outside the project must not extend the access list to their
    // targets.
    fs::create_directory_symlink(outside, projects / "p1" / "data" / "out");
    fs::create_symlink(outside / "x.txt", projects / "p1" / "x-link");
    // A duplicated member is accepted. The file gets a named entry for the member with group and
    // other cleared; the directory gets a default entry, so new files inherit member access.
    auto r = helper({"project-acl", (projects / "p1").string(), server, group, a, a});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(as(a, {"cat", (projects / "p1" / "data" / "f.csv").string()}).out, "1,2\n");
    auto acl = bw::proc::run({"getfacl", "--omit-header", "--absolute-names", (projects / "p1" / "data" / "f.csv").string()});
    EXPECT_NE(acl.out.find("user:" + a + ":rw-"), std::string::npos) << acl.out;
    EXPECT_NE(acl.out.find("group::---"), std::string::npos) << acl.out;
    EXPECT_NE(acl.out.find("other::---"), std::string::npos) << acl.out;
    acl = bw::proc::run({"getfacl", "--omit-header", "--absolute-names", (projects / "p1" / "data").string()});
    EXPECT_NE(acl.out.find("default:user:" + a + ":rwx"), std::string::npos) << acl.out;
    // Links inside the project lend nothing to what they point at.
    for (const auto& f : {outside, outside / "x.txt"})
        EXPECT_EQ(bw::proc::run({"getfacl", "--omit-header", "--skip-base", "--absolute-names", f.string()}).out, "")
            << f;
    // A member can create files and a non-member cannot read; the server account can read a file
    // made afterwards.
    EXPECT_EQ(as(a, {"touch", (projects / "p1" / "data" / "new.txt").string()}).exit_code, 0);
    EXPECT_NE(as(b, {"cat", (projects / "p1" / "data" / "f.csv").string()}).exit_code, 0);
    // Files made later inherit the members' access.
    EXPECT_EQ(sh({"setpriv", "--reuid", server, "--regid", server, "--init-groups", "cat",
                  (projects / "p1" / "data" / "new.txt").string()}).exit_code, 0);
    // A second call replaces the member set: the former member loses access and the new member
    // gains it.
    r = helper({"project-acl", (projects / "p1").string(), server, group, b});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(as(a, {"cat", (projects / "p1" / "data" / "f.csv").string()}).exit_code, 0);
    EXPECT_EQ(as(b, {"cat", (projects / "p1" / "data" / "f.csv").string()}).out, "1,2\n");
}

TEST_F(HelperTest, ConfigurationAndRuntimeCommands) {
    const std::string env = (dir / "env.conf").string();
    write(env, "A=1\nOVELT_CLUSTER_NODES=old\nB=2\n");
    ::chmod(env.c_str(), 0640);
    // cluster-nodes rewrites only the nodes line, keeping the other lines and their order.
    auto r = helper({"cluster-nodes", env, "n1,n2"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read(env), "A=1\nOVELT_CLUSTER_NODES=n1,n2\nB=2\n");
    // write-config replaces the whole content, and an existing file keeps its 0640 mode.
    r = helper({"write-config", env, base64_encode("C=3\n")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(bw::trim(r.out), "Configuracion guardada.");
    EXPECT_EQ(read(env), "C=3\n");
    EXPECT_EQ(fs::status(env).permissions() & fs::perms::all, fs::perms(0640));  // an existing file keeps its mode
    // A new one holds secrets: the server account's alone.
    fs::remove(env);
    // A newly created file is 0600 and owned by the server account.
    r = helper({"write-config", env, base64_encode("D=4\n")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    struct stat cs {};
    ASSERT_EQ(::stat(env.c_str(), &cs), 0);
    EXPECT_EQ(cs.st_mode & 07777, 0600u);
    EXPECT_EQ(cs.st_uid, helper::find_account(server)->uid);

    // R comes only from a configured local source of builds.
    r = helper({"install-r", "4.3.1", (dir / "R").string()});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("r_builds_dir"), std::string::npos) << r.err;
    write(dir / "builds" / "4.3.1" / "bin" / "R", "#!/bin/sh\necho R 4.3.1\n");
    ::chmod((dir / "builds" / "4.3.1" / "bin" / "R").c_str(), 0755);
    std::string conf2 = (dir / "provision2.conf").string();
    write(conf2, read(conf) + "r_builds_dir = " + (dir / "builds").string() + "\n");
    ::chmod(conf2.c_str(), 0644);
    r = helper({"install-r", "4.3.1", (dir / "R").string()}, conf2);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(sh({(dir / "R" / "4.3.1" / "bin" / "R").string()}).out, "R 4.3.1\n");
    r = helper({"install-r", "4.2.0", (dir / "R").string()}, conf2);
    EXPECT_NE(r.err.find("No hay ninguna compilacion de R 4.2.0"), std::string::npos) << r.err;

    // The cluster script gets checked arguments only.
    write(dir / "sync.sh", "#!/bin/sh\necho \"sync $1 $2\"\n");
    ::chmod((dir / "sync.sh").c_str(), 0755);
    std::string conf4 = (dir / "provision4.conf").string();
    write(conf4, read(conf) + "cluster_sync_script = " + (dir / "sync.sh").string() + "\n");
    ::chmod(conf4.c_str(), 0644);
    // The configured script gets the action and its checked argument as $1 and $2. A bad user name
    // or an unknown action is refused, and so is a script that others can write to (0777).
    r = helper({"cluster-sync", (dir / "sync.sh").string(), "set-nodes", "n1,n2"}, conf4);
    EXPECT_EQ(r.out, "sync set-nodes n1,n2\n") << r.err;
    r = helper({"cluster-sync", (dir / "sync.sh").string(), "delete-user", "x;reboot"}, conf4);
    EXPECT_NE(r.err.find("Linux-friendly"), std::string::npos) << r.err;
    r = helper({"cluster-sync", (dir / "sync.sh").string(), "wipe", "x"}, conf4);
    EXPECT_NE(r.err.find("no soportada"), std::string::npos) << r.err;
    ::chmod((dir / "sync.sh").c_str(), 0777);
    r = helper({"cluster-sync", (dir / "sync.sh").string(), "set-nodes", "n1"}, conf4);
    EXPECT_NE(r.err.find("pertenecer a root"), std::string::npos) << r.err;

    // System libraries through apt; only when the package is already there,
    // so the test never downloads anything.
    if (sh({"dpkg-query", "-W", "-f=${Status}", "make"}).out.find("install ok installed") != std::string::npos) {
        r = helper({"install-system-deps", "make"});
        EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
        EXPECT_NE(r.out.find("Paquetes de Debian: make"), std::string::npos) << r.out;
    }

    // Python runtimes come from the distribution's packages.
    if (fs::exists("/usr/bin/python3.11")) {
        std::string conf3 = (dir / "provision3.conf").string();
        write(conf3, read(conf) + "python_runtime_root = " + (dir / "py").string() + "\n");
        ::chmod(conf3.c_str(), 0644);
        // The installed 3.11 runtime must be able to create a venv that runs. A 3.13 refusal is
        // checked only when apt-cache does not know the package.
        r = helper({"install-python", "3.11", (dir / "py").string()}, conf3);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        auto venv = sh({(dir / "py" / "3.11" / "bin" / "python3.11").string(), "-m", "venv", "--without-pip",
                        (dir / "venv").string()});
        EXPECT_TRUE(venv.ok()) << venv.err;
        EXPECT_EQ(sh({(dir / "venv" / "bin" / "python").string(), "-c", "print(1)"}).out, "1\n");
        bw::proc::RunOptions o;
        auto known = bw::proc::run({"apt-cache", "show", "--no-all-versions", "python3.13"}, o);
        if (!known.ok()) {
            r = helper({"install-python", "3.13", (dir / "py").string()}, conf3);
            EXPECT_NE(r.err.find("no esta disponible en los paquetes de Debian"), std::string::npos) << r.err;
        }
    }

    // Environment permissions: owned by the server, readable by users.
    fs::path envdir = dir / "python-envs" / "ds";
    write(envdir / "bin" / "python", "#!/bin/sh\n");
    write(envdir / "lib" / "m.py", "x = 1\n");
    ::chmod((envdir / "bin" / "python").c_str(), 0700);
    ::chmod((envdir / "lib" / "m.py").c_str(), 0600);
    // One link to a system file and one to a root-owned directory outside the environment: the
    // repair must change neither target.
    fs::create_symlink("/etc/hostname", envdir / "lib" / "link");
    fs::path elsewhere = dir / "elsewhere";
    write(elsewhere / "secret", "x");
    ::chmod((elsewhere / "secret").c_str(), 0600);
    fs::create_directory_symlink(elsewhere, envdir / "lib" / "dirlink");
    // Files end up owned by the server account; the file under bin becomes 0755 and the one under
    // lib 0644.
    r = helper({"repair-python-env", envdir.string(), server, group});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    struct stat st {};
    ::stat((envdir / "lib" / "m.py").c_str(), &st);
    EXPECT_EQ(st.st_uid, helper::find_account(server)->uid);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ::stat((envdir / "bin" / "python").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ::stat("/etc/hostname", &st);
    EXPECT_EQ(st.st_uid, 0u);  // the link's target was left alone
    ::stat((elsewhere / "secret").c_str(), &st);
    EXPECT_EQ(st.st_uid, 0u);  // and so was a folder reached through a link
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HelperTest, ClientThroughSudoAndRealHelper) {
    if (!bw::proc::find_program("sudo")) GTEST_SKIP() << "sudo is not installed";
    // sudo clears the environment, so a wrapper names the test configuration.
    fs::path wrapper = dir / "helper-wrapper";
    // sudo clears the environment, so the wrapper sets the configuration variable and drops
    // SUDO_UID before exec'ing the helper with the same arguments.
    write(wrapper, "#!/bin/sh\nexec env -u SUDO_UID BRANTLE_PROVISION_CONFIG=" + conf + " " + helper_binary() +
                       " \"$@\"\n");
    ::chmod(wrapper.c_str(), 0755);
    bw::Settings s = bw::load_settings();
    s.desktop_mode = false;
    s.cluster_mode = false;
    s.storage_mode = "local";
    s.real_user_sessions = true;
    s.workspace_root = (dir / "homes").string();
    s.image_root = (dir / "images").string();
    s.provision_helper = wrapper.string();
    s.app_group = group;
    s.app_user = server;
    s.env_file = (dir / "env.conf").string();
    bw::set_settings_for_test(s);
    // create-user sends USER as the server account, and the helper refuses an account that differs
    // from its configuration, so USER is set to the test's server account and restored at the end.
    std::string old_user = bw::getenv_opt("USER").value_or("");
    ::setenv("USER", server.c_str(), 1);

    const std::string u = user('c');
    users.push_back(u);
    auto w = ensure_workspace(u, 134217728);
    EXPECT_EQ(w.home, home(u));
    EXPECT_EQ(w.quota_mode, "image-quota");
    EXPECT_EQ(prepare_session_home(u, w.home, std::string("x <- 1\n")), w.home + "/.ovelt/Rprofile");
    EXPECT_EQ(write_session_file(u, w.home, ".ovelt/jobs/j1.R", "print(1)\n"), w.home + "/.ovelt/jobs/j1.R");
    struct stat st {};
    ASSERT_EQ(::stat((w.home + "/.ovelt/jobs/j1.R").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, helper::find_account(u)->uid);
    // Only file sizes count: the Rprofile "x <- 1\n" is 7 bytes and j1.R "print(1)\n" is 9, so 16.
    EXPECT_EQ(disk_usage(w.home), 7 + 9);
    // Larger than one command-line argument may be.
    std::string big(300000, 'z');
    // 300000 bytes grow to 400000 base64 characters, so the write reaches the helper intact only
    // if the client does not pass the content as a single argument.
    write_session_file(u, w.home, "big.txt", big);
    EXPECT_EQ(read(w.home + "/big.txt"), big);
    // The sudo argv from run_session_argv runs as is, and the command reports the session user.
    auto argv = run_session_argv(u, {256, 64, 50}, {"id", "-un"});
    EXPECT_EQ(bw::trim(sh(argv).out), u);
    // The helper's own refusal arrives as a ProvisionError.
    try {
        // Writing into root's home is refused by the helper itself, and the client rethrows that
        // refusal with the helper's own text.
        write_session_file("root", "/root", "x", "y");
        ADD_FAILURE() << "expected a refusal";
    } catch (const ProvisionError& e) {
        EXPECT_NE(std::string(e.what()).find("no corresponde"), std::string::npos) << e.what();
    }
    EXPECT_EQ(write_config_file("OVELT_X=1\n"), "Configuracion guardada.");
    EXPECT_EQ(read(dir / "env.conf"), "OVELT_X=1\n");
    // A destroying delete removes both the account and its home.
    delete_workspace(u, true);
    EXPECT_FALSE(helper::find_account(u));
    EXPECT_FALSE(fs::exists(w.home));
    ::setenv("USER", old_user.c_str(), 1);
}
