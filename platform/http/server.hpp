#pragma once

// The HTTP/1.0 and HTTP/1.1 server: one coroutine per accepted connection
// once its caller has sent something, requests of one connection served in
// order, persistent connections, no time limits unless the program sets them
// (ConnectionLimits). Handlers get the request and a response writer with an
// explicit flush; a handler that must wait before it answers can park the
// exchange and resume it later.
//
// This header gathers what handlers and the programs that run them use, one
// header per class in server/; how the server does its work lives in
// server/detail/, a file for each step (connection_start, connection,
// request_parser, request_body, close_watch, response_header_cache).

#include "platform/http/server/detached_response.hpp"
#include "platform/http/server/listener.hpp"
#include "platform/http/server/parked_exchange.hpp"
#include "platform/http/server/request.hpp"
#include "platform/http/server/response_writer.hpp"
#include "platform/http/server/router.hpp"
