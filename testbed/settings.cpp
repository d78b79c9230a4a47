/*
 * Reads the command line into Options. Each option starts from the default already held there;
 * parsing updates the values behind the references, and only afterwards are they copied back.
 */
#include "settings.hpp"

#include "platform/options.hpp"

namespace testbed {

namespace {

// Both ends are allowed: 0 and 65535 pass, while -1 and 65536 get the message.
std::string portCheck(std::int64_t port) { return port >= 0 && port <= 65535 ? "" : "must be from 0 to 65535"; }

}  // namespace

Options readOptions(int argc, char** argv) {
  Options options;
  platform::OptionSet set(argc > 0 ? argv[0] : "gripd");
  auto& port = set.integer("port", options.port, "port for clients, forwarding their own path", portCheck);
  auto& streamPort = set.integer("streamport", options.streamPort, "port for clients, forwarding to the origin's /stream", portCheck);
  auto& publishPort = set.integer("publishport", options.publishPort, "port of the publish endpoint /publish/", portCheck);
  auto& origin = set.text("origin", options.settings.origin, "origin that requests are forwarded to");
  auto& queue = set.integer("queue", static_cast<std::int64_t>(options.settings.queueLimit),
                            "bytes a held connection may fall behind before it is closed",
                            [](std::int64_t bytes) { return bytes >= 1024 ? "" : "must be at least 1024"; });
  set.parseOrExit(argc, argv);
  options.port = port;
  options.streamPort = streamPort;
  options.publishPort = publishPort;
  options.settings.origin = origin;
  // The option's check refuses anything below 1024, so a negative number given there cannot turn
  // into a huge unsigned limit.
  options.settings.queueLimit = static_cast<std::size_t>(queue);
  return options;
}

}  // namespace testbed
