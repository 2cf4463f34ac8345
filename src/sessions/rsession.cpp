/*
 * Runs one interactive R process per (user, workspace, R version) key and bridges it to WebSocket
 * terminals at /ws/r. open_r_socket authenticates the user and resolves the runtime and workspace.
 * get_or_create_r_session then finds or creates the ManagedRSession in a process-wide registry,
 * and attach starts R in a sandbox with a generated profile, replays the recent output tail and
 * adds the socket. A detached reader thread per process decodes output as UTF-8 and broadcasts it,
 * while input is written non-blocking and any overflow is queued for a drain thread. When the last
 * client leaves, an idle timer stops and removes the session, and each state change is mirrored
 * asynchronously into r_sessions.
 */
#include "sessions/rsession.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "auth/login_sessions.hpp"
#include "auth/security.hpp"
#include "core/app_logging.hpp"
#include "core/config.hpp"
#include "db/db.hpp"
#include "provision/provision.hpp"
#include "runtimes/r_runtimes.hpp"
#include "sessions/sandbox.hpp"
#include "sessions/utf8_stream.hpp"
#include "workspace/workspaces.hpp"

namespace fs = std::filesystem;

namespace bw::sessions {

// ---- profile --------------------------------------------------------------

namespace {

// Builds an R double-quoted string literal. Quotes, backslashes, \n, \r and \t get their escapes,
// and other bytes below 0x20 become three-digit octal, so byte 1 becomes \001. All other bytes,
// including UTF-8 sequences, pass through unchanged.
std::string r_string(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned char>(c));
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

}  // namespace

std::string r_profile_content() {
    const auto& s = settings();
    const std::string panel = s.desktop_mode ? "Configuracion" : "administracion";
    const std::string product = s.desktop_mode ? "Brantle Desktop" : "Brantle Workbench";
    std::string p;
    // Setting values go through r_string, so quotes or backslashes in them cannot end the R
    // literal early.
    p += "options(repos = c(CRAN = " + r_string(s.r_repo) + "))\n";
    // The library key is built from R.version: major "4" and minor "3.2" give "4.3", the same
    // directory r_shared_lib names for "4.3.2". Only devices opened through the device option are
    // recorded, so plots drawn on a device the user opens explicitly are not exported. After each
    // top-level call, the task callback saves visible htmlwidget values as pages and replays the
    // current plot into a PDF. Each success prints a marker line with the workspace-relative path
    // on a line of its own.
    p += R"R(if (isTRUE(capabilities("cairo"))) {
  options(bitmapType = "cairo")
} else if (.Platform$OS.type == "unix") {
  message("Aviso Brantle: esta instalacion de R no tiene soporte cairo. Las funciones png(), jpeg() o tiff() pueden fallar en servidores sin X11.")
}
.ovelt_minor <- paste(R.version$major, strsplit(R.version$minor, ".", fixed = TRUE)[[1]][1], sep = ".")
.ovelt_shared <- file.path(Sys.getenv("OVELT_SHARED_LIB"), .ovelt_minor)
if (dir.exists(.ovelt_shared)) .libPaths(c(.ovelt_shared, .libPaths()))
.ovelt_interactive_dir <- file.path("outputs", "interactive", format(Sys.time(), "%Y%m%d-%H%M%S"))
.ovelt_plot_output_name <- file.path(.ovelt_interactive_dir, "Rplots.pdf")
.ovelt_plot_output <- file.path(getwd(), .ovelt_plot_output_name)
.ovelt_plot_device <- file.path(getwd(), ".ovelt", "plot-device.pdf")
.ovelt_auto_devices <- integer(0)
.ovelt_widget_counter <- 0
.ovelt_device <- function(...) {
  dir.create(dirname(.ovelt_plot_device), recursive = TRUE, showWarnings = FALSE)
  grDevices::pdf(file = .ovelt_plot_device, onefile = TRUE, ...)
  .ovelt_auto_devices <<- unique(c(.ovelt_auto_devices, grDevices::dev.cur()))
  # Without the display list recordPlot() returns an empty plot.
  try(grDevices::dev.control(displaylist = "enable"), silent = TRUE)
  invisible(NULL)
}
options(device = .ovelt_device)
.ovelt_export_plot <- function() {
  current <- grDevices::dev.cur()
  if (current == 1L || !(current %in% .ovelt_auto_devices)) return(invisible(FALSE))
  recorded <- tryCatch(grDevices::recordPlot(), error = function(e) NULL)
  if (is.null(recorded)) return(invisible(FALSE))
  exported <- FALSE
  opened <- NULL
  tryCatch({
    dir.create(dirname(.ovelt_plot_output), recursive = TRUE, showWarnings = FALSE)
    grDevices::pdf(file = .ovelt_plot_output, onefile = TRUE)
    opened <- grDevices::dev.cur()
    grDevices::replayPlot(recorded)
    exported <- TRUE
  }, error = function(e) message(conditionMessage(e)))
  if (!is.null(opened) && opened %in% grDevices::dev.list()) grDevices::dev.off(opened)
  if (current %in% grDevices::dev.list()) grDevices::dev.set(current)
  if (exported && file.exists(.ovelt_plot_output) && isTRUE(file.info(.ovelt_plot_output)$size > 0)) {
    cat("\n[[BRANTLE_PLOT:", .ovelt_plot_output_name, "]]\n", sep = "")
  }
  invisible(exported)
}
.ovelt_export_htmlwidget <- function(value) {
  if (!inherits(value, "htmlwidget")) return(invisible(FALSE))
  if (!suppressWarnings(suppressMessages(requireNamespace("htmlwidgets", quietly = TRUE)))) return(invisible(FALSE))
  .ovelt_widget_counter <<- .ovelt_widget_counter + 1
  dir.create(.ovelt_interactive_dir, recursive = TRUE, showWarnings = FALSE)
  page <- file.path(.ovelt_interactive_dir, sprintf("brantle-interactive-%s-%03d.html", format(Sys.time(), "%Y%m%d-%H%M%S"), .ovelt_widget_counter))
  saved <- tryCatch({
    htmlwidgets::saveWidget(value, file = file.path(getwd(), page), selfcontained = FALSE)
    TRUE
  }, error = function(e) {
    message("Brantle: could not export the interactive preview: ", conditionMessage(e))
    FALSE
  })
  if (saved && file.exists(page)) cat("\n[[BRANTLE_PLOT:", page, "]]\n", sep = "")
  invisible(saved)
}
invisible(tryCatch(addTaskCallback(function(expr, value, ok, visible) {
  try({
    if (isTRUE(ok) && isTRUE(visible)) .ovelt_export_htmlwidget(value)
    .ovelt_export_plot()
  }, silent = TRUE)
  TRUE
}, name = "brantle_plot_export"), error = function(e) NULL))
)R";
    // On a server there is no desktop to open a page on: without this, every
    // printed widget starts xdg-open in the sandbox, whose failure messages
    // reach the console later, after the prompt. The page is already shown
    // through its marker.
    if (!s.desktop_mode) p += "options(browser = function(url, ...) invisible(NULL))\n";
    // Shadows install.packages in the global environment, so calls to it by that name stop with a
    // message naming the panel. The panel wording depends on desktop_mode.
    p += "install.packages <- function(...) stop(" +
         r_string("La instalacion de librerias se gestiona desde el panel de " + panel + ".") +
         ", call. = FALSE)\n";
    // Printed by the profile itself, so it is the first output a client sees once R has loaded the
    // profile.
    p += "cat(" + r_string(product + " R session ready.\n") + ")\n";
    return p;
}

// Provisioning writes the profile text into the session home. If it returns an empty path, the
// conventional location under home is returned instead.
std::string write_r_profile(const std::string& home, const std::string& username) {
    std::string path = provision::prepare_session_home(username, home, r_profile_content());
    return path.empty() ? (fs::path(home) / ".ovelt" / "Rprofile").string() : path;
}

// ---- processes --------------------------------------------------------------

struct RProcess {
    // Also used by signal_group as a process-group id. When killpg fails, only this process is
    // signalled.
    int pid = -1;
    // True when launch returned a pty master; then in_fd and out_fd are the same descriptor and
    // must be closed only once.
    bool pty = true;
    // Set once the child has been reaped, or once waitpid reports no such child, so later waits
    // are skipped.
    std::atomic<bool> exited{false};
    std::atomic<bool> closed{false};  // the reader has ended and closed the master

    // Input side: guarded by in_mu (the reader closes the master under it).
    std::mutex in_mu;
    int in_fd = -1;  // pty master or stdin pipe
    // Bytes the process has not yet accepted, written in order by drain_input and capped at
    // MAX_PENDING_INPUT.
    std::string pending_input;
    // True while a drain thread is flushing pending_input; it keeps write from starting a second
    // one.
    bool draining = false;

    int out_fd = -1;   // pty master (same fd as in_fd) or stdout pipe; the reader owns it
    int wake_fd = -1;  // eventfd: tells the reader to finish
    std::mutex reap_mu;  // one stop at a time per process

    // Closes only the eventfd. in_fd and out_fd are closed by the reader, or by start's failure
    // path.
    ~RProcess() {
        if (wake_fd >= 0) ::close(wake_fd);
    }
};

namespace {

// Input the process has not taken yet is bounded: a paste larger than this
// while R is busy is cut rather than held without limit.
constexpr size_t MAX_PENDING_INPUT = 1 << 20;

// Returns the cached exited flag without calling waitpid again. ECHILD also counts as exited
// because no child is left to wait for.
bool reap_nohang(RProcess& p) {
    if (p.exited) return true;
    int st;
    pid_t r = waitpid(p.pid, &st, WNOHANG);
    if (r == p.pid || (r < 0 && errno == ECHILD)) p.exited = true;
    return p.exited;
}

// Signals the whole group led by pid, so processes R started are reached too. If killpg fails, it
// falls back to the single process.
void signal_group(int pid, int sig) {
    if (killpg(pid, sig) != 0) kill(pid, sig);
}

// Writes as much as the non-blocking fd accepts while holding in_mu, then waits up to 100 ms
// outside the lock, so write() and the reader's close are not blocked during the wait. It stops
// and clears the queue when the queue is empty, the fd has been closed, or a write fails with
// anything other than EAGAIN or EINTR.
void drain_input(std::shared_ptr<RProcess> p) {
    for (;;) {
        int fd;
        {
            std::lock_guard<std::mutex> lk(p->in_mu);
            if (p->pending_input.empty() || p->in_fd < 0) {
                p->pending_input.clear();
                p->draining = false;
                return;
            }
            fd = p->in_fd;
            ssize_t n = ::write(fd, p->pending_input.data(), p->pending_input.size());
            if (n > 0) {
                p->pending_input.erase(0, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                p->pending_input.clear();
                p->draining = false;
                return;
            }
        }
        pollfd pf{fd, POLLOUT, 0};
        poll(&pf, 1, 100);  // the fd may be closed meanwhile: the loop re-checks under the lock
    }
}

}  // namespace

// Holds only a weak_ptr, so a running process does not keep its session alive. Once the eventfd
// fires, it polls just the output fd with a zero timeout: it reads what is already buffered and
// ends at the first empty poll. The decoder keeps a UTF-8 sequence split across reads until it is
// complete, and flush sends any remainder.
void reader_main(std::shared_ptr<RProcess> p, std::weak_ptr<ManagedRSession> weak) {
    Utf8StreamDecoder decoder;
    char buf[READ_CHUNK];
    bool woken = false;
    for (;;) {
        pollfd fds[2] = {{p->out_fd, POLLIN, 0}, {p->wake_fd, POLLIN, 0}};
        int r = poll(fds, woken ? 1 : 2, woken ? 0 : -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (!woken && (fds[1].revents & POLLIN)) woken = true;  // drain what is there, then end
        if (r == 0) break;
        // No readable event: keep waiting, unless woken, in which case nothing is left to read.
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            if (woken) break;
            continue;
        }
        ssize_t n = ::read(p->out_fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;  // end of file, or EIO once the pty's child is gone
        std::string text = decoder.decode(std::string_view(buf, static_cast<size_t>(n)));
        if (text.empty()) continue;
        if (auto s = weak.lock()) s->_broadcast_output(text);
    }
    // in_fd is closed and cleared under in_mu because write and drain_input check it under the
    // same lock, so neither writes to a closed or reused descriptor. A separate in_fd exists only
    // with pipes; with a pty it is out_fd, which is closed once below.
    std::string rest = decoder.flush();
    {
        std::lock_guard<std::mutex> lk(p->in_mu);
        if (p->in_fd >= 0 && p->in_fd != p->out_fd) ::close(p->in_fd);
        p->in_fd = -1;
    }
    ::close(p->out_fd);
    // Set only after both fds are closed; alive() reports false from here on.
    p->closed = true;
    if (auto s = weak.lock()) {
        if (!rest.empty()) s->_broadcast_output(rest);
        // process_ended reaps the child and clears proc_ if this process is still the current one.
        s->process_ended(p);
    } else {
        // The session is gone: still end and reap the process.
        if (!reap_nohang(*p)) {
            signal_group(p->pid, SIGKILL);
            int st;
            waitpid(p->pid, &st, 0);
        }
    }
}

// ---- registry -------------------------------------------------------------

namespace {

std::mutex& session_registry_lock() {
    static std::mutex m;
    return m;
}
// Allocated once and never destroyed, so the map stays valid for any code that still reaches it
// during static destruction.
std::map<std::string, std::shared_ptr<ManagedRSession>>& session_registry() {
    static auto* r = new std::map<std::string, std::shared_ptr<ManagedRSession>>();
    return *r;
}

// Reported in the mirror row: the configured r_session_container when provisioning finds a
// bubblewrap binary, otherwise "process".
std::string container_mode() {
    const auto& s = settings();
    return provision::bubblewrap_path() ? s.r_session_container : std::string("process");
}

}  // namespace

// User 7, workspace "home" and version 3 give "u7:whome:r3", so two tabs opening the same
// workspace with the same R share one process.
std::string r_session_key(int64_t user_id, std::string_view workspace_id, int64_t version_id) {
    return "u" + std::to_string(user_id) + ":w" + std::string(workspace_id) + ":r" + std::to_string(version_id);
}

// Lookup and creation happen under the registry lock, so concurrent sockets with the same key get
// the same object. The constructor only copies Params and starts nothing.
std::shared_ptr<ManagedRSession> get_or_create_r_session(const ManagedRSession::Params& p) {
    std::lock_guard<std::mutex> lk(session_registry_lock());
    auto& reg = session_registry();
    auto it = reg.find(p.session_id);
    if (it != reg.end()) return it->second;
    auto s = std::make_shared<ManagedRSession>(p);
    reg.emplace(p.session_id, s);
    return s;
}

std::shared_ptr<ManagedRSession> find_r_session(const std::string& key) {
    std::lock_guard<std::mutex> lk(session_registry_lock());
    auto it = session_registry().find(key);
    return it == session_registry().end() ? nullptr : it->second;
}

// Copies the pointers under the lock, so callers can iterate and call into sessions without
// holding the registry lock.
std::vector<std::shared_ptr<ManagedRSession>> r_sessions_snapshot() {
    std::lock_guard<std::mutex> lk(session_registry_lock());
    std::vector<std::shared_ptr<ManagedRSession>> out;
    for (auto& [k, v] : session_registry()) out.push_back(v);
    return out;
}

// With expected set, the entry is erased only if it is that object, so an old session that is
// stopping cannot remove a newer one registered under the same key.
void remove_r_session(const std::string& key, const ManagedRSession* expected) {
    std::shared_ptr<ManagedRSession> dropped;  // destroyed outside the lock
    std::lock_guard<std::mutex> lk(session_registry_lock());
    auto it = session_registry().find(key);
    if (it != session_registry().end() && (!expected || it->second.get() == expected)) {
        dropped = it->second;
        session_registry().erase(it);
    }
}

// ---- session --------------------------------------------------------------

ManagedRSession::ManagedRSession(Params p)
    : session_id(std::move(p.session_id)),
      user_id(p.user_id),
      username(std::move(p.username)),
      workspace_id(std::move(p.workspace_id)),
      version_id(p.version_id),
      r_version(std::move(p.r_version)),
      binary(std::move(p.binary)),
      home(std::move(p.home)),
      memory_limit_mb(p.memory_limit_mb),
      max_processes(p.max_processes),
      cpu_limit_percent(p.cpu_limit_percent) {}

ManagedRSession::~ManagedRSession() = default;

// WNOWAIT leaves the child unreaped for the reader and stop_process; si_pid stays 0 while it runs.
// A waitid error, for instance for an already reaped child, reports not alive.
bool ManagedRSession::alive() {
    std::shared_ptr<RProcess> p;
    {
        std::lock_guard<std::mutex> lk(mu_);
        p = proc_;
    }
    if (!p || p->exited || p->closed) return false;
    siginfo_t info{};
    info.si_pid = 0;
    // Look without reaping: the reader's end of stream reaps.
    if (waitid(P_PID, static_cast<id_t>(p->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == 0;
}

// Does nothing while a process is alive. Otherwise it checks that the binary exists, creates the
// shared library root, writes the profile, builds the sandboxed command with this session's limits
// and launches it. proc_ is set before the reader starts, so the reader's process_ended can
// recognise its own process.
void ManagedRSession::start() {
    if (alive()) return;
    std::error_code ec;
    if (!fs::exists(binary, ec)) throw std::runtime_error("R no esta instalado en: " + binary);
    const auto& s = settings();
    fs::create_directories(s.shared_lib_root);
    const std::string profile = write_r_profile(home, username);
    sandbox::LaunchOptions o;
    o.memory_limit_mb = memory_limit_mb;
    o.max_processes = max_processes;
    o.cpu_limit_percent = cpu_limit_percent;
    auto plan = sandbox::build_r_command(binary, home, s.shared_lib_root, profile, username, o);
    auto child = sandbox::launch(plan, home, memory_limit_mb, max_processes, true);

    auto p = std::make_shared<RProcess>();
    p->pid = child.pid;
    p->pty = child.master_fd >= 0;
    if (p->pty) {
        p->in_fd = p->out_fd = child.master_fd;
    } else {
        p->in_fd = child.stdin_fd;
        p->out_fd = child.stdout_fd;
    }
    // With a pty this also makes reads on the shared master non-blocking, and the reader retries
    // on EAGAIN.
    fcntl(p->in_fd, F_SETFL, fcntl(p->in_fd, F_GETFL) | O_NONBLOCK);
    p->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    {
        std::lock_guard<std::mutex> lk(mu_);
        proc_ = p;
    }
    try {
        // weak_from_this requires the session to be owned by a shared_ptr, which
        // get_or_create_r_session guarantees through make_shared.
        std::thread(reader_main, p, weak_from_this()).detach();
    } catch (...) {
        // Without a reader nobody would ever see or end this process.
        {
            std::lock_guard<std::mutex> lk(mu_);
            proc_.reset();
        }
        signal_group(p->pid, SIGKILL);
        int st;
        waitpid(p->pid, &st, 0);
        std::lock_guard<std::mutex> lk(p->in_mu);
        if (p->in_fd != p->out_fd) ::close(p->in_fd);
        ::close(p->out_fd);
        p->in_fd = -1;
        p->closed = true;
        throw;
    }
    log::info(log::ev("r_session_started")
                  .kv("session_id", session_id)
                  .kv("pid", static_cast<int64_t>(p->pid))
                  .kv("sandboxed", plan.sandboxed)
                  .kv("real_user", plan.runs_as_real_user)
                  .kv("pty", p->pty));
    // Passes the pid explicitly, so the first mirror row records it without reading proc_ again.
    _mark_db("running", p->pid);
}

// Holding lock across start serialises concurrent attaches with idle_cleanup, so a cleanup either
// finishes first or sees this client in the set. Returns false once the session has been removed,
// so the caller fetches a fresh one. If start throws, the socket is never added.
bool ManagedRSession::attach(const std::shared_ptr<WsConnection>& ws) {
    {
        std::lock_guard<std::mutex> guard(lock);
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (removed_) return false;
            if (cleanup_task_) {
                cleanup_task_->cancel();
                cleanup_task_.reset();
            }
        }
        start();
        {
            // Replay and registration happen together: the newcomer gets the
            // tail up to now, then every later chunk, with no gap or repeat.
            std::lock_guard<std::mutex> lk(mu_);
            if (!output_tail_.empty()) ws->send_text(std::string(utf8_tail(output_tail_, REPLAY_CHARS)));
            clients_.insert(ws);
        }
    }
    _mark_seen();
    return true;
}

void ManagedRSession::detach(const std::shared_ptr<WsConnection>& ws) {
    bool empty;
    {
        std::lock_guard<std::mutex> lk(mu_);
        // The connection may already be gone from the set (a broadcast to it
        // failed once it was closing): the idle timer is due all the same.
        clients_.erase(ws);
        empty = clients_.empty();
    }
    // Refreshes last_seen even when other clients remain; the idle timer is armed only when none
    // are left.
    _mark_seen();
    if (empty) schedule_idle_cleanup();
}

// A negative setting is clamped to 0, so the stop is scheduled at once. The timer captures a
// weak_ptr and posts the cleanup to the blocking pool, since stop_process can wait more than two
// seconds. For example, a ttl of 600 stops R ten minutes after the last detach unless an attach
// cancels the timer.
void ManagedRSession::schedule_idle_cleanup() {
    const auto ttl = std::chrono::seconds(std::max<int64_t>(0, settings().r_session_idle_ttl_seconds));
    std::weak_ptr<ManagedRSession> weak = weak_from_this();
    auto timer = loop::after(std::chrono::duration_cast<std::chrono::milliseconds>(ttl), [weak] {
        if (auto s = weak.lock()) loop::post_blocking([s] { s->idle_cleanup(); });
    });
    std::lock_guard<std::mutex> lk(mu_);
    // Only the newest timer counts: an older one would stop R before the
    // idle time since the last client left has passed.
    if (cleanup_task_) cleanup_task_->cancel();
    cleanup_task_ = timer;
}

// Re-checks under both locks because a client may have attached after the timer fired. stop(true)
// marks the session removed and takes it out of the registry.
void ManagedRSession::idle_cleanup() {
    std::lock_guard<std::mutex> guard(lock);
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (!clients_.empty() || removed_) return;
    }
    log::info(log::ev("r_session_idle_stop").kv("session_id", session_id));
    stop(true);
}

// Writes directly only when nothing is queued, so new input never overtakes queued bytes, and a
// partial write queues the rest. Example: with the 1 MiB cap (1,048,576) and 1,048,000 bytes
// queued, a 1,000-byte paste keeps 576 bytes and logs 424 as dropped.
void ManagedRSession::write(std::string_view text) {
    std::shared_ptr<RProcess> p;
    {
        std::lock_guard<std::mutex> lk(mu_);
        p = proc_;
    }
    if (!p) return;  // no process: the input is dropped
    {
        std::lock_guard<std::mutex> lk(p->in_mu);
        if (p->in_fd < 0) return;
        if (p->pending_input.empty()) {
            while (!text.empty()) {
                ssize_t n = ::write(p->in_fd, text.data(), text.size());
                if (n > 0) {
                    text.remove_prefix(static_cast<size_t>(n));
                } else if (n < 0 && errno == EINTR) {
                    continue;
                } else {
                    // EAGAIN, a zero-byte write or an error leaves the rest for the queue; a hard
                    // error is seen and cleared by the drain thread.
                    break;
                }
            }
        }
        if (!text.empty()) {
            // The terminal is full (R busy): the rest goes in order from a worker.
            size_t room = MAX_PENDING_INPUT > p->pending_input.size() ? MAX_PENDING_INPUT - p->pending_input.size() : 0;
            if (text.size() > room)
                log::warning(log::ev("r_session_input_dropped").kv("session_id", session_id)
                                 .kv("bytes", static_cast<int64_t>(text.size() - room)));
            p->pending_input.append(text.substr(0, room));
            if (!p->draining && !p->pending_input.empty()) {
                p->draining = true;
                // Its own thread: R may not read for hours, and a worker
                // waiting on it would be missing from the shared pool.
                std::thread([p] { drain_input(p); }).detach();
            }
        }
    }
    _mark_seen();
}

// The tail update and the sends happen under mu_, so attach's replay-then-insert cuts the stream
// at a single point. A client whose send fails is dropped from the set.
void ManagedRSession::_broadcast_output(std::string_view chunk) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        output_tail_.append(chunk);
        tail_chars_ += utf8_length(chunk);
        // Trimmed with some slack so that a stream of small chunks does not
        // copy the whole tail each time.
        if (tail_chars_ > OUTPUT_TAIL_CHARS + READ_CHUNK) {
            output_tail_ = std::string(utf8_tail(output_tail_, OUTPUT_TAIL_CHARS));
            tail_chars_ = OUTPUT_TAIL_CHARS;
        }
        for (auto it = clients_.begin(); it != clients_.end();) {
            if ((*it)->send_text(std::string(chunk)))
                ++it;
            else
                it = clients_.erase(it);
        }
    }
    _mark_seen();
}

// Called on the reader thread after end of stream; the database row is marked ended only if p is
// still the current process.
void ManagedRSession::process_ended(const std::shared_ptr<RProcess>& p) {
    bool current;
    {
        std::lock_guard<std::mutex> lk(mu_);
        current = proc_ == p;
    }
    // A newer process may already run (started after this one ended).
    if (current) _mark_db("ended");
    stop_process(p);
}

// Sends SIGTERM to the group and polls every 20 ms for up to 2 s, then sends SIGKILL and waits,
// blocking. reap_mu keeps stop and the reader's process_ended from both signalling and waiting on
// the same child. proc_ is cleared only if it still points at p.
void ManagedRSession::stop_process(const std::shared_ptr<RProcess>& p) {
    {
        std::lock_guard<std::mutex> rl(p->reap_mu);
        if (!reap_nohang(*p)) {
            signal_group(p->pid, SIGTERM);
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (!reap_nohang(*p) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!reap_nohang(*p)) {
                log::warning(log::ev("r_session_kill").kv("session_id", session_id).kv("pid", static_cast<int64_t>(p->pid)));
                signal_group(p->pid, SIGKILL);
                int st;
                while (waitpid(p->pid, &st, 0) < 0 && errno == EINTR) {
                }
                p->exited = true;
            }
        }
    }
    // The reader closes the master once it has read what is left.
    uint64_t one = 1;
    // Any positive count makes the eventfd readable, so waking the reader more than once is
    // harmless.
    ssize_t w = ::write(p->wake_fd, &one, sizeof one);
    (void)w;
    std::lock_guard<std::mutex> lk(mu_);
    if (proc_ == p) proc_.reset();
}

// removed_ is set before the process stops, so attaches from now on return false and their callers
// retry with a new session. The row is marked ended even when there was no process.
void ManagedRSession::stop(bool remove) {
    std::shared_ptr<RProcess> p;
    {
        std::lock_guard<std::mutex> lk(mu_);
        p = proc_;
        if (remove) removed_ = true;
    }
    if (p) stop_process(p);
    _mark_db("ended");
    if (remove) remove_r_session(session_id, this);
}

size_t ManagedRSession::client_count() {
    std::lock_guard<std::mutex> lk(mu_);
    return clients_.size();
}

std::string ManagedRSession::output_tail() {
    std::lock_guard<std::mutex> lk(mu_);
    return std::string(utf8_tail(output_tail_, OUTPUT_TAIL_CHARS));
}

std::optional<int> ManagedRSession::pid() {
    std::lock_guard<std::mutex> lk(mu_);
    if (!proc_) return std::nullopt;
    return proc_->pid;
}

// ---- mirror ---------------------------------------------------------------

void ManagedRSession::_mark_seen() { _mark_db("running"); }

// Mirror writes are coalesced: only the latest pending state is kept, and one flush_mirror task at
// a time runs on the blocking pool. Three touches within the same second with the same status and
// pid produce one write. Without an explicit pid, the pid is taken from the current process unless
// it has exited.
void ManagedRSession::_mark_db(const std::string& status, std::optional<int64_t> pid_value) {
    MirrorState st;
    st.status = status;
    st.now = auth::now_ts();
    if (pid_value) {
        st.pid = pid_value;
    } else {
        std::lock_guard<std::mutex> lk(mu_);
        if (proc_ && !proc_->exited) st.pid = proc_->pid;
    }
    {
        std::lock_guard<std::mutex> lk(mirror_mu_);
        const auto& last = mirror_pending_ ? mirror_pending_ : mirror_last_;
        // The row holds whole seconds: a touch within the same second that
        // changes nothing else would write the same values again.
        if (last && last->status == st.status && last->pid == st.pid && last->now == st.now) return;
        mirror_pending_ = st;
        if (mirror_busy_) return;
        mirror_busy_ = true;
    }
    loop::post_blocking([self = shared_from_this()] { self->flush_mirror(); });
}

// Loops until nothing is pending. mirror_last_ is updated before the write, so a failed write is
// not retried unless the state changes. started_at keeps its first value because the conflict
// update does not touch it, and ended_at goes back to NULL when the status returns to running.
void ManagedRSession::flush_mirror() {
    const std::string mode = container_mode();
    for (;;) {
        MirrorState st;
        {
            std::lock_guard<std::mutex> lk(mirror_mu_);
            if (!mirror_pending_) {
                mirror_busy_ = false;
                return;
            }
            st = *mirror_pending_;
            mirror_pending_.reset();
            mirror_last_ = st;
        }
        try {
            db::with_db([&](db::DatabaseConnection& c) {
                c.execute(
                    "INSERT INTO r_sessions (id, user_id, username, workspace_id, workspace_path, version_id, "
                    "r_version, pid, status, container_mode, started_at, last_seen_at, ended_at) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                    "ON CONFLICT (id) DO UPDATE SET pid = excluded.pid, status = excluded.status, "
                    "last_seen_at = excluded.last_seen_at, ended_at = excluded.ended_at",
                    {session_id, user_id, username, workspace_id, home, version_id, r_version,
                     st.pid ? db::Param(*st.pid) : db::Param(nullptr), st.status, mode, st.now, st.now,
                     st.status == "ended" ? db::Param(st.now) : db::Param(nullptr)});
            });
        } catch (...) {
            // The mirror is for monitoring only; the session goes on.
            log::debug(log::ev("r_session_mirror_failed").kv("session_id", session_id));
        }
    }
}

// ---- /ws/r ----------------------------------------------------------------

namespace {

// A socket whose bridge has already ended (error text sent and closed).
struct ClosedBridge : WsSession {
    void on_text(std::string_view) override {}
    void on_close() override {}
};

// One per socket; it keeps copies of the workspace and user so the file sync can be scheduled
// after the socket closes.
class RBridge : public WsSession {
public:
    RBridge(std::shared_ptr<ManagedRSession> s, std::shared_ptr<WsConnection> ws, workspace::Workspace w,
            auth::User u)
        : session_(std::move(s)), ws_(std::move(ws)), workspace_(std::move(w)), user_(std::move(u)) {}

    // After finish, further text is ignored rather than sent to R.
    void on_text(std::string_view text) override {
        if (!done_) session_->write(text);
    }
    // Only text frames carry terminal input: anything else ends the bridge.
    void on_binary(std::string_view) override {
        ws_->close(1003, "");
        finish();
    }
    void on_close() override { finish(); }

private:
    // The exchange makes finish run once, even if a binary frame and a close both arrive. Detach
    // and the sync scheduling run on the blocking pool rather than in the socket callback.
    void finish() {
        if (done_.exchange(true)) return;
        auto s = session_;
        auto ws = ws_;
        auto w = workspace_;
        auto u = user_;
        loop::post_blocking([s, ws, w, u] {
            s->detach(ws);
            try {
                workspace::schedule_workspace_file_sync(w, u);
            } catch (...) {
                log::exception(log::Level::warning, log::ev("workspace_sync_schedule_failed"));
            }
        });
    }

    std::shared_ptr<ManagedRSession> session_;
    std::shared_ptr<WsConnection> ws_;
    workspace::Workspace workspace_;
    auth::User user_;
    std::atomic<bool> done_{false};
};

// Returns a bridge that ignores all events, so the caller still gets a session object for the
// closed socket.
std::shared_ptr<WsSession> send_error_and_close(const std::shared_ptr<WsConnection>& ws, const std::string& text) {
    ws->send_text("\r\n" + text + "\r\n");
    ws->close(1000, "");
    return std::make_shared<ClosedBridge>();
}

// Refusal codes: 4401 for no user, 1008 for a malformed version_id, 4404 for a runtime that is not
// usable, 4403 for an inaccessible workspace and 1011 when home setup fails. Later failures send a
// message and close normally instead.
std::shared_ptr<WsSession> open_r_socket(Request& req, std::shared_ptr<WsConnection> ws) {
    auto user = auth::user_from_websocket(req);
    if (!user) throw WsRefuse(4401);

    int64_t version_id = 0;
    if (auto raw = req.query_param("version_id")) {
        std::string t = trim(*raw);
        char* end = nullptr;
        errno = 0;
        // Leading and trailing spaces are trimmed first. "12abc" is rejected by the end-pointer
        // check and an out-of-range number by ERANGE.
        long long v = std::strtoll(t.c_str(), &end, 10);
        // Not a whole number: the connection ends without a message.
        if (t.empty() || *end != '\0' || errno == ERANGE) throw WsRefuse(1008);
        version_id = v;
    }
    runtimes::RRuntimeStatus runtime;
    try {
        runtime = runtimes::require_usable_r_version(version_id);
    } catch (const HttpError&) {
        throw WsRefuse(4404);
    }

    std::string workspace_id = req.query_param("workspace").value_or("");
    // An empty or blank workspace parameter selects "home".
    if (trim(workspace_id).empty()) workspace_id = "home";
    workspace::Workspace w;
    try {
        w = workspace::resolve_workspace(*user, workspace_id, false);
    } catch (const HttpError&) {
        throw WsRefuse(4403);
    }

    try {
        workspace::user_home(*user);
    } catch (...) {
        log::exception(log::Level::warning, log::ev("r_session_home_failed").q("username", user->username));
        workspace::schedule_workspace_file_sync(w, *user);
        throw WsRefuse(1011);
    }

    // From here on the socket is in use: the workspace sync follows its end.
    std::error_code ec;
    if (!fs::exists(runtime.binary_path, ec)) {
        workspace::schedule_workspace_file_sync(w, *user);
        return send_error_and_close(ws, "R no esta instalado en: " + runtime.binary_path);
    }

    ManagedRSession::Params p;
    p.session_id = r_session_key(user->id, w.id, runtime.id);
    p.user_id = user->id;
    p.username = user->username;
    p.workspace_id = w.id;
    p.version_id = runtime.id;
    p.r_version = runtime.version;
    p.binary = runtime.binary_path;
    p.home = w.root;
    // In desktop mode no per-user limits are applied here, and Params keeps its own defaults.
    if (!settings().desktop_mode) {
        auto limits = workspace::effective_user_resource_limits(*user);
        p.memory_limit_mb = limits.memory_mb;
        p.max_processes = limits.max_processes;
        p.cpu_limit_percent = limits.cpu_percent;
    }

    try {
        // attach returns false for a session removed between lookup and attach. Once stop has
        // erased the key, the next get_or_create_r_session builds a fresh session. The loop gives
        // up after twelve failed attempts (0 through 11).
        for (int attempt = 0;; ++attempt) {
            auto session = get_or_create_r_session(p);
            if (session->attach(ws)) return std::make_shared<RBridge>(session, ws, w, *user);
            if (attempt > 10) throw std::runtime_error("la sesion se esta cerrando");
        }
    } catch (const std::exception& e) {
        log::warning(log::ev("r_session_start_failed").kv("session_id", p.session_id).q("error", e.what()));
        workspace::schedule_workspace_file_sync(w, *user);
        return send_error_and_close(ws, std::string("No se pudo iniciar la sesion R: ") + e.what());
    }
}

}  // namespace

// The single WebSocket route; open_r_socket picks the runtime and workspace from the query
// parameters.
WsRouteTable r_session_ws_routes() { return {{"/ws/r", open_r_socket}}; }

}  // namespace bw::sessions
