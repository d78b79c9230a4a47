#pragma once

// Which handler serves which path.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "platform/http/server/request.hpp"
#include "platform/http/server/response_writer.hpp"

namespace platform::http {

namespace asio = boost::asio;

using Handler = std::function<asio::awaitable<void>(ResponseWriter&, Request&)>;

// Exact-path routes on the percent-decoded path; an unclean path is redirected
// (301) to its clean form, anything else gets 404.
class Router {
 public:
  void handle(std::string path, Handler handler);
  // Serves every path without a route of its own instead of the 404
  // response, as a reverse proxy that forwards whatever it is asked needs.
  void handleOthers(Handler handler);
  asio::awaitable<void> serve(ResponseWriter& w, Request& r) const;

 private:
  std::map<std::string, Handler, std::less<>> routes_;
  Handler others_;
};

// The process-wide router that programs register their routes on.
Router& defaultRouter();

// Collapses "//", drops "." segments and ".." with the segment before it,
// keeps a trailing slash; always begins with "/".
std::string cleanPath(std::string_view path);

}  // namespace platform::http
