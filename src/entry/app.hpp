// The application: every module's route table, WebSocket endpoints and the
// start-up sequence, wired in one place.
#pragma once

#include "core/http.hpp"

namespace bw::app {

RouteTable all_routes();
WsRouteTable all_ws_routes();

// Registers hooks that lower layers call (job handlers, seeding steps).
void wire_hooks();

// The start-up sequence; throws when a stage that must succeed fails.
void run_startup();

}  // namespace bw::app
