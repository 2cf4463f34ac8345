// Launch plans and the launch rule, with the real bwrap and R of the host.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "sessions/sandbox.hpp"

namespace fs = std::filesystem;
using namespace bw;
using namespace bw::sandbox;

namespace {

// Creates a unique parent with mkdtemp and a named child inside it, so the name may contain
// spaces. The destructor removes the whole parent. It passes an error_code so that failed cleanup
// never throws from a destructor.
struct TempDir {
    fs::path path;
    explicit TempDir(const std::string& name = "sbx") {
        char tmpl[] = "/tmp/bw-unit-XXXXXX";
        path = fs::path(mkdtemp(tmpl)) / name;
        fs::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path.parent_path(), ec);
    }
};

// Same pattern as before: restore the settings snapshot on scope exit, and make every apply
// relative to that snapshot.
struct SettingsScope {
    Settings saved = settings();
    SettingsScope() = default;
    ~SettingsScope() { set_settings_for_test(saved); }
    void apply(const std::function<void(Settings&)>& edit) {
        Settings s = saved;
        edit(s);
        set_settings_for_test(s);
    }
};

// Sets a variable, or unsets it when given nullopt, for the scope. The previous value is captured
// first so the destructor can restore it exactly, including its absence.
struct EnvScope {
    std::string name;
    std::optional<std::string> old;
    EnvScope(std::string n, std::optional<std::string> value) : name(std::move(n)) {
        if (const char* v = std::getenv(name.c_str())) old = v;
        if (value) setenv(name.c_str(), value->c_str(), 1);
        else unsetenv(name.c_str());
    }
    ~EnvScope() {
        if (old) setenv(name.c_str(), old->c_str(), 1);
        else unsetenv(name.c_str());
    }
};

// Returns up to n elements starting at from, clamped to the end. For example, slice(v, k,
// v.size()) is the tail from k; from must not exceed v.size().
std::vector<std::string> slice(const std::vector<std::string>& v, size_t from, size_t n) {
    return {v.begin() + from, v.begin() + std::min(v.size(), from + n)};
}

// Linear search from `from`; -1 means not found.
long index_of(const std::vector<std::string>& v, const std::string& x, size_t from = 0) {
    for (size_t i = from; i < v.size(); ++i)
        if (v[i] == x) return static_cast<long>(i);
    return -1;
}

// Reads from fd until `needle` shows up or the deadline passes.
std::string read_until(int fd, const std::string& needle, std::chrono::milliseconds limit, std::string* acc) {
    // When acc is given, output keeps accumulating in the caller's string. The search only starts
    // at the size it had on entry, so a needle received by an earlier call does not end this one.
    // Only the newly read part is returned.
    auto end = std::chrono::steady_clock::now() + limit;
    std::string local;
    std::string& out = acc ? *acc : local;
    size_t start = out.size();
    while (std::chrono::steady_clock::now() < end) {
        if (out.find(needle, start) != std::string::npos) break;
        pollfd p{fd, POLLIN, 0};
        // The 50 ms poll timeout lets the loop recheck the deadline even when no data arrives.
        if (poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        // A read of zero or an error, as on a pty whose child has exited, ends the wait early.
        if (n <= 0) break;
        out.append(buf, n);
    }
    return out.substr(start);
}

void reap(int pid) {
    // A negative pid signals the whole process group, and the child leads its own session (see the
    // sid check below). Its descendants die too, and waitpid then reaps the child so no zombie
    // remains.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    int st;
    waitpid(pid, &st, 0);
}

}  // namespace

// Each row sets the container mode and user mode, and says whether bwrap is hidden from PATH.
// Requesting bwrap without finding it, as in the hidden row, is expected to give an unsandboxed
// plan. The aliases bubblewrap and auto are expected to sandbox on a host where bwrap is found.
TEST(LaunchPlan, RPlansPerMode) {
    SettingsScope ss;
    TempDir home("home dir");  // no effect on the plan's structure
    TempDir data("data");
    // The server's LD_LIBRARY_PATH is unset, so the plan has no library paths and should set the
    // variable to empty.
    EnvScope ld("LD_LIBRARY_PATH", std::nullopt);
    const std::string h = home.path.string();
    const std::string helper = (data.path / "helper").string();
    // The plan only uses the helper's path as the sudo target; the file is never run here.
    std::ofstream(helper) << "#!/bin/sh\n";

    struct Case {
        const char* name;
        std::string container;
        bool real_user;
        bool hide_bwrap;
        bool expect_sandbox;
    };
    const std::vector<Case> cases = {
        {"process mode", "process", false, false, false},
        {"bwrap", "bwrap", false, false, true},
        {"bubblewrap alias", "bubblewrap", false, false, true},
        {"auto", "auto", false, false, true},
        {"bwrap missing on PATH", "bwrap", false, true, false},
        {"real user, no sandbox", "process", true, false, false},
        {"real user, sandbox", "bwrap", true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ss.apply([&](Settings& s) {
            s.r_session_container = c.container;
            s.real_user_sessions = c.real_user;
            s.desktop_mode = false;
            s.provision_helper = helper;
            s.data_dir = data.path.string();
        });
        std::optional<EnvScope> path;
        // The optional EnvScope lives inside the loop body, so PATH is restored at the end of each
        // iteration.
        if (c.hide_bwrap) path.emplace("PATH", "/nonexistent");
        LaunchOptions o;
        o.memory_limit_mb = 512;
        // The expected sudo arguments below show a negative process limit passed on as "0".
        o.max_processes = -3;
        o.cpu_limit_percent = 50;
        auto plan = build_r_command(h + "/bin/R", h, "/srv/rlibs", h + "/.ovelt/Rprofile", "ana", o);

        EXPECT_EQ(plan.runs_as_real_user, c.real_user);
        EXPECT_EQ(plan.sandboxed, c.expect_sandbox);
        EXPECT_EQ(*env_get(plan.env, "HOME"), h);
        EXPECT_EQ(*env_get(plan.env, "R_LIBS_USER"), h + "/R/library");
        // The temp directory lands under the data dir because the home path contains a space.
        const std::string tmp = (data.path / "tmp" / "r" / "ana").string();  // the home has a space
        EXPECT_EQ(*env_get(plan.env, "TMPDIR"), tmp);
        EXPECT_EQ(*env_get(plan.env, "TMP"), tmp);
        EXPECT_EQ(*env_get(plan.env, "LD_LIBRARY_PATH"), "");  // overrides the server's value
        EXPECT_EQ(*env_get(plan.env, "LC_ALL"), "C.UTF-8");

        std::vector<std::string> argv = plan.argv;
        if (c.real_user) {
            // With a real user, argv starts with a sudo prefix carrying user, memory, process and
            // CPU limits. An env command with the plan's variables follows. The test takes the
            // element after "LD_LIBRARY_PATH=" to be where the inner command starts.
            ASSERT_GE(argv.size(), 10u);
            EXPECT_EQ(slice(argv, 0, 9), (std::vector<std::string>{"sudo", "-n", helper, "run-session", "ana", "512",
                                                                    "0", "50", "--"}));
            EXPECT_EQ(argv[9], "env");
            EXPECT_EQ(argv[10], "HOME=" + h);  // additions in their order
            long inner = index_of(argv, "LD_LIBRARY_PATH=") + 1;
            ASSERT_GT(inner, 0);
            argv = slice(argv, inner, argv.size());
        }
        if (!c.expect_sandbox) {
            // Unsandboxed R is started directly with only the interactive flags.
            EXPECT_EQ(argv, (std::vector<std::string>{h + "/bin/R", "--quiet", "--no-save", "--no-restore"}));
            continue;
        }
        EXPECT_EQ(fs::path(argv[0]).filename(), "bwrap");
        // Elements 1 to 10 are the fixed isolation flags, in this exact order.
        EXPECT_EQ(slice(argv, 1, 10),
                  (std::vector<std::string>{"--die-with-parent", "--unshare-all", "--share-net", "--new-session",
                                            "--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp"}));
        long bind = index_of(argv, "--bind");
        ASSERT_GT(bind, 0);
        // The home is bound read-write to a fixed in-sandbox path and the shared library
        // read-only. The sandbox then changes into the home.
        EXPECT_EQ(slice(argv, bind, 8), (std::vector<std::string>{"--bind", h, "/home/ovelt", "--ro-bind", "/srv/rlibs",
                                                                   "/opt/ovelt/r-libs", "--chdir", "/home/ovelt"}));
        // index_of finds the first --ro-bind, so this also requires the /usr bind to come before
        // the shared-library bind.
        EXPECT_EQ(slice(argv, index_of(argv, "--ro-bind"), 3), (std::vector<std::string>{"--ro-bind", "/usr", "/usr"}));
        EXPECT_EQ(index_of(argv, "/opt/R"), -1);  // absent on this host: no bind
        // Variable names in argv are followed by their values. Inside the sandbox, TMPDIR is
        // rewritten to a path under the mapped home instead of the host path.
        EXPECT_EQ(argv[index_of(argv, "TMPDIR") + 1], "/home/ovelt/.ovelt/tmp");
        EXPECT_EQ(argv[index_of(argv, "R_LIBS_USER") + 1], "/home/ovelt/R/library");
        EXPECT_EQ(index_of(argv, "LD_LIBRARY_PATH"), -1);  // no library paths: no pair
        // The interpreter (below the workspace) is started from its sandbox path
        // in a session of its own that owns the terminal.
        EXPECT_EQ(slice(argv, argv.size() - 6, 6),
                  (std::vector<std::string>{"/usr/bin/setsid", "-c", "/home/ovelt/bin/R", "--quiet", "--no-save",
                                            "--no-restore"}));
    }
}

// Batch plans are expected to filter the inherited LD_LIBRARY_PATH. Empty and blank entries go, as
// do entries with an _internal component or an _MEI prefix, so the list below reduces to "/a:/b".
TEST(LaunchPlan, RBatchRuntimeVariablesAndLibraryPaths) {
    SettingsScope ss;
    TempDir home;
    const std::string h = home.path.string();
    ss.apply([](Settings& s) {
        s.r_session_container = "bwrap";
        s.real_user_sessions = false;
    });
    EnvScope ld("LD_LIBRARY_PATH", "/a: :/x/_internal:/y/_MEIabc:/b:/opt/brantle-workbench-backend/_internal/z");
    LaunchOptions o;
    o.batch_file = h + "/.ovelt/jobs/run.R";
    // An entry with an empty name is dropped. TERM from extra_env overrides the plan's own value.
    o.extra_env = EnvList{{"CUDA_VISIBLE_DEVICES", "1"}, {"", "dropped"}, {"TERM", "dumb"}};
    auto plan = build_r_command("/usr/bin/R", h, "/srv/rlibs", h + "/.ovelt/Rprofile", "ana", o);
    EXPECT_EQ(*env_get(plan.env, "LD_LIBRARY_PATH"), "/a:/b");
    EXPECT_EQ(*env_get(plan.env, "TERM"), "dumb");  // a runtime variable wins
    EXPECT_EQ(*env_get(plan.env, "CUDA_VISIBLE_DEVICES"), "1");
    EXPECT_FALSE(env_get(plan.env, ""));
    const auto& a = plan.argv;
    EXPECT_EQ(a[index_of(a, "LD_LIBRARY_PATH") + 1], "/a:/b");
    EXPECT_EQ(a[index_of(a, "CUDA_VISIBLE_DEVICES") + 1], "1");
    // Batch mode uses non-interactive flags, and the script path is rewritten from the host home
    // to its in-sandbox path.
    EXPECT_EQ(slice(a, a.size() - 7, 7),
              (std::vector<std::string>{"/usr/bin/R", "--slave", "--no-save", "--no-restore", "--encoding=UTF-8", "-f",
                                        "/home/ovelt/.ovelt/jobs/run.R"}));
}

// The test expects an empty Python setting to follow the R setting, "auto" to sandbox even when R
// runs as a plain process, and "none" to disable the sandbox even when R uses bwrap.
TEST(LaunchPlan, PythonContainerFallbackAndBinds) {
    SettingsScope ss;
    TempDir home;
    const std::string h = home.path.string();
    struct Case {
        std::string r, py;
        bool sandbox;
    };
    for (const auto& c : std::vector<Case>{{"process", "", false}, {"process", "auto", true}, {"bwrap", "", true},
                                           {"bwrap", "none", false}}) {
        SCOPED_TRACE(c.r + "/" + c.py);
        ss.apply([&](Settings& s) {
            s.r_session_container = c.r;
            s.python_session_container = c.py;
            s.real_user_sessions = false;
        });
        EnvScope pp("PYTHONPATH", "/own/path");
        auto plan = build_python_command("/opt/envs/e1/bin/python", h, "/var/lib/pylibs/site-packages",
                                         h + "/.ovelt/pythonstartup.py", "ana");
        EXPECT_EQ(plan.sandboxed, c.sandbox);
        // The library directory is put before the inherited PYTHONPATH; inside the sandbox argv,
        // only the library directory is passed.
        EXPECT_EQ(*env_get(plan.env, "PYTHONPATH"), "/var/lib/pylibs/site-packages:/own/path");
        EXPECT_EQ(*env_get(plan.env, "LANG"), "C.UTF-8");
        EXPECT_FALSE(env_get(plan.env, "TMPDIR"));
        const auto& a = plan.argv;
        EXPECT_EQ(slice(a, a.size() - 3, 3), (std::vector<std::string>{"/opt/envs/e1/bin/python", "-i", "-q"}));
        if (!c.sandbox) continue;
        EXPECT_EQ(a[index_of(a, "PYTHONPATH") + 1], "/var/lib/pylibs/site-packages");
        EXPECT_EQ(index_of(a, "LD_LIBRARY_PATH"), -1);
        // /opt is bound as a whole, so the environment directory below it gets no bind of its own.
        // The missing site-packages directory only appears as the PYTHONPATH value, never as a
        // bind source.
        EXPECT_NE(index_of(a, "/opt"), -1);
        EXPECT_EQ(index_of(a, "/opt/envs/e1"), -1);  // below /opt: not repeated
        EXPECT_EQ(index_of(a, "/var/lib/pylibs/site-packages"), index_of(a, "PYTHONPATH") + 1);  // missing: no bind
    }
}

// Sessions that run as the server's account must not see its files in the
// trees bound into the sandbox.
TEST(LaunchPlan, ServerFilesHiddenInsideBoundTrees) {
    // The data dir and env file sit inside the tree that holds the interpreter, so binding that
    // tree would expose them. The test expects a tmpfs over the data dir and /dev/null bound over
    // the env file, since /dev/null comes just before its path.
    SettingsScope ss;
    TempDir home, tree;
    const fs::path py = tree.path / "py";
    fs::create_directories(py / "bin");
    fs::create_directories(py / "data");
    std::ofstream(py / "server.conf") << "OVELT_DATABASE_URL=postgresql://u:secret@db/x\n";
    ss.apply([&](Settings& s) {
        s.r_session_container = "bwrap";
        s.python_session_container = "bwrap";
        s.real_user_sessions = false;
        s.data_dir = (py / "data").string();
        s.env_file = (py / "server.conf").string();
        s.python_runtime_root = "/nonexistent-runtimes";
    });
    auto plan = build_python_command((py / "bin" / "python").string(), home.path.string(), "/nonexistent-libs",
                                     home.path.string() + "/.ovelt/pythonstartup.py", "ana");
    const auto& a = plan.argv;
    ASSERT_TRUE(plan.sandboxed);
    ASSERT_NE(index_of(a, py.string()), -1);  // the runtime's tree is bound...
    EXPECT_EQ(a[index_of(a, (py / "data").string()) - 1], "--tmpfs");  // ...without the server's data
    int conf = index_of(a, (py / "server.conf").string());
    ASSERT_NE(conf, -1);
    EXPECT_EQ(a[conf - 1], "/dev/null");

    // A folder that holds what the interpreter needs stays visible.
    ss.apply([&](Settings& s) { s.python_runtime_root = (py / "data" / "runtimes").string(); });
    // With the runtime root inside the data dir, the data dir must not be masked, or the
    // interpreter's files would vanish.
    plan = build_python_command((py / "bin" / "python").string(), home.path.string(), "/nonexistent-libs",
                                home.path.string() + "/.ovelt/pythonstartup.py", "ana");
    EXPECT_EQ(index_of(plan.argv, (py / "data").string()), -1);
}

TEST(LaunchPlan, GpuDevicesAndHelpers) {
    TempDir dev;
    // Only some of these names count as GPU devices.
    for (const char* n : {"nvidia1", "nvidiactl", "nvidia0", "nvidia-uvm-x", "null"})
        std::ofstream(dev.path / n) << "";
    auto d = dev.path.string();
    std::vector<std::string> expected = {"--dev-bind", d + "/nvidiactl", d + "/nvidiactl", "--dev-bind", d + "/nvidia0",
                                         d + "/nvidia0", "--dev-bind", d + "/nvidia1", d + "/nvidia1"};
    // The expected list shows which names are bound and in what order: nvidiactl first, then
    // nvidia0 and nvidia1. nvidia-uvm-x and null are left out, and with GPUs off nothing is bound.
    EXPECT_EQ(_gpu_device_bind_args(true, d), expected);
    EXPECT_TRUE(_gpu_device_bind_args(false, d).empty());
    EXPECT_EQ(_ro_bind_args("/usr"), (std::vector<std::string>{"--ro-bind", "/usr", "/usr"}));
    // Read-only binds are only emitted for paths that exist.
    EXPECT_TRUE(_ro_bind_args("/no/such/dir").empty());
    // Creation flags are expected to be zero on this platform.
    EXPECT_EQ(windows_creation_flags(), 0);

    struct Name {
        std::string in, out;
    };
    // Directory parts and the last extension are removed. Runs of other characters become one
    // underscore, trimmed at the ends, and non-ASCII letters are dropped ("ñandú €.py" gives
    // "and"). An empty result falls back to "script", and long names are cut to 80 characters.
    for (const auto& n : std::vector<Name>{{"../My Report (v2).R", "My_Report_v2"},
                                           {"", "script"},
                                           {"john.doe", "john"},
                                           {".bashrc", "bashrc"},
                                           {"a.tar.gz", "a.tar"},
                                           {"..", "script"},
                                           {"dir/sub/", "sub"},
                                           {"ñandú €.py", "and"},
                                           {std::string(200, 'x'), std::string(80, 'x')}})
        EXPECT_EQ(safe_output_name(n.in), n.out) << n.in;
    // The second argument replaces the default fallback name.
    EXPECT_EQ(safe_output_name("", "desktop"), "desktop");
}

TEST(LaunchPlan, TemporaryDirectoryAvoidsSpaces) {
    SettingsScope ss;
    TempDir home("My Home");
    TempDir data("data");
    ss.apply([&](Settings& s) { s.data_dir = data.path.string(); });
    // A home with a space sends the temp dir under the data dir, named by the sanitized user ("Ana
    // María" becomes "Ana_Mar_a"). It is created with owner-only permissions.
    std::string dir = r_session_tmp_dir(home.path.string(), "Ana María");
    EXPECT_EQ(dir, (data.path / "tmp" / "r" / "Ana_Mar_a").string());
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    TempDir plain;
    // A home without spaces keeps the temp dir in the hidden folder under the home.
    EXPECT_EQ(r_session_tmp_dir(plain.path.string(), "ana"), (plain.path / ".ovelt" / "tmp").string());
}

// The launch rule: working directory, limits, new session, descriptors.
TEST(Launch, RuleAppliedInTheChild) {
    SettingsScope ss;
    ss.apply([](Settings& s) {
        s.desktop_mode = false;
        s.real_user_sessions = false;
    });
    TempDir ws;
    // The stray descriptor lacks close-on-exec, so the child only avoids inheriting it if launch
    // closes extra descriptors itself.
    int stray = open("/dev/null", O_RDONLY);  // not close-on-exec: must still be closed
    LaunchPlan plan;
    // The script reports cwd, limits, session id, pid, an env value, tty status and open
    // descriptors, then prints "done" as the marker read_until waits for.
    plan.argv = {"bash", "-c",
                 "echo cwd=$(pwd) as=$(ulimit -v) np=$(ulimit -u) sid=$(ps -o sid= -p $$ | tr -d ' ') pid=$$ "
                 "v=$MYVAR tty=$(tty); echo fds=$(ls /proc/self/fd | tr '\\n' ,); echo done"};
    plan.env = {{"MYVAR", "x y"}};
    for (bool pty : {true, false}) {
        SCOPED_TRACE(pty ? "pty" : "pipes");
        // The memory limit is in MB and ulimit -v reports KB, so 300 becomes 307200.
        auto child = launch(plan, ws.path.string(), 300, 64, pty);
        int fd = pty ? child.master_fd : child.stdout_fd;
        std::string out;
        read_until(fd, "done", std::chrono::seconds(10), &out);
        int st;
        waitpid(child.pid, &st, 0);
        EXPECT_NE(out.find("cwd=" + ws.path.string()), std::string::npos) << out;
        EXPECT_NE(out.find("as=" + std::to_string(300 * 1024)), std::string::npos) << out;
        EXPECT_NE(out.find("np=64"), std::string::npos) << out;
        // A session id equal to the pid shows that the child became a session leader.
        EXPECT_NE(out.find("sid=" + std::to_string(child.pid) + " pid=" + std::to_string(child.pid)),
                  std::string::npos)
            << out;
        // "fds=0,1,2,3," is 12 characters, so the character at fds+12 must end the line; any
        // further descriptor, such as stray, would fail. On a pty the line ends in \r because the
        // terminal turns \n into \r\n.
        size_t fds = out.find("fds=0,1,2,3,");  // 3: the directory ls reads
        ASSERT_NE(fds, std::string::npos) << out;
        EXPECT_TRUE(out[fds + 12] == '\r' || out[fds + 12] == '\n') << out;
        EXPECT_NE(out.find("v=x y"), std::string::npos) << out;
        // tty prints "not a tty" only with pipes.
        EXPECT_EQ(out.find("not a tty") == std::string::npos, pty) << out;
        // Descriptors the mode does not use are negative and are skipped.
        for (int f : {child.master_fd, child.stdin_fd, child.stdout_fd})
            if (f >= 0) close(f);
    }
    close(stray);

    plan.argv = {"/no/such/program"};
    // An exec failure in the child is reported to the caller as std::system_error.
    EXPECT_THROW(launch(plan, ws.path.string(), 0, 0), std::system_error);
    ss.apply([](Settings& s) { s.desktop_mode = true; });
    // Desktop mode turns the preexec limits off.
    EXPECT_FALSE(limit_preexec(100, 10).limits);
}

// Ctrl-C interrupts a long loop and leaves R at its prompt, with and without
// the sandbox; writing it to the pty as a keystroke is all the browser does.
TEST(Launch, CtrlCInterruptsRInEveryMode) {
    if (!find_program("R")) GTEST_SKIP() << "R is not installed";
    SettingsScope ss;
    TempDir ws;
    fs::create_directories(ws.path / ".ovelt");
    // The profile prints "ready", so the test knows startup has finished before it waits for the
    // prompt.
    std::ofstream(ws.path / ".ovelt" / "Rprofile") << "cat('ready\\n')\n";
    for (const std::string mode : {"process", "bwrap"}) {
        SCOPED_TRACE(mode);
        ss.apply([&](Settings& s) {
            s.r_session_container = mode;
            s.real_user_sessions = false;
            s.desktop_mode = false;
        });
        const std::string h = ws.path.string();
        auto plan = build_r_command(*find_program("R"), h, "/usr", h + "/.ovelt/Rprofile", "ana");
        auto child = launch(plan, h, 0, 0);
        std::string out;
        read_until(child.master_fd, "ready", std::chrono::seconds(20), &out);
        read_until(child.master_fd, "> ", std::chrono::seconds(5), &out);
        ASSERT_NE(out.find("ready"), std::string::npos) << out;
        const std::string loop = "for (i in 1:1e9) x <- i\n";
        ASSERT_EQ(write(child.master_fd, loop.data(), loop.size()), static_cast<ssize_t>(loop.size()));
        // The pause lets the loop start running before the interrupt arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // Byte 0x03 is Ctrl-C. The terminal turns it into SIGINT for the foreground process group,
        // so in bwrap mode R must own the terminal through setsid -c.
        ASSERT_EQ(write(child.master_fd, "\x03", 1), 1);
        read_until(child.master_fd, "> ", std::chrono::seconds(5), &out);
        const std::string probe = "cat('after', 6*7, '\\n')\n";
        ASSERT_EQ(write(child.master_fd, probe.data(), probe.size()), static_cast<ssize_t>(probe.size()));
        // The echoed input contains "after" but not "after 42"; that only appears once R evaluates
        // 6*7, and tail holds only output read in this call.
        std::string tail = read_until(child.master_fd, "after 42", std::chrono::seconds(5), &out);
        EXPECT_NE(tail.find("after 42"), std::string::npos) << out;
        int st;
        // WNOHANG returns 0 while the child still runs, proving the interrupt did not end the
        // session.
        EXPECT_EQ(waitpid(child.pid, &st, WNOHANG), 0) << "the session ended";
        reap(child.pid);
        close(child.master_fd);
    }
}
