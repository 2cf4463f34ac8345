// The request/response interface that route handlers see. Nothing here
// includes the network library: handlers are plain functions over these
// records, and the network layer (core/server) translates to and from the wire.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace bw {

// Case-insensitive header list that keeps insertion order.
class Headers {
public:
    std::optional<std::string> get(std::string_view name) const;
    std::vector<std::string> get_all(std::string_view name) const;
    bool has(std::string_view name) const;
    void set(std::string name, std::string value);   // replaces all of that name
    void add(std::string name, std::string value);   // appends
    void remove(std::string_view name);
    const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

private:
    std::vector<std::pair<std::string, std::string>> items_;
};

// An error raised by a handler: sent as {"detail": detail} with this status.
// detail is a Spanish text or a JSON object (code/message), or a 422 list.
class HttpError : public std::exception {
public:
    HttpError(int status, std::string message);
    HttpError(int status, const char* message) : HttpError(status, std::string(message)) {}
    HttpError(int status, const nlohmann::json& detail);
    HttpError(const HttpError&);
    HttpError& operator=(const HttpError&);
    ~HttpError() override;
    int status() const { return status_; }
    const nlohmann::json& detail() const { return *detail_; }
    const char* what() const noexcept override { return what_.c_str(); }
    Headers headers;  // extra headers (e.g. Set-Cookie) to send with the error

private:
    int status_;
    std::unique_ptr<nlohmann::json> detail_;
    std::string what_;
};

// 422 with the standard list of problems: [{type, loc, msg}].
[[noreturn]] void raise_validation(std::string type, std::vector<std::string> loc, std::string msg);

struct UploadedFile;

struct Request {
    std::string method;        // upper case
    std::string target;        // raw request target
    std::string path;          // percent-decoded path without query
    std::string raw_path;      // path as sent (still encoded)
    std::string query_string;  // after '?', undecoded
    std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
    Headers headers;
    std::string body;          // whole body for ordinary (non-streamed) routes
    std::string client;        // client address (after trusted forwarded headers); "" when unknown
    std::string scheme = "http";
    std::map<std::string, std::string> path_params;
    std::string request_id;
    std::chrono::steady_clock::time_point started{};

    // Values attached by middleware/handlers (e.g. the authenticated user id).
    std::map<std::string, std::string> state;

    std::optional<std::string> header(std::string_view name) const { return headers.get(name); }
    std::optional<std::string> query_param(std::string_view name) const;
    std::optional<std::string> cookie(std::string_view name) const;

    // Path parameters; int_param raises 422 when the value is not an integer.
    const std::string& param(const std::string& name) const;
    int64_t int_param(const std::string& name) const;

    // Query helpers that raise 422 when required and missing / mistyped.
    std::string query_required(std::string_view name) const;
    std::optional<int64_t> query_int(std::string_view name) const;

    // JSON body: raises 422 on invalid JSON or when not an object (if object_required).
    nlohmann::json json(bool object_required = true) const;

    // application/x-www-form-urlencoded or small multipart form fields.
    std::vector<std::pair<std::string, std::string>> form() const;
    std::optional<std::string> form_field(std::string_view name) const;
    std::string form_required(std::string_view name) const;  // 422 when missing
};

// A file on disk sent as the body (sendfile on plain HTTP, never read whole).
struct FileBody {
    std::string path;
    uint64_t offset = 0;
    std::optional<uint64_t> length;  // until end of file when empty
    // The file already opened by the handler (it checked what it opened):
    // sent instead of opening `path` again; closed with the last copy.
    std::shared_ptr<const int> fd;
};
// Owns a descriptor for FileBody::fd.
std::shared_ptr<const int> share_fd(int fd);

struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    std::optional<FileBody> file;
    bool no_compress = false;  // set for already-compressed or streamed content

    static Response json(const nlohmann::json& value, int status = 200);
    static Response text(std::string body, std::string content_type = "text/plain; charset=utf-8",
                         int status = 200);
    static Response html(std::string body, int status = 200);
    static Response redirect(std::string location, int status = 303);
    static Response send_file(std::string path, std::string content_type);

    struct CookieOptions {
        int64_t max_age = -1;  // -1: session cookie
        std::string path = "/";
        bool http_only = true;
        bool secure = false;
        std::string same_site = "lax";
    };
    void set_cookie(std::string_view name, std::string_view value, const CookieOptions& opts);
    void delete_cookie(std::string_view name, std::string_view path = "/");
};

// Streamed request bodies (uploads). The route's `stream` factory runs on a
// worker thread once the headers are in; it may raise HttpError to refuse.
// The network layer then hands the body to `write` in pieces of at most
// 1048576 bytes (always on a worker thread, in order), and calls `finish`
// once the body is complete, or `abort` when the client goes away or the
// body is malformed. Nothing holds the whole body in memory.
struct BodySink {
    virtual ~BodySink() = default;
    virtual void write(std::string_view piece) = 0;
    virtual Response finish() = 0;
    virtual void abort() noexcept {}
};

using Handler = std::function<Response(Request&)>;
using StreamHandler = std::function<std::unique_ptr<BodySink>(Request&)>;

// Path patterns: literal segments and {name}, {name:int} (422 when not an
// integer) or {name:path} (rest of the path, slashes included; last only).
struct Route {
    std::string method;   // "GET", "POST", ...
    std::string pattern;
    Handler handler;      // ordinary routes
    StreamHandler stream; // streamed-body routes (handler unused)
    bool blocking = true; // run on the worker pool (database, files, processes)
    uint64_t max_body = 16 * 1024 * 1024;  // for non-streamed bodies
    // CPU-bound work (password hashing): runs on its own small pool so that
    // a burst of such requests cannot take every worker thread.
    bool cpu_heavy = false;
    // A cheap read (a session lookup): tried first on the event loop under
    // the no-wait rule (loop::NoWait) and run again on the worker pool when
    // it would have to wait. Such a handler must change nothing before the
    // point where it may raise WouldBlock.
    bool try_inline = false;
};
using RouteTable = std::vector<Route>;

// An ordinary route on the worker pool, with the default body limit unless given.
Route route(std::string method, std::string pattern, Handler handler, uint64_t max_body = 16 * 1024 * 1024);

// ---- WebSocket endpoints -------------------------------------------------

// Thrown by a WebSocket opener to refuse: the handshake is completed and only
// a close frame with this code is sent, so the browser sees the code.
struct WsRefuse : std::exception {
    explicit WsRefuse(int c, std::string r = {}) : code(c), reason(std::move(r)) {}
    int code;
    std::string reason;
    const char* what() const noexcept override { return reason.c_str(); }
};

// The server side of one open WebSocket. All methods are thread-safe.
class WsConnection {
public:
    virtual ~WsConnection() = default;
    // Queue a text frame. Returns false when the connection is closed or the
    // client is too slow (its queue is over its bound: it is then dropped).
    virtual bool send_text(std::string text) = 0;
    virtual void close(int code = 1000, std::string reason = {}) = 0;
    virtual bool is_open() const = 0;
    virtual size_t queued_bytes() const = 0;
};

// Callbacks of an accepted WebSocket; run on the event loop, must not block.
struct WsSession {
    virtual ~WsSession() = default;
    virtual void on_text(std::string_view text) = 0;
    virtual void on_binary(std::string_view) {}
    virtual void on_close() = 0;
};

// Runs on a worker thread after the handshake: authenticate, check, attach.
// Throw WsRefuse to close with a code; return the session otherwise.
using WsOpener = std::function<std::shared_ptr<WsSession>(Request&, std::shared_ptr<WsConnection>)>;

struct WsRoute {
    std::string path;
    WsOpener open;
};
using WsRouteTable = std::vector<WsRoute>;

// ---- event loop facade ----------------------------------------------------
// Lets modules schedule work without including the network library.
// Raised by work that would have to wait (a lock held by another process, a
// network round trip, a write) while the thread has promised not to.
struct WouldBlock : std::exception {
    const char* what() const noexcept override { return "operation would block the event loop"; }
};

namespace loop {
// While alive, the current thread must not wait: lower layers raise
// WouldBlock instead (see Route::try_inline).
class NoWait {
public:
    NoWait();
    ~NoWait();
    NoWait(const NoWait&) = delete;
    NoWait& operator=(const NoWait&) = delete;

private:
    bool prev_;
};
bool must_not_wait();

void post(std::function<void()> fn);           // run on the event loop
void post_blocking(std::function<void()> fn);  // run on the worker pool

class Timer {
public:
    virtual ~Timer() = default;
    virtual void cancel() = 0;
};
// Calls fn on the event loop after the delay, unless cancelled first.
std::shared_ptr<Timer> after(std::chrono::milliseconds delay, std::function<void()> fn);

// Calls on_ready on the event loop whenever fd is readable, until it returns
// false or the watch is cancelled. The fd is not closed by the watch.
class FdWatch {
public:
    virtual ~FdWatch() = default;
    virtual void cancel() = 0;
};
std::shared_ptr<FdWatch> watch_readable(int fd, std::function<bool()> on_ready);
}  // namespace loop

}  // namespace bw
