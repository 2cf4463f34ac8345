// The network layer: HTTP/1.1, WebSocket and TLS over one event loop, with a
// worker pool for blocking handlers. The only module that sees Beast/Asio.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/http.hpp"

namespace bw::server {

struct TlsOptions {
    bool enabled = false;
    std::string certfile, keyfile, ca_certs, key_password;
};

struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 8080;
    TlsOptions tls;
    bool access_log = false;
    std::string server_log_level = "info";
    std::vector<std::string> trusted_proxies;  // loopback is always trusted
    unsigned worker_threads = 8;
    uint64_t header_limit = 16 * 1024;
    std::function<void()> before_serving;      // runs after bind, before accepting
};

// Binds, runs the start-up hook and serves until the process ends. Throws
// std::runtime_error with a clear message when the address cannot be bound.
void run(const Options& opts, RouteTable routes, WsRouteTable ws_routes);

// Starts the worker pool and event loop facade without listening (tools and
// tests that use loop:: functions). Idempotent.
void start_background_loop();

}  // namespace bw::server
