#pragma once

// The report folder out of a cluster: a coordinator in a pod or container
// whose folder goes with it serves the folder as one tar for a while after
// the run, at GET /report.tar on its --listen port.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <string>
#include <utility>

#include "platform/core/error.hpp"
#include "platform/http/server/router.hpp"

namespace rig {

// The folder's files (not its subfolders), named "rig-report/FILE", as an
// uncompressed tar (POSIX ustar).
std::pair<std::string, platform::Error> reportTar(const std::string& dir);

// Serves GET /report.tar on `listen` (HOST:PORT) for `time`, the tar made
// when asked, to a caller that shows `token` (Authorization: Bearer) or signs
// the request with it; every other path gets 404. Returns once the time is up.
// The connections serve through `router`, which must outlive `io`'s run: a
// connection may outlast the accepting.
boost::asio::awaitable<platform::Error> serveReportTar(boost::asio::io_context& io, platform::http::Router& router,
                                                       std::string listen, std::string dir, std::chrono::seconds time,
                                                       std::string token);

}  // namespace rig
