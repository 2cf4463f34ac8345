// Routes that exist only when OVELT_TEST_ROUTES=1: they let the black-box
// tests exercise the frame (failures, sizes, streamed bodies, WebSocket
// refusals) without depending on any feature module.
#include "entry/test_routes.hpp"

#include <nlohmann/json.hpp>

#include "core/config.hpp"

namespace bw::app {

namespace {

// Stream sink for the upload route. It totals the bytes, counts write calls and keeps the size of
// the largest piece, then answers with the three numbers as JSON so tests can see how the frame
// split the body.
struct CountingSink : BodySink {
    uint64_t bytes = 0;
    uint64_t pieces = 0;
    size_t largest = 0;
    void write(std::string_view p) override {
        bytes += p.size();
        ++pieces;
        largest = std::max(largest, p.size());
    }
    Response finish() override {
        return Response::json(nlohmann::json{{"bytes", bytes}, {"pieces", pieces}, {"largest", largest}});
    }
};

struct EchoSession : WsSession {
    std::shared_ptr<WsConnection> conn;
    void on_text(std::string_view t) override {
        // A text message of exactly "close" ends the connection with code 1000; any other text is
        // echoed back.
        if (t == "close") conn->close(1000, "bye");
        else conn->send_text(std::string(t));
    }
    void on_close() override {}
};

}  // namespace

// Only the exact value "1" enables these routes; both tables are empty otherwise.
bool test_routes_enabled() { return getenv_opt("OVELT_TEST_ROUTES").value_or("") == "1"; }

RouteTable test_routes() {
    if (!test_routes_enabled()) return {};
    RouteTable t;
    t.push_back(Route{"GET", "/api/__test__/fail",
                      [](Request&) -> Response { throw std::runtime_error("failure for the test"); }});
    // Returns n copies of 'a', or an empty body when n is absent, for testing response sizes.
    t.push_back(Route{"GET", "/api/__test__/bytes", [](Request& r) {
                          return Response::text(std::string(static_cast<size_t>(r.query_int("n").value_or(0)), 'a'));
                      }});
    t.push_back(Route{"POST", "/api/__test__/echo-json", [](Request& r) { return Response::json(r.json()); }});
    t.push_back(Route{"GET", "/api/__test__/int/{n:int}",
                      [](Request& r) { return Response::json(nlohmann::json{{"n", r.int_param("n")}}); }});
    // Fixed JSON bodies (the same bytes a reference server is given in the benchmark).
    t.push_back(Route{"GET", "/api/__test__/json",
                      [](Request& r) {
                          // Both bodies are built once and kept for the life of the process; the
                          // big one holds 60 file entries. Any big parameter, even an empty one,
                          // selects it.
                          static const std::string small =
                              "{\"started\":\"2024-01-01T00:00:00.000000Z\",\"last_activity\":"
                              "\"2024-01-01T00:00:00.000000Z\",\"connections\":0,\"kernels\":0}";
                          static const std::string big = [] {
                              nlohmann::json items = nlohmann::json::array();
                              for (int i = 0; i < 60; ++i)
                                  items.push_back({{"id", i}, {"name", "archivo_" + std::to_string(i) + ".csv"},
                                                   {"size", 1000 + i * 37}, {"type", "file"}});
                              return nlohmann::json{{"items", items}}.dump();
                          }();
                          return Response::text(r.query_param("big") ? big : small, "application/json");
                      },
                      nullptr, false});
    // Tried on the event loop first; ?wait=1 must go to the worker pool.
    Route in{"GET", "/api/__test__/inline", [](Request& r) {
                 const bool wait = r.query_param("wait").has_value();
                 // WouldBlock is thrown only when wait is present and must_not_wait is true; every
                 // other case answers with must_not_wait reported as on_loop.
                 if (wait && loop::must_not_wait()) throw WouldBlock();
                 return Response::json(nlohmann::json{{"on_loop", loop::must_not_wait()}});
             }};
    in.try_inline = true;
    t.push_back(in);
    // A handler that puts line breaks into a header value.
    t.push_back(Route{"GET", "/api/__test__/header",
                      [](Request& r) {
                          Response res = Response::text("ok");
                          // The v parameter reaches the header exactly as given, with no filtering
                          // here, so line breaks are left to the frame.
                          res.headers.set("X-Echo", r.query_param("v").value_or(""));
                          return res;
                      }});
    Route up{"POST", "/api/__test__/upload", nullptr};
    up.stream = [](Request& r) -> std::unique_ptr<BodySink> {
        // The refuse check runs before a sink exists, so the request fails with 400 before any
        // body reaches a sink.
        if (r.query_param("refuse")) throw HttpError(400, "rechazado");
        return std::make_unique<CountingSink>();
    };
    t.push_back(up);
    return t;
}

WsRouteTable test_ws_routes() {
    if (!test_routes_enabled()) return {};
    WsRouteTable t;
    t.push_back(WsRoute{"/ws/__test__/echo", [](Request& r, std::shared_ptr<WsConnection> c) -> std::shared_ptr<WsSession> {
                            // A refuse parameter rejects the upgrade with its value as the code.
                            // Otherwise a new EchoSession keeps the connection so it can reply and
                            // close.
                            if (auto code = r.query_param("refuse")) throw WsRefuse(std::stoi(*code));
                            auto s = std::make_shared<EchoSession>();
                            s->conn = c;
                            return s;
                        }});
    return t;
}

}  // namespace bw::app
