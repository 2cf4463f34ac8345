// Running a child program without a shell: argument vector, time limit,
// captured output, environment additions and working directory.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bw::proc {

struct RunOptions {
    // Zero means no limit. Past it the child's process group gets SIGTERM,
    // then SIGKILL after `kill_grace`.
    std::chrono::milliseconds timeout{0};
    std::chrono::milliseconds kill_grace{2000};
    // Added to (or replacing in) the current environment.
    std::vector<std::pair<std::string, std::string>> env_add;
    std::vector<std::string> env_remove;
    // Replace the whole environment with env_add only.
    bool clear_env = false;
    std::optional<std::string> cwd;
    // Written to the child's standard input, which is then closed; without
    // it the child reads /dev/null.
    std::optional<std::string> stdin_data;
    // Each captured stream keeps at most this many bytes (the rest is read
    // and dropped, so the child never blocks on a full pipe).
    std::size_t max_output = 32u << 20;
    // Merge standard error into standard output (one ordered stream).
    bool merge_stderr = false;
};

struct RunResult {
    int exit_code = -1;    // exit status, or -1 when ended by a signal
    int term_signal = 0;   // signal that ended it, else 0
    bool timed_out = false;
    std::string out;
    std::string err;
    bool ok() const { return exit_code == 0 && !timed_out; }
};

// Runs argv[0] (looked up on PATH when it has no slash) in its own process
// group and waits for it. A program that cannot be started gives exit code
// 127 and the reason in `err`. Throws std::system_error only when no child
// could be created at all.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// In a child between fork and exec: closes every descriptor from 3 up except
// `keep` (-1: none). The server's sockets are not close-on-exec, and a child
// holding a client connection or the listening socket would keep them open.
// Async-signal-safe.
void close_inherited(int keep) noexcept;

// Path of a program on PATH (as execvp would find it), if any.
std::optional<std::string> find_program(const std::string& name);

}  // namespace bw::proc
