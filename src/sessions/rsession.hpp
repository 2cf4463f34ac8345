// Interactive R consoles: the profile every R start reads, the session
// objects (one R process per user, workspace and R version, shared by all of
// that user's sockets and surviving reconnects) and the /ws/r bridge.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.hpp"

namespace bw::sessions {

// ---- profile --------------------------------------------------------------
std::string r_profile_content();
// Writes .ovelt/Rprofile (and the session directories) into the workspace as
// the user; returns the profile's host path.
std::string write_r_profile(const std::string& home, const std::string& username);

// ---- session manager ------------------------------------------------------
inline constexpr size_t OUTPUT_TAIL_CHARS = 20000;
inline constexpr size_t REPLAY_CHARS = 6000;
inline constexpr size_t READ_CHUNK = 4096;

std::string r_session_key(int64_t user_id, std::string_view workspace_id, int64_t version_id);

struct RProcess;  // a started R (or its wrapper) with its pty or pipes

class ManagedRSession : public std::enable_shared_from_this<ManagedRSession> {
public:
    struct Params {
        std::string session_id;
        int64_t user_id = 0;
        std::string username;
        std::string workspace_id;
        int64_t version_id = 0;
        std::string r_version;
        std::string binary;
        std::string home;
        int64_t memory_limit_mb = 0, max_processes = 0, cpu_limit_percent = 0;
    };
    explicit ManagedRSession(Params p);
    ~ManagedRSession();

    const std::string session_id;
    const int64_t user_id;
    const std::string username;
    const std::string workspace_id;
    const int64_t version_id;
    const std::string r_version;
    const std::string binary;
    const std::string home;
    const int64_t memory_limit_mb, max_processes, cpu_limit_percent;

    // Serialises attach and detach (and the idle stop), so that sockets
    // arriving together start at most one process.
    std::mutex lock;

    bool alive();
    // Starts R unless it runs. Throws with the reason when it cannot.
    void start();
    // False when the session was removed from the registry meanwhile (the
    // caller looks the key up again). Throws when R cannot be started.
    bool attach(const std::shared_ptr<WsConnection>& ws);
    void detach(const std::shared_ptr<WsConnection>& ws);
    void write(std::string_view text);
    // Ends the process (SIGTERM to its group, SIGKILL after 2 s); with
    // remove, also drops the session from the registry. Blocks up to ~2 s.
    void stop(bool remove = true);

    void _mark_seen();
    void _mark_db(const std::string& status, std::optional<int64_t> pid = std::nullopt);
    void _broadcast_output(std::string_view chunk);

    // Introspection (tests, monitoring).
    size_t client_count();
    std::string output_tail();
    std::optional<int> pid();

private:
    friend void reader_main(std::shared_ptr<RProcess> p, std::weak_ptr<ManagedRSession> s);
    void process_ended(const std::shared_ptr<RProcess>& p);
    void stop_process(const std::shared_ptr<RProcess>& p);
    void schedule_idle_cleanup();
    void idle_cleanup();
    void flush_mirror();

    std::mutex mu_;  // guards everything below (short sections only)
    std::shared_ptr<RProcess> proc_;
    std::set<std::shared_ptr<WsConnection>> clients_;
    std::string output_tail_;
    size_t tail_chars_ = 0;
    std::shared_ptr<loop::Timer> cleanup_task_;
    bool removed_ = false;

    // Mirror writes run on the worker pool, coalesced: only the newest state
    // is written, and a touch that would write the same second again is skipped.
    struct MirrorState {
        std::string status;
        std::optional<int64_t> pid;
        int64_t now = 0;
    };
    std::mutex mirror_mu_;
    std::optional<MirrorState> mirror_pending_;
    std::optional<MirrorState> mirror_last_;
    bool mirror_busy_ = false;
};

// The process-wide registry and its lock (look-up-or-create only).
std::shared_ptr<ManagedRSession> get_or_create_r_session(const ManagedRSession::Params& p);
std::shared_ptr<ManagedRSession> find_r_session(const std::string& key);
std::vector<std::shared_ptr<ManagedRSession>> r_sessions_snapshot();
void remove_r_session(const std::string& key, const ManagedRSession* expected);

// /ws/r
WsRouteTable r_session_ws_routes();

}  // namespace bw::sessions
