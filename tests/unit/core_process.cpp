// Child processes: capture, environment, working directory, standard input,
// start failures and time limits that take the whole process group down.
#include <gtest/gtest.h>
#include <unistd.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/process.hpp"

using namespace bw::proc;

TEST(Process, CapturesOutputStatusEnvironmentAndDirectory) {
    RunOptions o;
    o.env_add = {{"BW_PROC_TEST", "a b;c"}};
    o.cwd = "/usr";
    auto r = run({"sh", "-c", "printf '%s|' \"$BW_PROC_TEST\" \"$1\"; pwd; echo err >&2; exit 7", "sh", "$HOME"}, o);
    EXPECT_EQ(r.exit_code, 7);
    EXPECT_EQ(r.out, "a b;c|$HOME|/usr\n");  // arguments are never shell-expanded
    EXPECT_EQ(r.err, "err\n");
    EXPECT_FALSE(r.timed_out);

    o = {};
    o.env_remove = {"PATH"};
    o.env_add = {{"PATH", "/usr/bin:/bin"}};
    o.merge_stderr = true;
    r = run({"sh", "-c", "echo one; echo two >&2"}, o);
    EXPECT_EQ(r.out, "one\ntwo\n");

    r = run({"/nonexistent/program"});
    EXPECT_EQ(r.exit_code, 127);
    EXPECT_NE(r.err.find("No such file"), std::string::npos);
    r = run({"sh", "-c", "kill -TERM $$"});
    EXPECT_EQ(r.term_signal, SIGTERM);
    EXPECT_FALSE(r.ok());
}

TEST(Process, StandardInput) {
    RunOptions o;
    o.stdin_data = std::string(3 << 20, 'q');  // larger than a pipe buffer
    auto r = run({"cat"}, o);
    EXPECT_EQ(r.out.size(), 3u << 20);
    // A child that never reads does not bring this process down (SIGPIPE).
    r = run({"true"}, o);
    EXPECT_EQ(r.exit_code, 0);
    r = run({"cat"});  // without data: /dev/null
    EXPECT_EQ(r.out, "");
}

TEST(Process, TimeLimitKillsTheGroup) {
    char tmpl[] = "/tmp/bw-proc-XXXXXX";
    std::filesystem::path dir = ::mkdtemp(tmpl);
    std::string pidfile = (dir / "pid").string();
    RunOptions o;
    o.timeout = std::chrono::milliseconds(500);
    o.kill_grace = std::chrono::milliseconds(200);
    // The grandchild ignores SIGTERM and keeps the output pipe open.
    auto r = run({"sh", "-c", "sh -c 'trap \"\" TERM; echo $$ > " + pidfile + "; sleep 30' & wait"}, o);
    EXPECT_TRUE(r.timed_out);
    std::string pid;
    std::ifstream(pidfile) >> pid;
    ASSERT_FALSE(pid.empty());
    // SIGKILL is delivered asynchronously: give the kernel a moment to finish it.
    std::string stat;
    bool alive = true;
    for (int i = 0; i < 100 && alive; ++i) {
        stat.clear();
        std::getline(std::ifstream("/proc/" + pid + "/stat"), stat);
        alive = ::kill(std::stoi(pid), 0) == 0 && stat.find(") Z") == std::string::npos;
        if (alive) ::usleep(20000);
    }
    EXPECT_FALSE(alive) << stat;
    std::filesystem::remove_all(dir);
}

TEST(Process, FindProgram) {
    EXPECT_TRUE(find_program("sh").has_value());
    EXPECT_FALSE(find_program("bw-no-such-program-xyz").has_value());
    EXPECT_FALSE(find_program("").has_value());
}

// The server's sockets are not close-on-exec: a child must still see only
// its three standard descriptors.
TEST(Process, ChildrenInheritNoOtherDescriptor) {
    int sock = ::socket(AF_INET, SOCK_STREAM, 0);  // deliberately without SOCK_CLOEXEC
    int file = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(sock, 3);
    ASSERT_GE(file, 3);
    auto r = run({"sh", "-c", "ls /proc/$$/fd"});
    ::close(sock);
    ::close(file);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "0\n1\n2\n");
}
