/*
 * Declares the switch and the HTTP and WebSocket route tables used for test routes.
 */
#pragma once

#include "core/http.hpp"

namespace bw::app {

bool test_routes_enabled();
RouteTable test_routes();
WsRouteTable test_ws_routes();

}  // namespace bw::app
