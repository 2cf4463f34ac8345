/*
 * Runs an external program in its own process group, feeding optional stdin from memory and
 * collecting stdout and stderr up to a byte cap, with an optional timeout. run builds the argv and
 * environment arrays before fork, so the child path only makes async-signal-safe calls. A
 * close-on-exec report pipe tells the parent whether exec failed. The parent then polls the output
 * pipes, the stdin pipe and a pidfd in one loop until the child is reaped or the deadline passes;
 * after a timeout the group is terminated, then killed. find_program resolves a name against PATH.
 */
#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

extern char** environ;

namespace bw::proc {

namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor and closes it on destruction or reset. -1 means none, so reset can be called
// repeatedly, and the code tests fd >= 0 to see whether a stream is still open.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

void make_pipe(Fd& r, Fd& w) {
    int p[2];
    // O_CLOEXEC keeps every pipe end out of the executed program except those duplicated onto 0-2,
    // and makes the report pipe close itself on a successful exec.
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    r.fd = p[0];
    w.fd = p[1];
}

void set_nonblock(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Inherited variables whose name appears in env_remove or env_add are dropped, then each env_add
// pair is appended, so an added value replaces the inherited one instead of duplicating it. An
// inherited entry without '=' is matched by its whole text.
std::vector<std::string> build_env(const RunOptions& o) {
    std::vector<std::string> env;
    auto overridden = [&](std::string_view entry) {
        auto eq = entry.find('=');
        std::string_view name = entry.substr(0, eq);
        for (const auto& r : o.env_remove)
            if (r == name) return true;
        for (const auto& [k, v] : o.env_add)
            if (k == name) return true;
        return false;
    };
    if (!o.clear_env) {
        for (char** e = environ; e && *e; ++e)
            if (!overridden(*e)) env.emplace_back(*e);
    }
    for (const auto& [k, v] : o.env_add) env.push_back(k + "=" + v);
    return env;
}

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void child_exec(char* const* argv, char* const* envp, const char* cwd, int in_fd, int out_fd,
                             int err_fd, int report_fd) {
    ::setpgid(0, 0);
    // Undo signal dispositions the parent may have set (ignored SIGPIPE
    // would otherwise be inherited through exec).
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) ::sigaction(s, &sa, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Failures before exec send the raw errno through report_fd; the parent builds the message
    // from it, since exit code 127 alone says nothing more.
    if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) {
        int e = errno;
        (void)!::write(report_fd, &e, sizeof e);
        ::_exit(127);
    }
    if (cwd && ::chdir(cwd) != 0) {
        int e = errno;
        (void)!::write(report_fd, &e, sizeof e);
        ::_exit(127);
    }
    // Closes everything above 2 except report_fd. report_fd is close-on-exec, so a successful exec
    // closes it and the parent's read sees EOF.
    close_inherited(report_fd);
    ::execvpe(argv[0], argv, envp);
    int e = errno;
    (void)!::write(report_fd, &e, sizeof e);
    ::_exit(127);
}

// Keeps at most cap bytes in dst and drops the excess silently, so the caller keeps reading the
// pipe and the child does not stall on a full one.
void append_capped(std::string& dst, const char* data, std::size_t n, std::size_t cap) {
    if (dst.size() >= cap) return;
    dst.append(data, std::min(n, cap - dst.size()));
}

}  // namespace

// Closes every descriptor from 3 up except keep, calling close_range on the ranges below and above
// it. For keep=5 that is 3..4, then 6 to the maximum; for keep=3 only the upper range; a keep
// below 3 closes everything from 3.
void close_inherited(int keep) noexcept {
    constexpr unsigned first = 3;
    long rc;
    if (keep >= static_cast<int>(first)) {
        rc = static_cast<unsigned>(keep) > first
                 ? ::syscall(SYS_close_range, first, static_cast<unsigned>(keep) - 1, 0)
                 : 0;
        if (rc == 0) rc = ::syscall(SYS_close_range, static_cast<unsigned>(keep) + 1, ~0U, 0);
    } else {
        rc = ::syscall(SYS_close_range, first, ~0U, 0);
    }
    if (rc == 0) return;
    // Kernels before 5.9 (or a filter refusing the call): one by one, up
    // to the descriptor limit.
    struct rlimit lim {};
    // The one-by-one bound is the soft RLIMIT_NOFILE capped at 1<<20, or 65536 when the limit
    // cannot be read or is infinite.
    long top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                   ? static_cast<long>(std::min<rlim_t>(lim.rlim_cur, 1 << 20))
                   : 65536;
    for (long fd = first; fd < top; ++fd)
        if (fd != keep) ::close(static_cast<int>(fd));
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& o) {
    RunResult res;
    // An empty argv is reported like an unrunnable command, 127 with a message, without forking.
    if (argv.empty()) {
        res.exit_code = 127;
        res.err = "empty command";
        return res;
    }
    // cenv points into env_strings, and cargv into argv, so both must stay alive until exec.
    std::vector<std::string> env_strings = build_env(o);
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (auto& e : env_strings) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    Fd in_r, in_w, out_r, out_w, err_r, err_w, rep_r, rep_w;
    if (o.stdin_data) {
        make_pipe(in_r, in_w);
    } else {
        // Without stdin_data the child reads /dev/null and gets EOF instead of sharing this
        // process's stdin.
        in_r.fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    make_pipe(out_r, out_w);
    if (!o.merge_stderr) make_pipe(err_r, err_w);
    make_pipe(rep_r, rep_w);

    pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) {
        child_exec(cargv.data(), cenv.data(), o.cwd ? o.cwd->c_str() : nullptr, in_r.fd, out_w.fd,
                   o.merge_stderr ? out_w.fd : err_w.fd, rep_w.fd);
    }
    // Also set from the parent, so a kill right after fork reaches the group.
    ::setpgid(pid, pid);
    // The parent's copies of the child's pipe ends must be closed, or the output pipes never
    // report EOF and the report read below blocks forever.
    in_r.reset();
    out_w.reset();
    err_w.reset();
    rep_w.reset();

    int exec_errno = 0;
    {
        ssize_t n;
        // Blocks until the child either writes an errno or execs, which closes the write end so
        // read returns 0. Anything but a full int counts as success.
        do n = ::read(rep_r.fd, &exec_errno, sizeof exec_errno);
        while (n < 0 && errno == EINTR);
        if (n != static_cast<ssize_t>(sizeof exec_errno)) exec_errno = 0;
    }
    rep_r.reset();

    // If pidfd_open fails it returns -1, and the loop then calls waitpid at least every 50 ms
    // instead of waiting on the pidfd.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    Fd pidfd_holder(pidfd);

    set_nonblock(out_r.fd);
    if (err_r.fd >= 0) set_nonblock(err_r.fd);
    // A child that exits without reading its input must not take this
    // process down with SIGPIPE: block it in this thread while writing and
    // swallow a pending one afterwards.
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    bool pipe_masked = false;
    if (in_w.fd >= 0) pipe_masked = ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set) == 0;
    std::size_t in_off = 0;
    if (in_w.fd >= 0) {
        set_nonblock(in_w.fd);
        // Empty input closes the pipe at once, so the child sees EOF immediately.
        if (o.stdin_data->empty()) in_w.reset();
    }

    // A zero or negative timeout means no limit.
    const bool limited = o.timeout.count() > 0;
    const auto deadline = Clock::now() + o.timeout;
    bool exited = false;
    int status = 0;
    char buf[65536];

    // Reads until the pipe would block. EOF or an error closes the descriptor, which leaves it out
    // of later poll sets and final drains.
    auto drain = [&](Fd& fd, std::string& dst) {
        for (;;) {
            ssize_t n = ::read(fd.fd, buf, sizeof buf);
            if (n > 0) {
                append_capped(dst, buf, static_cast<std::size_t>(n), o.max_output);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return;
            fd.reset();  // EOF or error
            return;
        }
    };

    // The loop ends once the child is reaped, even if a descendant still holds the output pipes
    // open.
    while (!exited && !res.timed_out) {
        std::vector<pollfd> pfds;
        int i_out = -1, i_err = -1, i_in = -1, i_pid = -1;
        if (out_r.fd >= 0) { i_out = (int)pfds.size(); pfds.push_back({out_r.fd, POLLIN, 0}); }
        if (err_r.fd >= 0) { i_err = (int)pfds.size(); pfds.push_back({err_r.fd, POLLIN, 0}); }
        if (in_w.fd >= 0) { i_in = (int)pfds.size(); pfds.push_back({in_w.fd, POLLOUT, 0}); }
        if (pidfd >= 0) { i_pid = (int)pfds.size(); pfds.push_back({pidfd, POLLIN, 0}); }
        int wait_ms = -1;
        if (limited) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                res.timed_out = true;
                break;
            }
            // Each poll waits at most 60 s or the time left, so the deadline is rechecked at least
            // that often.
            wait_ms = static_cast<int>(std::min<long long>(left, 1000 * 60));
        }
        if (pidfd < 0) wait_ms = wait_ms < 0 ? 50 : std::min(wait_ms, 50);  // no pidfd: poll waitpid
        int r = ::poll(pfds.data(), pfds.size(), wait_ms);
        if (r < 0 && errno != EINTR) break;
        if (r > 0) {
            if (i_out >= 0 && pfds[i_out].revents) drain(out_r, res.out);
            if (i_err >= 0 && pfds[i_err].revents) drain(err_r, res.err);
            if (i_in >= 0 && pfds[i_in].revents) {
                // POLLERR or POLLHUP on the write end means the reader is gone, and the rest of
                // stdin_data is abandoned.
                if (pfds[i_in].revents & (POLLERR | POLLHUP)) {
                    in_w.reset();
                } else {
                    // Writes are non-blocking and may be partial. in_off tracks progress, and the
                    // pipe is closed once all input is written, which gives the child EOF.
                    ssize_t n = ::write(in_w.fd, o.stdin_data->data() + in_off, o.stdin_data->size() - in_off);
                    if (n > 0) in_off += static_cast<std::size_t>(n);
                    else if (n < 0 && errno != EAGAIN && errno != EINTR) in_w.reset();
                    if (in_off >= o.stdin_data->size()) in_w.reset();
                }
            }
        }
        // waitpid runs only when the pidfd is readable or, without a pidfd, on every pass.
        if (pidfd < 0 || (i_pid >= 0 && r > 0 && pfds[i_pid].revents)) {
            pid_t w = ::waitpid(pid, &status, WNOHANG);
            if (w == pid) exited = true;
        }
    }

    if (res.timed_out) {
        ::kill(-pid, SIGTERM);
        ::kill(pid, SIGTERM);
        // After SIGTERM to the group and the leader, the leader gets kill_grace to exit, checked
        // every 20 ms.
        auto grace_end = Clock::now() + o.kill_grace;
        while (Clock::now() < grace_end) {
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                exited = true;
                break;
            }
            ::usleep(20000);
        }
        // The group may still hold descendants even after the leader ended.
        ::kill(-pid, SIGKILL);
        if (!exited) {
            ::kill(pid, SIGKILL);
            // A blocking wait after SIGKILL reaps the leader so no zombie remains; it is retried
            // on EINTR.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
            exited = true;
        }
    }
    // What was written before the end is still in the pipes; descendants
    // that keep them open must not hold us here, so read only what is there.
    if (out_r.fd >= 0) drain(out_r, res.out);
    if (err_r.fd >= 0) drain(err_r, res.err);

    in_w.reset();
    if (pipe_masked) {
        sigset_t pending;
        sigpending(&pending);
        // A SIGPIPE left pending by the stdin writes is consumed before the mask is restored. If
        // the caller already had SIGPIPE blocked, a pending one may be theirs and is left in
        // place.
        if (sigismember(&pending, SIGPIPE) && !sigismember(&old_set, SIGPIPE)) {
            struct timespec zero {0, 0};
            while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {}
        }
        ::pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    }

    // An exec failure replaces any collected stderr with 127 and a message such as "prog: No such
    // file or directory".
    if (exec_errno != 0) {
        res.exit_code = 127;
        res.err = argv[0] + ": " + std::strerror(exec_errno);
        return res;
    }
    // A normal exit sets exit_code; death by a signal sets term_signal instead.
    if (WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) res.term_signal = WTERMSIG(status);
    return res;
}

// A name containing '/' is checked as given. Otherwise each PATH entry is tried in order, and the
// first regular file that is executable wins; without PATH a fixed list is searched.
std::optional<std::string> find_program(const std::string& name) {
    if (name.empty()) return std::nullopt;
    auto usable = [](const std::string& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
    };
    if (name.find('/') != std::string::npos) return usable(name) ? std::optional<std::string>(name) : std::nullopt;
    const char* path = ::getenv("PATH");
    std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    // The <= bound gives a trailing ':' one last empty entry, which means the current directory:
    // PATH "/bin:" tries /bin, then ".".
    while (start <= p.size()) {
        std::size_t end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        std::string dir = p.substr(start, end - start);
        if (dir.empty()) dir = ".";
        std::string cand = dir + "/" + name;
        if (usable(cand)) return cand;
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace bw::proc
