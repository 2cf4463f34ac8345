// Asio 1.18 with g++ 12 needs <utility> before any Asio header.
#include <utility>

#include "core/server.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_map>

#include "core/app_logging.hpp"
#include "core/config.hpp"
#include "core/http_frame.hpp"
#include "core/urlcode.hpp"

namespace bw::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

// The single event loop, created once by ensure_runtime and never freed. It is run either by run()
// or by the detached thread of start_background_loop; the concurrency hint of 1 matches the
// one-thread design that g_inline and the sockets rely on.
asio::io_context* g_io = nullptr;
// Default pool for blocking handlers, on_pool without a pool argument, and loop::post_blocking.
asio::thread_pool* g_pool = nullptr;
// Sized between 1 and 4 threads by ensure_runtime; used only for routes marked cpu_heavy.
asio::thread_pool* g_heavy = nullptr;  // CPU-bound handlers
// Makes ensure_runtime take effect once: the first caller's worker count wins. For example, if
// loop::io() runs first with 8, a later run() with worker_threads 2 still gets 8 pool threads.
std::once_flag g_bg_once;

// Streamed upload bodies reach the sink in pieces of this size; only the last piece may be
// smaller.
constexpr size_t UPLOAD_PIECE = 1048576;
// An incoming WebSocket message above this size fails the read, which ends the session's read
// loop.
constexpr size_t WS_MAX_MESSAGE = 4 * 1024 * 1024;
// Per-connection ceiling on outgoing bytes not yet written; send_text drops the client once it is
// passed.
constexpr size_t WS_MAX_QUEUE = 8 * 1024 * 1024;

// Per-server data built by run() on its own stack. Coroutines hold plain references to it, which
// works only because run() blocks in g_io->run() for as long as they exist.
struct State {
    Options opts;
    frame::Router router;
    WsRouteTable ws_routes;
    std::unique_ptr<ssl::context> tls;
    // tls stays null for plain HTTP; run() fills it afterwards only when TLS is enabled.
    State(Options o, RouteTable r, WsRouteTable w) : opts(std::move(o)), router(std::move(r)), ws_routes(std::move(w)) {}
};

// Runs f on a pool thread (g_pool unless another pool is given) and resumes the awaiting coroutine
// with f's result; an exception from f is rethrown in the awaiting coroutine.
template <class F>
asio::awaitable<std::invoke_result_t<F>> on_pool(F f, asio::thread_pool* pool = nullptr) {
    using R = std::invoke_result_t<F>;
    // The caller stays suspended until f returns, which is why callers can pass lambdas that
    // capture their own locals by reference.
    co_return co_await asio::co_spawn(
        (pool ? pool : g_pool)->get_executor(), [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); },
        asio::use_awaitable);
}

// The HTTP server's own level (trace 0 ... critical 5) gates its messages:
// connection ends at debug, failures at error, access lines at info.
int g_server_rank = 2;

// Maps a level name to its rank; any unknown name, including different case such as "INFO", gives
// 2 (info).
int server_rank(const std::string& level) {
    static const char* names[] = {"trace", "debug", "info", "warning", "error", "critical"};
    for (int i = 0; i < 6; ++i)
        if (level == names[i]) return i;
    return 2;
}

// Completion handler for every co_spawn; e is empty when the coroutine ended normally.
void log_coroutine_failure(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
        // Socket errors and timeouts are ordinary connection ends, shown only at trace or debug.
        if (g_server_rank <= 1) log::debug(log::ev("connection_closed").q("error", se.what()));
    } catch (...) {
        // Any other exception is logged with its trace unless the level is critical.
        if (g_server_rank <= 4)
            log::write(log::Level::error, log::MAIN, log::ev("connection_failed").str(), log::current_exception_trace());
    }
}

// Routes tried on the event loop first: after a run of attempts that would
// have blocked (a PostgreSQL database, say) they go straight to the pool for
// a second, so the failed attempts stay rare. Touched on the loop thread only.
struct InlineRecord {
    // Consecutive WouldBlock refusals since the last inline run that completed.
    int refused_in_a_row = 0;
    // Until this time inline_worth_trying says no; the default (clock epoch) lets a new entry be
    // tried at once.
    std::chrono::steady_clock::time_point pause_until{};
};
// Keyed by route address and never erased, so it holds at most one entry per distinct route.
std::unordered_map<const Route*, InlineRecord> g_inline;

// True for a route never refused, or once its pause has passed.
bool inline_worth_trying(const Route* r) {
    auto it = g_inline.find(r);
    return it == g_inline.end() || std::chrono::steady_clock::now() >= it->second.pause_until;
}

// Called on the loop thread after each inline attempt; ran is false when the handler threw
// WouldBlock.
void inline_outcome(const Route* r, bool ran) {
    InlineRecord& rec = g_inline[r];
    if (ran) {
        rec.refused_in_a_row = 0;
    } else if (++rec.refused_in_a_row >= 8) {
        rec.refused_in_a_row = 0;
        rec.pause_until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    }
}

// Textual test on a normalised peer: any 127.x.x.x address, the IPv6 loopback, or the mapped form
// of 127.0.0.1.
bool is_loopback(const std::string& a) { return a.rfind("127.", 0) == 0 || a == "::1" || a == "::ffff:127.0.0.1"; }

// An IPv4-mapped IPv6 peer (from a dual-stack listener) is turned into plain dotted IPv4, so
// trusted_proxies entries, loopback checks and logs all see a single form.
std::string normalise_peer(const tcp::endpoint& ep) {
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
    return addr.to_string();
}

// Builds our Request from the parsed header; false when the target is malformed.
bool make_request(const http::request<http::empty_body>& h, const std::string& peer, const State& st, Request& req,
                  bool tls) {
    // Copies the method, the target and every header field in order; repeated fields are all kept
    // through add.
    req.method = std::string(h.method_string());
    req.target = std::string(h.target());
    for (auto& f : h) req.headers.add(std::string(f.name_string()), std::string(f.value()));
    std::string_view t = req.target;
    // Only origin-form targets are accepted: absolute-form targets and "*" make the caller answer
    // 400.
    if (t.empty() || t[0] != '/') return false;
    auto q = t.find('?');
    // The split is at the first '?'. raw_path stays percent-encoded; path gets the decoded form.
    req.raw_path = std::string(t.substr(0, q));
    req.query_string = q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
    auto dp = percent_decode(req.raw_path);
    // The decoded path must be valid UTF-8 with no NUL. For example, "/a%00b" decodes to a string
    // containing NUL and is refused.
    if (!dp || !valid_utf8(*dp) || dp->find('\0') != std::string::npos) return false;
    req.path = *dp;
    req.query = parse_query(req.query_string);
    req.client = peer;
    req.scheme = tls ? "https" : "http";
    // Forwarding headers count only from a loopback peer or a peer listed in trusted_proxies; an
    // entry of "*" trusts every peer.
    bool trusted = is_loopback(peer);
    if (!trusted)
        for (auto& p : st.opts.trusted_proxies)
            if (p == peer || p == "*") trusted = true;
    if (trusted) {
        if (auto xff = req.headers.get("x-forwarded-for")) {
            // Takes the leftmost X-Forwarded-For entry: for "A, B" the client becomes A. An empty
            // first entry keeps the socket peer.
            std::string first = trim(xff->substr(0, xff->find(',')));
            if (!first.empty()) req.client = first;
        }
        if (auto xfp = req.headers.get("x-forwarded-proto")) {
            // The scheme is replaced only by exactly "http" or "https" after lowercasing and
            // trimming; any other value is ignored.
            std::string p = lower(trim(xfp->substr(0, xfp->find(','))));
            if (p == "http" || p == "https") req.scheme = p;
        }
    }
    return true;
}


// Writes one line per request to stderr when access_log is on and the level is info or lower.
void access_log_line(const State& st, const Request& req, int status) {
    if (!st.opts.access_log || g_server_rank > 2) return;
    // The protocol is always written as HTTP/1.1, whatever version the client used.
    std::string line = req.client + " - \"" + req.method + " " + req.target + " HTTP/1.1\" " + std::to_string(status) + "\n";
    fwrite(line.data(), 1, line.size(), stderr);
}

// ---- writing responses -------------------------------------------------------

template <class Stream>
asio::awaitable<void> write_file_body(Stream& stream, int fd, uint64_t offset, uint64_t len) {
    // Plain TCP uses sendfile, so file bytes go from file to socket without a user-space copy. TLS
    // streams take the else branch, because the bytes must pass through the encrypting stream.
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        auto& sock = stream.socket();
        // Non-blocking mode makes sendfile return EAGAIN instead of stalling the loop thread;
        // waiting is then done with async_wait.
        sock.non_blocking(true);
        off_t off = static_cast<off_t>(offset);
        uint64_t remaining = len;
        // The stream's own timeout only covers its own operations: a client
        // that stops reading must not hold the connection and the file forever.
        asio::steady_timer guard(sock.get_executor());
        // Shared with the timer handler. live turns false once the write wait is over, so a late
        // timer does not cancel the socket; expired records that the timer did cancel it.
        struct WaitState {
            bool live = true;
            bool expired = false;
        };
        while (remaining > 0) {
            // Each call asks for at most 1 GiB; the loop continues until len bytes are sent.
            size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, 1u << 30));
            // sendfile advances off itself and leaves the descriptor's own file position alone, so
            // a shared descriptor is not disturbed.
            ssize_t n = ::sendfile(sock.native_handle(), fd, &off, want);
            if (n > 0) {
                remaining -= static_cast<uint64_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                auto ws = std::make_shared<WaitState>();
                // Each wait gets 300 s, so a client that keeps reading, however slowly, is never
                // cut off by this timer.
                guard.expires_after(std::chrono::seconds(300));
                guard.async_wait([ws, &sock](boost::system::error_code ec) {
                    if (ec || !ws->live) return;  // the wait ended first: the socket may be gone
                    ws->expired = true;
                    boost::system::error_code ignored;
                    // Cancelling makes the pending async_wait finish with operation_aborted; the
                    // expired flag lets the code below report it as a timeout instead.
                    sock.cancel(ignored);
                });
                boost::system::error_code wec;
                co_await sock.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, wec));
                ws->live = false;
                guard.cancel();
                if (ws->expired) throw boost::system::system_error(beast::error::timeout);
                if (wec) throw boost::system::system_error(wec);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                // A return of 0 (for example, a file that shrank while being sent) becomes EIO;
                // other failures keep their errno.
                throw boost::system::system_error(boost::system::error_code(n < 0 ? errno : EIO,
                                                                            boost::system::system_category()));
            }
        }
    } else {
        // TLS path: 256 KiB reads with pread at explicit offsets, so the descriptor's position is
        // never moved.
        std::vector<char> buf(256 * 1024);
        uint64_t pos = offset, end = offset + len;
        while (pos < end) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), end - pos));
            ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(pos));
            // A short file and a read error both end the body with EIO.
            if (n <= 0) throw boost::system::system_error(boost::system::error_code(EIO, boost::system::system_category()));
            co_await asio::async_write(stream, asio::buffer(buf.data(), static_cast<size_t>(n)), asio::use_awaitable);
            pos += static_cast<uint64_t>(n);
        }
    }
}

// Closes only a descriptor it was given; it stays at -1 when the handler supplied a descriptor of
// its own.
struct FdGuard {
    int fd = -1;
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
};

// The response head, written by hand: one buffer, no per-field allocations.
// CR and LF never reach the wire from a header name or value.
void append_clean(std::string& out, std::string_view v) {
    for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

// Status line plus the handler's headers. Content-Length, Connection and Transfer-Encoding from
// the handler are dropped and written here from the actual values. The status line always says
// HTTP/1.1.
std::string response_head(const Response& res, uint64_t content_length, bool keep_alive, bool http10) {
    std::string h;
    h.reserve(640);
    h += "HTTP/1.1 ";
    h += std::to_string(res.status);
    h += ' ';
    h += http::obsolete_reason(static_cast<http::status>(res.status));
    h += "\r\n";
    for (auto& [k, v] : res.headers.items()) {
        if (beast::iequals(k, "content-length") || beast::iequals(k, "connection") ||
            beast::iequals(k, "transfer-encoding"))
            continue;
        append_clean(h, k);
        h += ": ";
        append_clean(h, v);
        h += "\r\n";
    }
    // No Content-Length for 1xx, 204 or 304. Other statuses always get one, so an empty 200
    // carries "Content-Length: 0".
    if (res.status != 204 && res.status != 304 && res.status >= 200) {
        h += "Content-Length: ";
        h += std::to_string(content_length);
        h += "\r\n";
    }
    // HTTP/1.0 clients close by default, so keep-alive must be stated to them explicitly.
    if (!keep_alive) h += "Connection: close\r\n";
    else if (http10) h += "Connection: keep-alive\r\n";
    h += "\r\n";
    return h;
}

template <class Stream>
asio::awaitable<void> write_response(Stream& stream, Request& req, Response& res, bool keep_alive,
                                     bool http10 = false) {
    // HEAD gets the same head, including the Content-Length of the body it would have, but no body
    // bytes.
    const bool head = req.method == "HEAD";
    if (res.file) {
        FdGuard g;
        // Holding the shared_ptr keeps the handler's descriptor alive until the last byte is
        // written.
        std::shared_ptr<const int> held = res.file->fd;  // keeps a handler's descriptor open
        // O_CLOEXEC keeps the opened file out of any child started with exec.
        int fd = held ? *held : (g.fd = ::open(res.file->path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat sb;
        // A missing or unreadable file becomes a 404, which falls through to the in-memory path
        // below and is sent from there.
        if (fd < 0 || fstat(fd, &sb) != 0) {
            res = frame::error_response(404, "Archivo no encontrado.");
            frame::finalize(req, res);
        } else {
            uint64_t size = static_cast<uint64_t>(sb.st_size);
            // The offset is clamped to the file size and the length to what remains. For example,
            // size 100, offset 40, length 100 gives off 40 and len 60; offset 150 gives off 100
            // and len 0, so only the head is sent.
            uint64_t off = std::min<uint64_t>(res.file->offset, size);
            uint64_t len = res.file->length ? std::min<uint64_t>(*res.file->length, size - off) : size - off;
            std::string h = response_head(res, len, keep_alive, http10);
            size_t sent = 0;
            if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
                // The head goes out together with the first file bytes
                // (MSG_MORE), not as a small packet of its own.
                if (!head && len > 0) {
                    // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE. A partial or failed
                    // send here only shortens what async_write sends next.
                    ssize_t n = ::send(stream.socket().native_handle(), h.data(), h.size(), MSG_MORE | MSG_NOSIGNAL);
                    if (n > 0) sent = static_cast<size_t>(n);
                }
            }
            if (sent < h.size())
                co_await asio::async_write(stream, asio::buffer(h.data() + sent, h.size() - sent), asio::use_awaitable);
            if (!head && len > 0) co_await write_file_body(stream, fd, off, len);
            co_return;
        }
    }
    std::string h = response_head(res, res.body.size(), keep_alive, http10);
    if (head || res.body.empty()) {
        co_await asio::async_write(stream, asio::buffer(h), asio::use_awaitable);
    } else if (h.size() + res.body.size() <= 4096) {
        // Small answers go out as one piece of memory (one send, no gather).
        h += res.body;
        co_await asio::async_write(stream, asio::buffer(h), asio::use_awaitable);
    } else {
        // Larger bodies are sent by a gather write of two buffers, so the body is never copied.
        std::array<asio::const_buffer, 2> bufs{asio::buffer(h), asio::buffer(res.body)};
        co_await asio::async_write(stream, bufs, asio::use_awaitable);
    }
}

// ---- WebSocket ---------------------------------------------------------------

websocket::close_reason make_close(int code, const std::string& reason) {
    websocket::close_reason cr;
    cr.code = static_cast<std::uint16_t>(code);
    cr.reason = reason.substr(0, 120);  // a close frame carries at most 123 bytes of reason
    return cr;
}

template <class Stream>
class WsConn : public WsConnection, public std::enable_shared_from_this<WsConn<Stream>> {
public:
    // Takes ownership of the connected stream, either plain TCP or TLS.
    explicit WsConn(Stream&& s) : ws(std::move(s)) {}

    // Reads and the handshake are done by serve_websocket; writes go only through writer().
    websocket::stream<Stream> ws;

    // May be called from any thread. The size is counted before the check, so 7 MiB queued plus a
    // 2 MiB message passes 8 MiB and drops the client, returning false.
    bool send_text(std::string text) override {
        std::lock_guard<std::mutex> lk(mu_);
        if (closed_ || close_queued_) return false;
        queued_ += text.size();
        if (queued_ > WS_MAX_QUEUE) {
            // The client does not read: drop it rather than let it hold memory.
            closed_ = true;
            q_.clear();
            queued_ = 0;
            // The socket close is posted to the loop thread, which owns the socket. The pending
            // read then fails, and serve_websocket ends the session.
            asio::post(*g_io, [self = this->shared_from_this()] {
                boost::system::error_code ec;
                beast::get_lowest_layer(self->ws).socket().close(ec);
            });
            return false;
        }
        q_.push_back({false, 0, std::move(text)});
        kick_locked();
        return true;
    }

    // The close frame is queued behind any text still pending, so earlier messages go out first.
    // After this, send_text refuses.
    void close(int code, std::string reason) override {
        std::lock_guard<std::mutex> lk(mu_);
        if (closed_ || close_queued_) return;
        close_queued_ = true;
        q_.push_back({true, code, std::move(reason)});
        kick_locked();
    }

    // Turns false as soon as a close is queued, before the close frame is actually sent.
    bool is_open() const override {
        std::lock_guard<std::mutex> lk(mu_);
        return !closed_ && !close_queued_;
    }

    size_t queued_bytes() const override {
        std::lock_guard<std::mutex> lk(mu_);
        return queued_;
    }

    // Drops everything unsent; a running writer stops at its next turn because of closed_.
    void mark_closed() {
        std::lock_guard<std::mutex> lk(mu_);
        closed_ = true;
        q_.clear();
        queued_ = 0;
    }

private:
    // For close items, code and data hold the close code and reason; text items use data only.
    struct Item {
        bool is_close;
        int code;
        std::string data;
    };

    // The caller must hold mu_. At most one writer runs at a time, because a WebSocket stream
    // allows only one write in flight; shared_from_this keeps the connection alive while it
    // writes.
    void kick_locked() {
        if (writing_) return;
        writing_ = true;
        auto self = this->shared_from_this();
        asio::co_spawn(*g_io, [self]() -> asio::awaitable<void> { co_await self->writer(); }, log_coroutine_failure);
    }

    // Sends one queued item per turn. mu_ is released across each await, so senders never wait on
    // the network.
    asio::awaitable<void> writer() {
        for (;;) {
            Item item;
            {
                std::lock_guard<std::mutex> lk(mu_);
                // closed_ stops the writer even with items left, which covers a dead peer or a
                // queue overflow.
                if (q_.empty() || closed_) {
                    writing_ = false;
                    co_return;
                }
                item = std::move(q_.front());
                q_.pop_front();
            }
            boost::system::error_code ec;
            if (item.is_close) {
                // The outcome of the close frame is ignored; the connection counts as closed after
                // it either way.
                co_await ws.async_close(make_close(item.code, item.data),
                                        asio::redirect_error(asio::use_awaitable, ec));
                std::lock_guard<std::mutex> lk(mu_);
                closed_ = true;
                writing_ = false;
                co_return;
            }
            // Coalesce queued text into one frame per write when it is small.
            std::string data = std::move(item.data);
            {
                std::lock_guard<std::mutex> lk(mu_);
                // min keeps the counter from wrapping below zero when mark_closed or an overflow
                // has already reset it to 0.
                queued_ -= std::min(queued_, data.size());
            }
            // Every outgoing frame is sent as text.
            ws.text(true);
            co_await ws.async_write(asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
            // A failed write marks the connection closed and drops whatever is still queued.
            if (ec) {
                mark_closed();
                std::lock_guard<std::mutex> lk(mu_);
                writing_ = false;
                co_return;
            }
        }
    }

    mutable std::mutex mu_;
    std::deque<Item> q_;
    size_t queued_ = 0;
    bool writing_ = false;
    bool closed_ = false;
    bool close_queued_ = false;
};

// Completes the upgrade with the header already parsed, opens the session on the pool, then reads
// messages on the loop thread until the connection ends.
template <class Stream>
asio::awaitable<void> serve_websocket(Stream stream, http::request<http::empty_body> hreq, Request req,
                                      const WsRoute& route, State& st) {
    auto conn = std::make_shared<WsConn<Stream>>(std::move(stream));
    // The HTTP deadline is turned off; Beast's suggested WebSocket server timeouts for handshake
    // and idle take over.
    beast::get_lowest_layer(conn->ws).expires_never();
    conn->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    conn->ws.read_message_max(WS_MAX_MESSAGE);
    // A failed handshake throws, and log_coroutine_failure reports it as a connection end.
    co_await conn->ws.async_accept(hreq, asio::use_awaitable);

    std::shared_ptr<WsSession> session;
    std::optional<WsRefuse> refuse;
    // route.open may block, so it runs on the pool. A WsRefuse keeps its own code and reason; any
    // other exception, or a null session, closes with 1011 and no reason.
    co_await on_pool([&] {
        try {
            session = route.open(req, conn);
        } catch (const WsRefuse& r) {
            refuse = r;
        } catch (...) {
            log::exception(log::Level::error, log::ev("websocket_open_failed").kv("path", req.path));
            refuse = WsRefuse(1011, "");
        }
        return 0;
    });
    if (refuse || !session) {
        int code = refuse ? refuse->code : 1011;
        std::string reason = refuse ? refuse->reason : std::string();
        boost::system::error_code ec;
        co_await conn->ws.async_close(make_close(code, reason),
                                      asio::redirect_error(asio::use_awaitable, ec));
        // Sends through anything that already holds conn are refused from now on.
        conn->mark_closed();
        // Wait for the peer's close frame (bounded by the stream timeout).
        beast::flat_buffer b;
        while (!ec) co_await conn->ws.async_read(b, asio::redirect_error(asio::use_awaitable, ec));
        co_return;
    }
    // One buffer is reused for every message and emptied after each one.
    beast::flat_buffer buf;
    for (;;) {
        boost::system::error_code ec;
        co_await conn->ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        auto data = buf.cdata();
        // sv points into buf and is valid only until consume below; a session must copy anything
        // it keeps.
        std::string_view sv(static_cast<const char*>(data.data()), data.size());
        try {
            // Session callbacks run on the loop thread. An exception is logged, and the connection
            // stays open.
            if (conn->ws.got_text())
                session->on_text(sv);
            else
                session->on_binary(sv);
        } catch (...) {
            log::exception(log::Level::error, log::ev("websocket_message_failed").kv("path", req.path));
        }
        buf.consume(buf.size());
    }
    // Reached on a peer close, a read error, an oversize message, or a socket closed by queue
    // overflow. on_close then runs exactly once, on the loop thread.
    conn->mark_closed();
    try {
        session->on_close();
    } catch (...) {
        log::exception(log::Level::error, log::ev("websocket_close_failed").kv("path", req.path));
    }
}

// ---- HTTP connection -----------------------------------------------------------

template <class Stream>
asio::awaitable<void> send_simple(Stream& stream, Request& req, int status, const json& detail, bool keep) {
    // Builds the standard error body through frame and writes it without the HTTP/1.0 keep-alive
    // header.
    Response res = frame::error_response(status, detail);
    frame::finalize(req, res);
    co_await write_response(stream, req, res, keep);
}

// Reads and discards what is left of a request body after an early answer,
// for a short while, so the client sees the answer instead of a reset.
template <class Stream>
asio::awaitable<void> linger(Stream& stream) {
    // The whole drain is bounded by 30 s; the 100000-read cap bounds it further, to at most about
    // 6.5 GB. It stops at the first error, an end of stream included.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
    std::vector<char> sink(65536);
    boost::system::error_code ec;
    for (int i = 0; i < 100000 && !ec; ++i)
        co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
}

// The route opens a BodySink on the pool. The body is then read into a 1 MiB piece, each full
// piece is written to the sink on the pool, and finish's response is returned. nullopt means
// nobody is left to answer; keep turns false on any early end.
template <class Stream>
asio::awaitable<std::optional<Response>> run_streamed(Stream& stream, beast::flat_buffer& buf,
                                                      http::request_parser<http::empty_body>& hp, Request& req,
                                                      const Route& route, bool& keep) {
    std::unique_ptr<BodySink> sink;
    std::optional<Response> early = co_await on_pool([&]() -> std::optional<Response> {
        Response r = frame::guarded(req, [&] {
            sink = route.stream(req);
            return Response();
        });
        // A sink-less route whose guarded result is still 200 becomes a 500; any other status from
        // guarded is returned as is.
        if (!sink) return r.status == 200 ? frame::error_response(500, "sin destino") : r;
        return std::nullopt;
    });
    if (early) {
        keep = false;
        co_return early;
    }
    // Moving the header parser keeps its state and any body bytes that already arrived in buf.
    http::request_parser<http::buffer_body> bp(std::move(hp));
    // No byte limit here: the sink decides how much it accepts.
    bp.body_limit(std::numeric_limits<std::uint64_t>::max());
    // Beast sizes each socket read by the buffer's spare capacity (512 bytes
    // at least); without room it would read uploads 512 bytes at a time.
    buf.reserve(buf.size() + 65536);
    std::vector<char> piece(UPLOAD_PIECE);
    size_t filled = 0;
    std::optional<Response> failure;
    while (!bp.is_done()) {
        // Points the parser at the unused tail of piece; after a read, the space left in
        // body().size tells how much was filled.
        bp.get().body().data = piece.data() + filled;
        bp.get().body().size = piece.size() - filled;
        boost::system::error_code ec;
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(300));
        co_await http::async_read_some(stream, buf, bp, asio::redirect_error(asio::use_awaitable, ec));
        // need_buffer means only that the piece is full, which is handled below.
        if (ec == http::error::need_buffer) ec = {};
        if (ec) {
            // Client went away or sent a malformed body: nothing is kept.
            co_await on_pool([&] {
                // abort runs on the pool because the sink may block.
                sink->abort();
                return 0;
            });
            keep = false;
            // These errors mean the client is gone, so no response is sent; any other read error
            // is answered with 400.
            if (ec == http::error::partial_message || ec == asio::error::eof || ec == beast::error::timeout ||
                ec == asio::error::connection_reset)
                co_return std::nullopt;  // no one to answer
            co_return frame::error_response(400, "Cuerpo de la peticion no valido.");
        }
        // For example, a 1 MiB piece with 0 bytes of space left is full and gets written.
        filled = piece.size() - bp.get().body().size;
        // A piece is written when it is full, or at the end if it holds anything; an empty final
        // piece is skipped.
        if (filled == piece.size() || (bp.is_done() && filled > 0)) {
            failure = co_await on_pool([&]() -> std::optional<Response> {
                std::optional<Response> out;
                Response r = frame::guarded(req, [&] {
                    sink->write(std::string_view(piece.data(), filled));
                    return Response();
                });
                // Any status other than 200 from guarded means the write failed: the sink is
                // aborted and that response is sent.
                if (r.status != 200) {
                    sink->abort();
                    out = std::move(r);
                }
                return out;
            });
            filled = 0;
            if (failure) {
                keep = false;
                co_return failure;
            }
        }
    }
    // finish's response, or guarded's error response, is the answer; keep stays as the client
    // asked.
    co_return co_await on_pool([&]() -> std::optional<Response> {
        Response r = frame::guarded(req, [&] { return sink->finish(); });
        return r;
    });
}

// Serves requests on one connection in turn until keep is false, an error occurs, or the
// connection is handed to a WebSocket.
template <class Stream>
asio::awaitable<void> serve_http(Stream stream, std::string peer, State& st, bool tls) {
    beast::flat_buffer buf;
    for (;;) {
        // A fresh parser for each request; buf keeps any pipelined bytes left over from the
        // previous one.
        http::request_parser<http::empty_body> hp;
        hp.header_limit(static_cast<std::uint32_t>(st.opts.header_limit));
        // The body limit is set per route once the route is known (streamed uploads have none).
        // (boost::none would compare as "over the limit" in this Beast version.)
        hp.body_limit(std::numeric_limits<std::uint64_t>::max());
        // 75 s to receive the next request header, which is also the idle limit for keep-alive.
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(75));
        boost::system::error_code ec;
        co_await http::async_read_header(stream, buf, hp, asio::redirect_error(asio::use_awaitable, ec));
        // Oversized headers get 431. Other parse errors get 400, but only if some bytes arrived.
        // Clean closes and timeouts end the connection silently.
        if (ec) {
            Request bad;
            bad.method = "GET";
            bad.client = peer;
            frame::begin_request(bad);
            if (ec == http::error::header_limit) {
                co_await send_simple(stream, bad, 431, "Cabeceras demasiado grandes.", false);
            } else if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != beast::error::timeout &&
                       ec != asio::error::connection_reset && ec != asio::error::operation_aborted &&
                       buf.size() > 0) {
                co_await send_simple(stream, bad, 400, "Peticion HTTP no valida.", false);
            }
            break;
        }
        auto& hreq = hp.get();
        Request req;
        bool keep = hreq.keep_alive();
        const bool http10 = hreq.version() == 10;
        if (!make_request(hreq, peer, st, req, tls)) {
            frame::begin_request(req);
            co_await send_simple(stream, req, 400, "Ruta de la peticion no valida.", false);
            break;
        }
        // A transfer coding that does not end in chunked leaves the body's
        // end unknown: reading on would take part of it for the next request.
        if (hreq.find(http::field::transfer_encoding) != hreq.end() && !hreq.chunked()) {
            frame::begin_request(req);
            co_await send_simple(stream, req, 400, "Peticion HTTP no valida.", false);
            break;
        }
        // An upgrade goes only to a route whose path matches exactly, otherwise 404 and close. On
        // a match, serve_websocket takes over the stream and this coroutine ends.
        if (websocket::is_upgrade(hreq)) {
            for (auto& w : st.ws_routes) {
                if (w.path == req.path) {
                    beast::get_lowest_layer(stream).expires_never();
                    co_await serve_websocket(std::move(stream), hp.release(), std::move(req), w, st);
                    co_return;
                }
            }
            frame::begin_request(req);
            co_await send_simple(stream, req, 404, "Not Found", false);
            break;
        }
        frame::begin_request(req);
        // 100 Continue is sent before route matching, and only to HTTP/1.1 clients; the value is
        // compared in lowercase.
        if (auto exp = req.headers.get("expect"); exp && !http10 && lower(*exp) == "100-continue") {
            static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
            co_await asio::async_write(stream, asio::buffer(cont), asio::use_awaitable);
        }
        int status = 0;
        // When no route matches, match leaves 404 or 405 in status.
        const Route* route = st.router.match(req, status);
        std::optional<Response> res;
        bool unread_body = false;
        if (!route) {
            res = frame::error_response(status, status == 405 ? "Method Not Allowed" : "Not Found");
            // The body was never read, so the connection closes after the answer and lingers, to
            // keep the body from being parsed as the next request.
            if (hreq.has_content_length() || hreq.chunked()) keep = false, unread_body = true;
        } else if (route->stream) {
            res = co_await run_streamed(stream, buf, hp, req, *route, keep);
            if (!res) break;
            unread_body = !keep;
        } else if (hreq.has_content_length() && hp.content_length() && *hp.content_length() > route->max_body) {
            res = frame::error_response(413, "El cuerpo de la peticion es demasiado grande.");
            keep = false;
            unread_body = true;
        } else {
            bool read_ok = true;
            // hp.is_done() is already true for requests without a body.
            if (!hp.is_done()) {  // a body follows the header
                http::request_parser<http::string_body> bp(std::move(hp));
                bp.body_limit(route->max_body);
                beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(300));
                co_await http::async_read(stream, buf, bp, asio::redirect_error(asio::use_awaitable, ec));
                read_ok = !ec;
                if (ec == http::error::body_limit || ec == http::error::buffer_overflow) {
                    res = frame::error_response(413, "El cuerpo de la peticion es demasiado grande.");
                    keep = false;
                    unread_body = true;
                } else if (ec) {
                    // The client is gone, so the loop ends without answering.
                    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
                        ec == http::error::partial_message || ec == asio::error::connection_reset)
                        break;
                    res = frame::error_response(400, "Peticion HTTP no valida.");
                    keep = false;
                } else {
                    req.body = std::move(bp.get().body());
                }
            }
            // A blocking route may first run inline on the loop thread under loop::NoWait; a
            // WouldBlock from the handler sends it on to the pool instead.
            if (read_ok && route->blocking) {
                if (route->try_inline && inline_worth_trying(route)) {
                    try {
                        loop::NoWait no_wait;
                        // An inline result is finalized and written by the shared tail below, like
                        // non-blocking handlers.
                        res = frame::run_handler(req, *route);
                        inline_outcome(route, true);
                    } catch (const WouldBlock&) {
                        inline_outcome(route, false);
                    }
                }
                if (!res) {
                    // The pool path finalizes on the pool and writes here, then continues, so the
                    // shared tail below, which would finalize a second time, is skipped.
                    res = co_await on_pool(
                        [&] {
                            Response r = frame::run_handler(req, *route);
                            frame::finalize(req, r);
                            return r;
                        },
                        route->cpu_heavy ? g_heavy : nullptr);
                    access_log_line(st, req, res->status);
                    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(300));
                    co_await write_response(stream, req, *res, keep, http10);
                    if (!keep) break;
                    continue;
                }
            } else if (read_ok) {
                // Non-blocking handlers run directly on the loop thread.
                res = frame::run_handler(req, *route);
            }
        }
        // When the body read failed, res already holds the 400 or 413 set above.
        frame::finalize(req, *res);
        access_log_line(st, req, res->status);
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(300));
        co_await write_response(stream, req, *res, keep, http10);
        if (!keep) {
            // Closing our sending side and then draining lets the client read the answer instead
            // of getting a reset.
            if (unread_body) {
                boost::system::error_code sec;
                beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, sec);
                co_await linger(stream);
            }
            break;
        }
    }
    // The sending side is shut down when the loop ends, whatever the reason.
    boost::system::error_code ec;
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    } else {
        beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ec);
    }
}

// Accepts on the loop thread until the acceptor is closed, which ends the wait with
// operation_aborted.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, State& st) {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (ec == asio::error::operation_aborted) co_return;
            // Out of descriptors and the like: pause briefly instead of spinning.
            asio::steady_timer t(*g_io, std::chrono::milliseconds(50));
            co_await t.async_wait(asio::use_awaitable);
            continue;
        }
        // A failure here is ignored; ec is overwritten by the next call.
        sock.set_option(tcp::no_delay(true), ec);
        std::string peer;
        auto ep = sock.remote_endpoint(ec);
        // peer stays empty when remote_endpoint fails, for example when the client has already
        // disconnected.
        peer = ec ? std::string() : normalise_peer(ep);
        if (st.tls) {
            // The TLS handshake runs inside the spawned coroutine, so a slow handshake never holds
            // up accepting; it must finish within 30 s.
            asio::co_spawn(
                *g_io,
                [s = std::move(sock), peer, &st]() mutable -> asio::awaitable<void> {
                    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(s)), *st.tls);
                    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
                    co_await stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);
                    // serve_http sets its own deadlines, replacing the handshake's.
                    co_await serve_http(std::move(stream), peer, st, true);
                },
                log_coroutine_failure);
        } else {
            asio::co_spawn(*g_io, serve_http(beast::tcp_stream(std::move(sock)), peer, st, false),
                           log_coroutine_failure);
        }
    }
}

// Accepts TLS 1.2 and later only. Any load failure throws from here and propagates out of run().
std::unique_ptr<ssl::context> make_tls(const TlsOptions& t) {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    if (!t.key_password.empty()) {
        std::string pw = t.key_password;
        // The callback hands OpenSSL the configured password whenever the key file is encrypted.
        ctx->set_password_callback([pw](std::size_t, ssl::context::password_purpose) { return pw; });
    }
    ctx->use_certificate_chain_file(t.certfile);
    ctx->use_private_key_file(t.keyfile, ssl::context::pem);
    if (!t.ca_certs.empty()) {
        ctx->load_verify_file(t.ca_certs);
        ctx->set_verify_mode(ssl::verify_peer);
    }
    return ctx;
}

void ensure_runtime(unsigned workers) {
    std::call_once(g_bg_once, [workers] {
        g_io = new asio::io_context(1);
        g_pool = new asio::thread_pool(workers);
        // hardware_concurrency may return 0 when unknown, in which case the floor of 1 applies.
        g_heavy = new asio::thread_pool(std::max(1u, std::min(4u, std::thread::hardware_concurrency())));
    });
}

}  // namespace

// Runs g_io on a detached thread, for code that uses the loop facade without calling run(). If it
// runs first, the pool gets 4 workers.
void start_background_loop() {
    static std::once_flag once;
    ensure_runtime(4);
    std::call_once(once, [] {
        std::thread([] {
            // The work guard keeps run() from returning while no work is queued.
            auto guard = asio::make_work_guard(*g_io);
            g_io->run();
        }).detach();
    });
}

// Blocks the calling thread running the loop, and returns only when g_io stops.
void run(const Options& opts, RouteTable routes, WsRouteTable ws_routes) {
    ensure_runtime(opts.worker_threads);
    State st(opts, std::move(routes), std::move(ws_routes));
    g_server_rank = server_rank(opts.server_log_level);
    if (opts.tls.enabled) st.tls = make_tls(opts.tls);

    tcp::acceptor acceptor(*g_io);
    boost::system::error_code ec;
    // Only "localhost" is translated; any other host must be a literal IP address, since it is not
    // resolved.
    auto addr = asio::ip::make_address(opts.host == "localhost" ? "127.0.0.1" : opts.host, ec);
    if (ec) throw std::runtime_error("Direccion de escucha no valida: " + opts.host);
    tcp::endpoint ep(addr, opts.port);
    acceptor.open(ep.protocol(), ec);
    // reuse_address allows binding again while earlier connections on the port sit in TIME_WAIT.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        throw std::runtime_error("No se pudo escuchar en " + opts.host + ":" + std::to_string(opts.port) + ": " +
                                 ec.message());
    // Called after listen, so the port already accepts connections, but before the loop serves any
    // of them.
    if (opts.before_serving) opts.before_serving();
    log::info(log::ev("server_listening").kv("host", opts.host).kv("port", static_cast<int64_t>(opts.port))
                  .kv("tls", opts.tls.enabled));
    // acceptor and st live in this frame, which outlives every coroutine for as long as
    // g_io->run() blocks.
    asio::co_spawn(*g_io, accept_loop(acceptor, st), log_coroutine_failure);
    auto guard = asio::make_work_guard(*g_io);
    g_io->run();
}

}  // namespace bw::server

// ---- loop facade -------------------------------------------------------------------

namespace bw::loop {

namespace asio = boost::asio;

namespace {

// Any use of the loop facade creates the runtime; if it comes first, the pool gets 8 workers.
asio::io_context& io() {
    bw::server::ensure_runtime(8);
    return *bw::server::g_io;
}

class AsioTimer : public Timer, public std::enable_shared_from_this<AsioTimer> {
public:
    explicit AsioTimer(asio::io_context& io) : t(io) {}
    // The cancel is posted to the loop thread because a steady_timer must not be touched from two
    // threads. A pending wait then ends with an error, so fn is skipped; a timer that already
    // fired is not affected.
    void cancel() override {
        asio::post(t.get_executor(), [self = shared_from_this()] { self->t.cancel(); });
    }
    asio::steady_timer t;
};

// Repeats read-readiness waits on a caller-owned descriptor for as long as cb returns true.
class AsioWatch : public FdWatch, public std::enable_shared_from_this<AsioWatch> {
public:
    AsioWatch(asio::io_context& io, int fd) : d(io, fd) {}
    ~AsioWatch() override { d.release(); }  // the fd belongs to the caller
    void cancel() override {
        // Set at once, so a readiness completion that arrives before the posted cancel still skips
        // cb.
        cancelled = true;
        asio::post(d.get_executor(), [self = shared_from_this()] {
            boost::system::error_code ec;
            self->d.cancel(ec);
        });
    }
    void arm() {
        if (cancelled) return;
        d.async_wait(asio::posix::stream_descriptor::wait_read,
                     [self = shared_from_this()](const boost::system::error_code& ec) {
                         // Cancellation or an error ends watching without calling cb.
                         if (ec || self->cancelled) return;
                         bool again = false;
                         try {
                             again = self->cb();
                         } catch (...) {
                             bw::log::exception(bw::log::Level::error, bw::log::ev("fd_watch_failed"));
                         }
                         // Re-armed only when cb returns true; false or an exception stop the
                         // watch.
                         if (again) self->arm();
                     });
    }
    asio::posix::stream_descriptor d;
    std::function<bool()> cb;
    std::atomic<bool> cancelled{false};
};

}  // namespace

// fn runs on the loop thread; exceptions from it are not caught here.
void post(std::function<void()> fn) { asio::post(io(), std::move(fn)); }

// io() is called only so the runtime, and with it g_pool, exists.
void post_blocking(std::function<void()> fn) {
    io();
    asio::post(*bw::server::g_pool, std::move(fn));
}

// The handler captures t, so the timer lives until the handler runs; fn runs at most once, on the
// loop thread, and not at all if cancelled.
std::shared_ptr<Timer> after(std::chrono::milliseconds delay, std::function<void()> fn) {
    auto t = std::make_shared<AsioTimer>(io());
    t->t.expires_after(delay);
    t->t.async_wait([t, fn = std::move(fn)](const boost::system::error_code& ec) {
        if (ec) return;
        try {
            fn();
        } catch (...) {
            bw::log::exception(bw::log::Level::error, bw::log::ev("timer_failed"));
        }
    });
    return t;
}

// The first wait is armed on the loop thread. cb runs there too, and the descriptor must stay open
// until the watch is cancelled or cb returns false.
std::shared_ptr<FdWatch> watch_readable(int fd, std::function<bool()> on_ready) {
    auto w = std::make_shared<AsioWatch>(io(), fd);
    w->cb = std::move(on_ready);
    asio::post(io(), [w] { w->arm(); });
    return w;
}

}  // namespace bw::loop
