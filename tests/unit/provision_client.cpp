// Client side of provisioning: validation, helper invocation (through the
// real sudo with small stand-in helpers), the fallbacks without a helper,
// disk usage and the disk space guard.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/config.hpp"
#include "core/process.hpp"
#include "provision/provision.hpp"
#include "provision_support.hpp"
#include "provision/space_guard.hpp"

namespace fs = std::filesystem;
using namespace bw::provision;

namespace {

using provision_test::read;
using provision_test::write;

// Runs f and returns the what() text of a ProvisionError it throws, or the sentinel "<no error>"
// when f returns normally, so one EXPECT_EQ can check either a refusal or an acceptance.
// Exceptions of any other type are not caught and fail the calling test.
template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const ProvisionError& e) {
        return e.what();
    }
    return "<no error>";
}

// Temporary directory plus settings pointing into it; no helper by default.
class ClientTest : public ::testing::Test {
protected:
    // Fresh directory from mkdtemp for each test; every path setting below points inside it, and
    // TearDown removes it.
    fs::path dir;
    // Settings copy that tests edit and then hand to apply(), so the code under test reads the new
    // values.
    bw::Settings s;

    void SetUp() override {
        // mkdtemp rewrites the XXXXXX suffix in place, so the template must be a writable array
        // rather than a string literal.
        char tmpl[] = "/tmp/bwt-client-XXXXXX";
        dir = ::mkdtemp(tmpl);
        // Starts from the loaded settings and overrides every path and mode the tests depend on,
        // so host values for these fields play no part.
        s = bw::load_settings();
        s.desktop_mode = false;
        s.cluster_mode = false;
        s.storage_mode = "local";
        s.real_user_sessions = true;
        s.workspace_root = (dir / "homes").string();
        s.image_root = (dir / "images").string();
        s.data_dir = (dir / "data").string();
        s.env_file = (dir / "env.conf").string();
        // This path is never created, so by default the client finds no helper and takes the
        // fallbacks checked in FallbacksWithoutHelper.
        s.provision_helper = (dir / "no-helper").string();
        // An empty sync script makes trigger_cluster_delete_user report the missing script
        // variable.
        s.cluster_sync_script.clear();
        // SpaceGuard.HeadroomThresholds shows a refusal when used percent reaches the limit or
        // free megabytes fall below the minimum. Above 100 percent and at 0 MB, no real disk state
        // meets either condition.
        s.disk_block_percent = 100.5;
        s.min_root_free_mb = 0;
        // Settings take effect only through set_settings_for_test; each later edit in the tests is
        // followed by another apply().
        apply();
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        fs::remove_all(dir, ec);
    }
    void apply() { bw::set_settings_for_test(s); }

    // A stand-in helper: records its arguments (NUL-separated) and behaves
    // according to the file "mode" beside it (sudo clears the environment).
    bool install_fake_helper() {
        // Returns false, so callers skip, unless sudo is on the path and the effective uid is 0;
        // the client reaches the helper through sudo.
        if (!bw::proc::find_program("sudo") || ::geteuid() != 0) return false;
        fs::path h = dir / "helper.sh";
        // The script finds its files through dirname "$0" because sudo clears the environment. For
        // each call it appends every argument followed by a NUL and then a newline to "args", and
        // overwrites "stdin" with its standard input. The "mode" file picks its behaviour: padded
        // stdout with exit 3, stdout plus padded stderr with exit 1, silent exit 4, hang (writes
        // its pid, then execs sleep so that pid is the sleeper's), exit 2 with an
        // unsupported-command error, and otherwise padded "hecho" with exit 0.
        write(h,
              "#!/bin/sh\n"
              "d=$(dirname \"$0\")\n"
              "for a in \"$@\"; do printf '%s\\0' \"$a\"; done >> \"$d/args\"\n"
              "cat > \"$d/stdin\"\n"
              "printf '\\n' >> \"$d/args\"\n"
              "case \"$(cat \"$d/mode\" 2>/dev/null)\" in\n"
              "  out3) echo '  solo salida  '; exit 3;;\n"
              "  err) echo 'salida'; echo '  fallo del helper  ' >&2; exit 1;;\n"
              "  silent) exit 4;;\n"
              "  hang) echo $$ > \"$d/pid\"; exec sleep 60;;\n"
              "  unsupported) echo 'ERROR: comando no soportado' >&2; exit 2;;\n"
              "  *) echo '  hecho  ';;\n"
              "esac\n");
        // The script must be executable for sudo to run it.
        fs::permissions(h, fs::perms(0755));
        s.provision_helper = h.string();
        apply();
        return true;
    }
    // The script reads this file on every call, so a test can switch behaviour between calls.
    void mode(const std::string& m) { write(dir / "mode", m); }
    // Calls recorded so far, each a list of arguments.
    std::vector<std::vector<std::string>> calls() {
        std::vector<std::vector<std::string>> out;
        // The "args" file holds one record per call, in call order.
        std::istringstream in(read(dir / "args"));
        std::string line;
        // Each line is one call, because the script writes the newline only after all its
        // arguments. An argument containing a newline would split its record.
        while (std::getline(in, line)) {
            std::vector<std::string> args;
            std::size_t start = 0, end;
            // Every argument ends in a NUL, so the remainder after the last NUL is empty and is
            // dropped. Adjacent NULs yield an empty argument. For example, "cluster-nodes\0a
            // b\0\0" becomes {"cluster-nodes", "a b", ""}.
            while ((end = line.find('\0', start)) != std::string::npos) {
                args.push_back(line.substr(start, end - start));
                start = end + 1;
            }
            // A call with no arguments is recorded as an empty vector.
            out.push_back(args);
        }
        return out;
    }
};

}  // namespace

// Table of validator calls, each with its expected message or nullptr for acceptance. Boundaries
// traced: usernames of 32 'a' pass and 33 fail, "a" fails while "_a" and "ab" pass, and a leading
// digit, a capital or a newline fails. Python package names pass at 214 characters and fail at
// 215. A node of 256 characters fails. The quota passes at 134217728 (128 × 1048576) and fails one
// byte below.
TEST(ProvisionValidation, RulesAndMessages) {
    // The lambdas capture nothing; user lives until the loop ends, so the c_str() pointers stored
    // in the table stay valid.
    const std::string user = "El nombre de usuario debe ser Linux-friendly: minúsculas, números, _ o -.";
    struct Case {
        std::function<void()> f;
        const char* msg;  // nullptr: accepted
    };
    std::vector<Case> cases = {
        {[] { validate_username("a"); }, user.c_str()},
        {[] { validate_username("_a"); }, nullptr},
        {[] { validate_username("ab"); }, nullptr},
        {[] { validate_username("Ana"); }, user.c_str()},
        {[] { validate_username("ana\n"); }, user.c_str()},
        {[] { validate_username("1ana"); }, user.c_str()},
        {[] { validate_username("a-b_c9"); }, nullptr},
        {[] { validate_username(std::string(32, 'a')); }, nullptr},
        {[] { validate_username(std::string(33, 'a')); }, user.c_str()},
        {[] { validate_username("an a"); }, user.c_str()},
        {[] { validate_r_version("4.3.1"); }, nullptr},
        {[] { validate_r_version("4.3"); }, "Versión R no válida."},
        {[] { validate_r_version("4.3.1a"); }, "Versión R no válida."},
        {[] { validate_r_version("4..1"); }, "Versión R no válida."},
        {[] { validate_python_runtime_version("3.12"); }, nullptr},
        {[] { validate_python_runtime_version("3.10"); },
         "Version Python no valida. Versiones permitidas: 3.11, 3.12, 3.13."},
        {[] { validate_python_runtime_version(" 3.12"); },
         "Version Python no valida. Versiones permitidas: 3.11, 3.12, 3.13."},
        {[] { validate_r_package_name("data.table"); }, nullptr},
        {[] { validate_r_package_name("1pkg"); }, "Nombre de paquete no valido."},
        {[] { validate_r_package_name("pk_g"); }, "Nombre de paquete no valido."},
        {[] { validate_python_package_name("scikit-learn"); }, nullptr},
        {[] { validate_python_package_name("9x_y.z"); }, nullptr},
        {[] { validate_python_package_name("-x"); }, "Nombre de paquete Python no valido."},
        {[] { validate_python_package_name(std::string(214, 'a')); }, nullptr},
        {[] { validate_python_package_name(std::string(215, 'a')); }, "Nombre de paquete Python no valido."},
        {[] { validate_python_package_name("a;rm"); }, "Nombre de paquete Python no valido."},
        {[] { validate_node("10.0.0.1"); }, nullptr},
        {[] { validate_node("fe80::1"); }, nullptr},
        {[] { validate_node("node-2.example.org"); }, nullptr},
        {[] { validate_node(""); }, "Nodo no valido. Usa IP, DNS corto o nombre DNS."},
        {[] { validate_node("a b"); }, "Nodo no valido. Usa IP, DNS corto o nombre DNS."},
        {[] { validate_node(std::string(256, 'a')); }, "Nodo no valido. Usa IP, DNS corto o nombre DNS."},
        {[] { validate_system_dependency("udunits2"); }, nullptr},
        {[] { validate_system_dependency("libssl"); }, "Dependencia de sistema no permitida."},
        {[] { validate_system_dependency("Curl"); }, "Dependencia de sistema no permitida."},
        {[] { validate_quota(134217727); }, "La cuota mínima es 128 MB."},
        {[] { validate_quota(134217728); }, nullptr},
    };
    // The case index in the failure output identifies which row failed.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::string got = error_of(cases[i].f);
        // A nullptr message maps to the sentinel, so an unexpected throw shows up as its message.
        EXPECT_EQ(got, cases[i].msg ? cases[i].msg : "<no error>") << "case " << i;
    }
    // The list must hold exactly 26 names, each accepted by validate_system_dependency.
    // HelperConfig.ParsesAndRefusesUnknownKeys also requires a package mapping for each, so adding
    // a name touches both.
    EXPECT_EQ(ALLOWED_SYSTEM_DEPENDENCIES.size(), 26u);
    for (const auto& k : ALLOWED_SYSTEM_DEPENDENCIES) EXPECT_NO_THROW(validate_system_dependency(k)) << k;
}

// Normalizing trims surrounding spaces, turns backslashes into slashes, collapses repeated
// separators and drops "." parts and a trailing slash: "a//b/./c/" becomes "a/b/c".
TEST(ProvisionValidation, HomeRelativePaths) {
    EXPECT_EQ(normalize_home_relative_path("a//b/./c/"), "a/b/c");
    EXPECT_EQ(normalize_home_relative_path("  .ovelt\\jobs\\x.R "), ".ovelt/jobs/x.R");
    EXPECT_EQ(normalize_home_relative_path("./a"), "a");
    // Refused: empty or blank input, absolute paths, any ".." part, paths that reduce to nothing
    // such as "." or "./", a leading backslash (it becomes an absolute path) and an embedded NUL,
    // built with an explicit length of 3 so the literal is not cut at the NUL.
    for (std::string bad : std::vector<std::string>{"", "   ", "/etc/passwd", "a/../b", "..", "a/..", ".", "./", "\\abs",
                            std::string("a\0b", 3)})
        EXPECT_EQ(error_of([&] { normalize_home_relative_path(bad); }), "Ruta de home no valida.") << bad;
}

// Inputs of 0 to 4 bytes cover every padding case. The last input mixes multibyte UTF-8, a control
// byte and 0xff to show the round trip keeps raw bytes.
TEST(ProvisionValidation, Base64RoundTrip) {
    for (std::string t : std::vector<std::string>{"", "a", "ab", "abc", "abcd", "ñandú\n\x01\xff"}) {
        auto e = base64_encode(t);
        EXPECT_EQ(e.size() % 4, 0u);
        EXPECT_EQ(base64_decode(e).value_or("<bad>"), t);
    }
    // Four bytes encode to eight characters; the last group carries one byte and so gets two '='
    // signs.
    EXPECT_EQ(base64_encode("hola"), "aG9sYQ==");
    // Decoding yields an empty optional for a length that is not a multiple of 4, for '=' inside
    // the data and for embedded whitespace.
    EXPECT_FALSE(base64_decode("aG9sYQ="));
    EXPECT_FALSE(base64_decode("aG=9sYQ="));
    EXPECT_FALSE(base64_decode("aG9s YQ=="));
}

// A failing helper's message is its trimmed standard error when there is any, otherwise its
// trimmed standard output, and otherwise a generic text. Exit codes 1, 3 and 4 all count as
// failures. On success stdout_text keeps its padding and newline.
TEST_F(ClientTest, HelperFailuresCarryItsOwnText) {
    if (!install_fake_helper()) GTEST_SKIP() << "needs root and sudo";
    mode("out3");
    EXPECT_EQ(error_of([] { run_helper("cluster-nodes", {"x"}, std::chrono::seconds(30)); }), "solo salida");
    mode("err");
    EXPECT_EQ(error_of([] { run_helper("cluster-nodes", {"x"}, std::chrono::seconds(30)); }), "fallo del helper");
    mode("silent");
    EXPECT_EQ(error_of([] { run_helper("cluster-nodes", {"x"}, std::chrono::seconds(30)); }), "Error de provisión");
    mode("ok");
    // An argument with a space and an empty argument check that nothing is split, joined or
    // dropped on the way through sudo.
    EXPECT_EQ(run_helper("cluster-nodes", {"a b", ""}, std::chrono::seconds(30)).stdout_text, "  hecho  \n");
    auto c = calls();
    ASSERT_FALSE(c.empty());
    // Arguments arrive exactly as given: no shell splitting or quoting.
    EXPECT_EQ(c.back(), (std::vector<std::string>{"cluster-nodes", "a b", ""}));
}

// With a 1 s limit, the sleeping helper must surface as ProvisionTimeout. ProvisionError is caught
// first, so if a timeout were thrown as, or derived from, ProvisionError, the first handler would
// record a failure.
TEST_F(ClientTest, HangingHelperIsKilledAtItsLimit) {
    if (!install_fake_helper()) GTEST_SKIP() << "needs root and sudo";
    mode("hang");
    bool timeout_seen = false;
    try {
        run_helper("write-config", {"x"}, std::chrono::seconds(1));
    } catch (const ProvisionError&) {
        ADD_FAILURE() << "a time-out must not be a ProvisionError";
    } catch (const ProvisionTimeout&) {
        timeout_seen = true;
    }
    EXPECT_TRUE(timeout_seen);
    // The script writes this pid just before exec, so it names the sleep process, which runs as
    // root under sudo.
    std::string pid_text = bw::trim(read(dir / "pid"));
    ASSERT_FALSE(pid_text.empty());
    pid_t pid = std::stoi(pid_text);
    // Gone, or at most a zombie waiting for its new parent to reap it.
    std::string stat = read("/proc/" + pid_text + "/stat");
    // kill with signal 0 still succeeds on a zombie, so the state letter after the command name's
    // closing parenthesis in /proc/<pid>/stat is checked too. A process that is gone fails kill,
    // which also counts as not alive.
    bool alive = ::kill(pid, 0) == 0 && stat.find(") Z") == std::string::npos;
    EXPECT_FALSE(alive) << stat;
}

// Each client operation is checked against the exact argument list the helper script recorded, and
// refusals are shown to happen before any call.
TEST_F(ClientTest, OperationsSendValidatedArgumentsInOrder) {
    if (!install_fake_helper()) GTEST_SKIP() << "needs root and sudo";
    // Names are trimmed, lower-cased and deduplicated in first-seen order: " Curl ", "curl",
    // "gdal" becomes curl, gdal. The return value is the helper's output trimmed.
    EXPECT_EQ(install_system_dependencies({" Curl ", "curl", "gdal"}), "hecho");
    EXPECT_EQ(calls().back(), (std::vector<std::string>{"install-system-deps", "curl", "gdal"}));
    // An empty list yields an empty string.
    EXPECT_EQ(install_system_dependencies({}), "");
    // One disallowed entry refuses the whole list.
    EXPECT_EQ(error_of([] { install_system_dependencies({"curl", "rm -rf"}); }), "Dependencia de sistema no permitida.");

    // Node updates need cluster mode; nfs storage is set alongside it.
    s.cluster_mode = true;
    s.storage_mode = "nfs";
    apply();
    // Entries are trimmed, a trailing backslash is removed, blanks are dropped and duplicates
    // merged, then joined with commas: the four inputs give "node1,node2", sent together with
    // env_file.
    EXPECT_EQ(update_cluster_nodes({"node1", "node1\\", "  ", "node2 "}), "hecho");
    EXPECT_EQ(calls().back(), (std::vector<std::string>{"cluster-nodes", s.env_file, "node1,node2"}));
    // When nothing is left after cleaning, the call is refused instead of sending an empty node
    // list.
    EXPECT_EQ(error_of([] { update_cluster_nodes({" ", "\\"}); }), "El cluster necesita al menos un nodo.");
    EXPECT_EQ(error_of([] { update_cluster_nodes({"bad node"}); }), "Nodo no valido. Usa IP, DNS corto o nombre DNS.");
    // The propagation step only warns.
    s.cluster_sync_script = "/usr/local/bin/sync-nodes";
    apply();
    // Emptying the record file makes calls().back() refer only to the calls that follow.
    write(dir / "args", "");
    mode("ok");
    EXPECT_EQ(update_cluster_nodes({"n1"}), "hecho\nhecho");
    EXPECT_EQ(calls().back(), (std::vector<std::string>{"cluster-sync", "/usr/local/bin/sync-nodes", "set-nodes", "n1"}));
    mode("err");
    // A failing helper makes the node update throw the helper's error, while
    // trigger_cluster_delete_user returns that error inside a warning sentence instead of
    // throwing.
    EXPECT_EQ(error_of([] { update_cluster_nodes({"n1"}); }), "fallo del helper");
    EXPECT_EQ(trigger_cluster_delete_user("ana"),
              "No se pudo propagar la eliminacion del usuario en el cluster: fallo del helper");
    mode("ok");
    EXPECT_EQ(trigger_cluster_delete_user("ana"), "hecho");
    s.cluster_sync_script.clear();
    apply();
    // Without a sync script, the delete reports the missing variable instead of calling the
    // helper.
    EXPECT_EQ(trigger_cluster_delete_user("ana"),
              "Mantenimiento de nodos cluster no configurado: falta OVELT_CLUSTER_SYNC_SCRIPT.");

    // Back to a single local node for the workspace operations.
    s.cluster_mode = false;
    s.storage_mode = "local";
    apply();
    // The record is cleared so the refused ACL call below can be shown to add nothing: exactly one
    // call stays recorded.
    write(dir / "args", "");
    // Members are deduplicated in order, and app_user and app_group come before them.
    apply_project_permissions("/p", {"ana", "luis", "ana"});
    EXPECT_EQ(calls().back(), (std::vector<std::string>{"project-acl", "/p", s.app_user, s.app_group, "ana", "luis"}));
    EXPECT_EQ(error_of([] { apply_project_permissions("/p", {"ana", "Bad"}); }),
              "El nombre de usuario debe ser Linux-friendly: minúsculas, números, _ o -.");
    EXPECT_EQ(calls().size(), 1u);  // the refused call never reached the helper

    // With a helper, the home is quota-backed and two calls follow: create-user with the quota,
    // both roots and the running USER (or the default when unset), then ensure-session-user. c[0]
    // is the earlier project-acl call.
    auto w = ensure_workspace("ana", 134217728);
    EXPECT_EQ(w.quota_mode, "image-quota");
    EXPECT_EQ(w.home, s.workspace_root + "/ana");
    auto c = calls();
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[1], (std::vector<std::string>{"create-user", "ana", "134217728", s.workspace_root, s.image_root,
                                              bw::getenv_opt("USER").value_or("ovelt")}));
    EXPECT_EQ(c[2], (std::vector<std::string>{"ensure-session-user", "ana", w.home, s.app_group}));

    // The relative path is normalized before sending, the content travels base64-encoded ("hola"
    // becomes "aG9sYQ=="), and the result is the absolute path inside the home.
    EXPECT_EQ(write_session_file("ana", w.home, "a//b/./c.txt", "hola"), w.home + "/a/b/c.txt");
    EXPECT_EQ(calls().back(), (std::vector<std::string>{"write-session-file", "ana", w.home, s.app_group, "a/b/c.txt",
                                                        "aG9sYQ=="}));
    // A destroying delete adds the "--destroy" flag after both roots.
    delete_workspace("ana", true);
    EXPECT_EQ(calls().back(), (std::vector<std::string>{"delete-user", "ana", s.workspace_root, s.image_root, "--destroy"}));

    // The configuration goes on standard input, with "-" in its place on the command line: "A=1\n"
    // is sent as "QT0xCg==".
    EXPECT_EQ(write_config_file("A=1\n"), "hecho");
    EXPECT_EQ(calls().back(), (std::vector<std::string>{"write-config", s.env_file, "-"}));
    EXPECT_EQ(read(dir / "stdin"), "QT0xCg==");

    // The three limits become positional arguments after the user, with the negative middle value
    // sent as 0. The environment pairs become an env prefix after "--", and sudo -n keeps sudo
    // from prompting.
    auto argv = run_session_argv("ana", {512, -3, 50}, {"R", "--quiet"}, {{"LANG", "C.UTF-8"}});
    EXPECT_EQ(argv, (std::vector<std::string>{"sudo", "-n", s.provision_helper, "run-session", "ana", "512", "0", "50",
                                              "--", "env", "LANG=C.UTF-8", "R", "--quiet"}));
}

// When the helper reports an unsupported command, the client repairs permissions itself. The file
// under bin ends at 0755 and the one under lib at 0644, though both started at 0600. Any other
// helper error is rethrown, and a directory outside the allowed environment root is refused.
TEST_F(ClientTest, PythonEnvRepairFallsBackOnOldHelper) {
    if (!install_fake_helper()) GTEST_SKIP() << "needs root and sudo";
    fs::path env = dir / "python-envs" / "ds";
    write(env / "bin" / "python", "#!/bin/sh\n");
    write(env / "lib" / "mod.py", "x=1\n");
    fs::permissions(env / "bin" / "python", fs::perms(0600));
    fs::permissions(env / "lib" / "mod.py", fs::perms(0600));
    mode("unsupported");
    repair_python_environment_permissions(env.string());
    EXPECT_EQ(fs::status(env / "bin" / "python").permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(fs::status(env / "lib" / "mod.py").permissions() & fs::perms::all, fs::perms(0644));
    mode("err");
    EXPECT_EQ(error_of([&] { repair_python_environment_permissions(env.string()); }), "fallo del helper");
    fs::create_directories(dir / "elsewhere");
    EXPECT_EQ(error_of([&] { repair_python_environment_permissions((dir / "elsewhere").string()); }),
              "Ruta de environment Python no permitida para reparacion de permisos.");
}

// With no helper present, the client works on the files itself where it can and refuses operations
// that need privileges.
TEST_F(ClientTest, FallbacksWithoutHelper) {
    auto w = ensure_workspace("ana", 134217728);
    // The fallback home is private (0700) and the root is 0710: traversable by the group, not
    // listable.
    EXPECT_EQ(w.quota_mode, "app-quota");
    EXPECT_EQ(fs::status(w.home).permissions() & fs::perms::all, fs::perms(0700));
    EXPECT_EQ(fs::status(s.workspace_root).permissions() & fs::perms::all, fs::perms(0710));
    // The quota check precedes any filesystem work; 1000 bytes is below the 128 MB minimum.
    EXPECT_EQ(error_of([] { ensure_workspace("ana", 1000); }), "La cuota mínima es 128 MB.");
    // "_projects" is reserved; the helper tests use that name as the projects directory under the
    // homes root.
    EXPECT_EQ(error_of([] { ensure_workspace("_projects", 134217728); }), "El nombre de usuario esta reservado.");

    // The Rprofile path is returned, and R/library and .ovelt/jobs are created, even when no
    // content is given; the file itself is written only when content is passed.
    EXPECT_EQ(prepare_session_home("ana", w.home), w.home + "/.ovelt/Rprofile");
    EXPECT_TRUE(fs::is_directory(w.home + "/R/library"));
    EXPECT_TRUE(fs::is_directory(w.home + "/.ovelt/jobs"));
    EXPECT_FALSE(fs::exists(w.home + "/.ovelt/Rprofile"));
    prepare_session_home("ana", w.home, std::string("options(x=1)\n"));
    EXPECT_EQ(read(w.home + "/.ovelt/Rprofile"), "options(x=1)\n");

    EXPECT_EQ(write_session_file("ana", w.home, "a//b/./c.txt", "ñ"), w.home + "/a/b/c.txt");
    EXPECT_EQ(read(w.home + "/a/b/c.txt"), "ñ");
    // A link planted in the home never carries a write outside it.
    fs::create_directories(dir / "outside");
    fs::create_directory_symlink(dir / "outside", w.home + "/escape");
    fs::create_symlink(dir / "outside" / "target.txt", w.home + "/link.txt");
    // A directory link and a file link inside the home must both be refused, and the empty
    // "outside" directory shows no write reached the targets.
    EXPECT_NE(error_of([&] { write_session_file("ana", w.home, "escape/x.txt", "x"); }), "<no error>");
    EXPECT_NE(error_of([&] { write_session_file("ana", w.home, "link.txt", "x"); }), "<no error>");
    EXPECT_TRUE(fs::is_empty(dir / "outside"));

    // Without the helper the home goes only when it lies inside the root.
    fs::create_directories(dir / "elsewhere" / "keep");
    // Making the home a link to a directory outside the root makes a destroying delete refuse, and
    // the link's target is left intact.
    fs::create_directory_symlink(dir / "elsewhere", fs::path(s.workspace_root) / "luis");
    EXPECT_EQ(error_of([] { delete_workspace("luis", true); }),
              "La carpeta del usuario queda fuera de la raiz de homes configurada.");
    EXPECT_TRUE(fs::exists(dir / "elsewhere" / "keep"));
    // A non-destroying delete keeps the home; a destroying delete removes it.
    delete_workspace("ana", false);
    EXPECT_TRUE(fs::exists(w.home));
    delete_workspace("ana", true);
    EXPECT_FALSE(fs::exists(w.home));

    // These two expected texts differ by an accent, so each must match its own operation's message
    // exactly.
    EXPECT_EQ(error_of([] { install_r_version("4.3.1"); }), "El helper privilegiado no está instalado.");
    EXPECT_EQ(error_of([] { install_python_runtime("3.12"); }), "El helper privilegiado no esta instalado.");
    // Version validation runs before the helper check, so an invalid version reports the version
    // error even without a helper.
    EXPECT_EQ(error_of([] { install_python_runtime("3.9"); }),
              "Version Python no valida. Versiones permitidas: 3.11, 3.12, 3.13.");
    EXPECT_EQ(error_of([] { install_system_dependencies({"curl"}); }), "El helper privilegiado no esta instalado.");

    // Configuration: the size limit is checked before anything is touched.
    write(s.env_file, "OLD=1\n");
    // The limit is 131072 bytes inclusive. One byte more is refused before the existing file is
    // touched, so it still holds "OLD=1\n".
    EXPECT_EQ(error_of([] { write_config_file(std::string(131073, 'x')); }),
              "El fichero de configuracion supera el limite permitido.");
    EXPECT_EQ(read(s.env_file), "OLD=1\n");
    EXPECT_EQ(write_config_file(std::string(131072, 'x')), "Configuracion guardada.");
    EXPECT_EQ(read(s.env_file).size(), 131072u);

    // Cluster operations.
    EXPECT_EQ(error_of([] { update_cluster_nodes({"n1"}); }),
              "La gestion de nodos solo esta disponible en la edicion Cluster.");
    // Outside cluster mode, sync returns nothing. In cluster mode with local storage it returns an
    // unsupported-mode text, while the delete trigger still returns nothing.
    EXPECT_EQ(trigger_cluster_sync(), "");
    s.cluster_mode = true;
    s.storage_mode = "local";
    apply();
    EXPECT_EQ(trigger_cluster_sync(), "Modo cluster no soportado: Brantle Workbench Cluster requiere NFS compartido.");
    EXPECT_EQ(trigger_cluster_delete_user("ana"), "");
    s.storage_mode = "nfs";
    apply();
    // With nfs storage, sync is quiet, and the delete trigger reports first the missing script and
    // then, once a script is set, the missing helper.
    EXPECT_EQ(trigger_cluster_sync(), "");
    EXPECT_EQ(trigger_cluster_delete_user("ana"),
              "Mantenimiento de nodos cluster no configurado: falta OVELT_CLUSTER_SYNC_SCRIPT.");
    s.cluster_sync_script = "/x";
    apply();
    EXPECT_EQ(trigger_cluster_delete_user("ana"),
              "Mantenimiento de nodos cluster no disponible: falta el helper privilegiado.");
    EXPECT_EQ(error_of([] { update_cluster_nodes({"n1"}); }),
              "No se puede actualizar la configuracion: falta el helper privilegiado.");
    // A valid R version yields an empty string. "4", "3.x" and "../x" are rejected by validation
    // before anything else happens.
    EXPECT_EQ(trigger_cluster_delete_package("4.3.1", "dplyr"), "");
    EXPECT_EQ(error_of([] { trigger_cluster_delete_package("4", "dplyr"); }), "Version menor R no valida.");
    EXPECT_EQ(error_of([] { trigger_cluster_delete_python_package("3.x", "numpy"); }), "Version menor Python no valida.");
    EXPECT_EQ(error_of([] { trigger_cluster_delete_home_path("ana", "../x"); }), "Ruta de home no valida.");

    // Sessions run the command directly.
    EXPECT_EQ(run_session_argv("ana", {}, {"R"}, {{"A", "1"}}), (std::vector<std::string>{"R"}));
}

// Expected total 100 + 1000 + 7 + 20000. Directories whose names start with .ovelt-trash are
// skipped at any depth, while a file with a similar name is counted. A directory link is not
// entered, a file link counts its target's size and a dangling link is ignored.
TEST_F(ClientTest, DiskUsageWalk) {
    fs::path h = dir / "h";
    write(h / "a.txt", std::string(100, 'a'));
    write(h / "sub" / "deep" / "b.bin", std::string(1000, 'b'));
    write(h / ".ovelt-trash-20250101" / "gone.txt", std::string(5000, 'x'));
    write(h / "sub" / ".ovelt-trash" / "gone.txt", std::string(5000, 'x'));
    write(h / ".ovelt-trashy.txt", std::string(7, 'x'));  // a file, not a trash directory
    write(dir / "outside" / "big.txt", std::string(20000, 'o'));
    fs::create_directory_symlink(dir / "outside", h / "dirlink");        // not walked
    fs::create_symlink(dir / "outside" / "big.txt", h / "filelink");     // target's size
    fs::create_symlink(dir / "missing", h / "dangling");                 // skipped
    EXPECT_EQ(disk_usage(h.string()), 100 + 1000 + 7 + 20000);
    // A missing path gives 0 rather than an error.
    EXPECT_EQ(disk_usage((dir / "nothing").string()), 0);
    // bubblewrap_path finds something exactly when bwrap is found on the path.
    EXPECT_EQ(bubblewrap_path().has_value(), bw::proc::find_program("bwrap").has_value());

    // A tree far deeper than the descriptors a process may hold is still
    // counted to the bottom.
    fs::path deep = dir / "deep";
    fs::path p = deep;
    // 300 nested levels, against an open-file limit of 120 set below.
    for (int i = 0; i < 300; ++i) p /= "d";
    write(p / "bottom.txt", std::string(42, 'z'));
    write(deep / "d" / "top.txt", std::string(8, 'z'));
    // The old limit is saved so it can be restored immediately after the walk, before any check,
    // leaving the rest of the process with its usual descriptor budget.
    struct rlimit old {};
    ::getrlimit(RLIMIT_NOFILE, &old);
    struct rlimit low = old;
    low.rlim_cur = 120;
    ::setrlimit(RLIMIT_NOFILE, &low);
    int64_t got = disk_usage(deep.string());
    ::setrlimit(RLIMIT_NOFILE, &old);
    // Reaching both files under the low limit shows the walk does not hold a descriptor open per
    // directory level.
    EXPECT_EQ(got, 42 + 8);
}

// Refusal happens at or above 92 percent used (92.0 is refused, 91.99 with 2048 MB free passes) or
// below 1024 MB free (1023 MB is refused even at 3 percent). The message shows the percent with
// one decimal.
TEST(SpaceGuard, HeadroomThresholds) {
    auto status = [](double used, int64_t free_mb) {
        RootDiskStatus s;
        s.used_percent = used;
        s.free_mb = free_mb;
        return s;
    };
    auto refused = [](const RootDiskStatus& st) {
        try {
            check_disk_headroom(st, 92, 1024);
        } catch (const SpaceGuardError& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(refused(status(92.0, 50000)),
              "No hay margen de disco suficiente para iniciar esta operacion. Uso actual del disco raiz: 92.0%, libre: "
              "50000 MB. Umbral de bloqueo: 92% o menos de 1024 MB libres. Libere espacio y vuelva a intentarlo.");
    EXPECT_EQ(refused(status(91.99, 2048)), "");
    EXPECT_NE(refused(status(3.0, 1023)), "");
    auto st = root_disk_status();
    EXPECT_GT(st.total_bytes, 0);
    // root_disk_status derives used as total minus free, and free_mb by integer division: 1048575
    // free bytes give 0 MB.
    EXPECT_EQ(st.used_bytes, st.total_bytes - st.free_bytes);
    EXPECT_EQ(st.free_mb, st.free_bytes / 1048576);
}

// Age comes from the modification time, set here to now minus the given days; the dates in the
// names play no part. Only names of the form check_diag_*.zip are pruned: 15 days is removed and
// 13 kept. Other names stay even at 30 days.
TEST_F(ClientTest, PruneOldDiagnostics) {
    fs::path d = fs::path(s.data_dir) / "diagnostics";
    auto make = [&](const std::string& name, int days_old) {
        write(d / name, "z");
        auto t = fs::file_time_type::clock::now() - std::chrono::hours(24 * days_old);
        fs::last_write_time(d / name, t);
    };
    make("check_diag_20250101_000000.zip", 15);
    make("check_diag_20250103_000000.zip", 13);
    make("other_20250101.zip", 30);
    make("check_diag_x.zip.bak", 30);
    prune_old_diagnostics();
    EXPECT_FALSE(fs::exists(d / "check_diag_20250101_000000.zip"));
    EXPECT_TRUE(fs::exists(d / "check_diag_20250103_000000.zip"));
    EXPECT_TRUE(fs::exists(d / "other_20250101.zip"));
    EXPECT_TRUE(fs::exists(d / "check_diag_x.zip.bak"));
}

// A storage mode other than nfs passes without a shared root. nfs requires a shared root, which
// must be a mount point, and every checked path must lie under it.
TEST_F(ClientTest, ClusterStorageCheck) {
    auto failure = [] {
        try {
            ensure_cluster_nfs_ready();
        } catch (const SpaceGuardError& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    s.cluster_mode = true;
    s.storage_mode = "shared";
    s.shared_root.clear();
    apply();
    EXPECT_EQ(failure(), "");
    s.storage_mode = "nfs";
    apply();
    EXPECT_EQ(failure(), "Cluster NFS no configurado: falta OVELT_SHARED_ROOT.");
    fs::path shared = dir / "shared";
    fs::create_directories(shared);
    s.shared_root = shared.string();
    apply();
    EXPECT_EQ(failure(), "El almacenamiento NFS del cluster no esta montado en " + shared.string() +
                             ". Se bloquea el arranque para evitar escribir datos en disco local.");
    // Mounting a 1 MB tmpfs makes the directory a mount point; without root the remaining checks
    // are skipped.
    if (::geteuid() != 0 || ::mount("tmpfs", shared.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "needs root to mount a stand-in shared file system";
    // Every path setting the check covers is moved under the mount.
    for (std::string* p : {&s.data_dir, &s.workspace_root, &s.image_root, &s.shared_lib_root, &s.shared_python_lib_root,
                           &s.python_env_root, &s.r_root})
        *p = (shared / "x").string();
    // job_log_dir may lie elsewhere, since the check does not cover it.
    s.job_log_dir = "/var/tmp/elsewhere";  // not among the checked paths
    apply();
    EXPECT_EQ(failure(), "");
    // Moving a single checked path off the mount is enough for a refusal naming that path.
    s.data_dir = (dir / "local-data").string();
    apply();
    EXPECT_EQ(failure(), "La ruta cluster " + s.data_dir + " queda fuera del NFS " + shared.string() +
                             ". Revise la configuracion antes de arrancar.");
    ::umount(shared.c_str());
}
