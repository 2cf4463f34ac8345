// Launch plans for R and Python interpreters: the bubblewrap sandbox that
// shows the workspace as /home/ovelt, the real-user wrapping through the
// provisioning helper's run-session, and the resource limits applied in the
// child when the helper does not apply them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bw::sandbox {

inline constexpr const char* SANDBOX_HOME = "/home/ovelt";
inline constexpr const char* SANDBOX_R_LIBS = "/opt/ovelt/r-libs";
inline constexpr const char* SANDBOX_R_PROFILE = "/home/ovelt/.ovelt/Rprofile";
inline constexpr const char* SANDBOX_R_TMP = "/home/ovelt/.ovelt/tmp";
inline constexpr const char* SANDBOX_PY_STARTUP = "/home/ovelt/.ovelt/pythonstartup.py";

// Ordered NAME=value pairs (order matters for the `env` prefix).
using EnvList = std::vector<std::pair<std::string, std::string>>;

// Sets name to value, replacing an existing entry in place or appending.
void env_set(EnvList& env, const std::string& name, const std::string& value);
std::optional<std::string> env_get(const EnvList& env, std::string_view name);

struct LaunchPlan {
    std::vector<std::string> argv;  // argv[0] is the program
    EnvList env;                    // additions over the server's environment (host view)
    bool runs_as_real_user = false;
    // True when argv starts bwrap. The sandboxed interpreter takes the
    // terminal itself (setsid -c inside a new session), so the launcher must
    // not make the pty the controlling terminal of bwrap: a Ctrl-C would
    // then kill the sandbox instead of interrupting the interpreter.
    bool sandboxed = false;
};

struct LaunchOptions {
    int64_t memory_limit_mb = 0;
    int64_t max_processes = 0;
    int64_t cpu_limit_percent = 0;
    std::optional<std::string> batch_file;
    std::optional<EnvList> extra_env;  // runtime variables (GPU routing, batch only)
    bool gpu_devices = false;
};

LaunchPlan build_r_command(const std::string& binary, const std::string& home, const std::string& shared_lib,
                           const std::string& profile, const std::string& username,
                           const LaunchOptions& opts = {});
LaunchPlan build_python_command(const std::string& binary, const std::string& home,
                                const std::string& shared_lib, const std::string& startup,
                                const std::string& username, const LaunchOptions& opts = {});
// The batch interpreter arguments of R (no sandbox, no wrapping).
std::vector<std::string> r_batch_command(const std::string& binary, const std::string& batch_file);

// Child-side preparation between fork and exec. Everything is decided
// before the fork; apply() makes only async-signal-safe system calls.
struct ChildPrep {
    bool new_session = true;
    bool limits = false;  // false in desktop mode
    uint64_t address_space_bytes = 0;  // 0: unchanged
    uint64_t max_processes = 0;        // 0: unchanged
    // Returns 0, or the errno of the failing step.
    int apply() const noexcept;
};
ChildPrep limit_preexec(int64_t memory_limit_mb, int64_t max_processes);

bool can_run_as_real_user();
std::vector<std::string> _with_real_user(const std::vector<std::string>& command, const std::string& username,
                                         int64_t memory_limit_mb, int64_t max_processes,
                                         int64_t cpu_limit_percent, const std::optional<EnvList>& env = std::nullopt);
int64_t windows_creation_flags();
std::vector<std::string> inherited_library_paths();
std::vector<std::string> legacy_library_paths();
std::vector<std::string> _ro_bind_args(const std::string& path);
std::vector<std::string> _gpu_device_bind_args(bool enabled, const std::string& dev_dir = "/dev");
std::string r_session_tmp_dir(const std::string& home, const std::string& username);
std::string safe_output_name(std::string_view value, std::string_view fallback = "script");

// Where a program lives on PATH (nullopt when absent).
std::optional<std::string> find_program(std::string_view name);

// ---- the launch rule ----------------------------------------------------
// A started child. With a pty, `master_fd` is the pty master (the slave is
// closed in the server); with pipes, `stdin_fd` and `stdout_fd` are ours
// (standard error merged into standard output).
struct Child {
    int pid = -1;
    int master_fd = -1;
    int stdin_fd = -1;
    int stdout_fd = -1;
};

// Starts plan.argv with the server environment overlaid by plan.env, in
// "/" when the plan runs as the real user else in `workspace_root`, with
// limit_preexec(...) unless it runs as the real user, and every descriptor
// but the standard three closed. use_pty selects a pseudo-terminal (falling
// back to pipes when none can be opened) or pipes. Throws
// std::system_error when the program cannot be started (exec failures
// included: they are reported back through a close-on-exec pipe).
Child launch(const LaunchPlan& plan, const std::string& workspace_root, int64_t memory_limit_mb,
             int64_t max_processes, bool use_pty = true);

}  // namespace bw::sandbox
