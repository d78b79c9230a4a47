/*
 * Turns the process arguments into one Options value, or ends the process when they cannot be
 * used. Each option is first declared on an OptionSet, mostly with its default taken from a fresh
 * Options, and the declaration gives back a reference to the option's value. Parsing comes next,
 * and only then are the references read, checked further where needed and copied into the result.
 * Ranges are checked by small functions handed over with the declaration; the publish address is
 * checked after parsing.
 */
#include "gripd/command_line.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdio>
#include <cstdlib>

#include "gripd/grip/jwt.hpp"
#include "platform/core/log.hpp"
#include "platform/core/options.hpp"
#include "platform/core/quote.hpp"

namespace gripd {

namespace {

constexpr std::size_t randomKeyBytes = 32;

// Takes the full 64-bit value, so 65536 is refused here instead of wrapping to 0 in a narrower
// type. 0 itself passes.
platform::Error portCheck(std::int64_t port) {
  return port >= 0 && port <= 65535 ? platform::Error() : platform::Error("must be from 0 to 65535");
}

// The lower bound rules out a limit of zero, which would expire at once; the upper one is a day,
// 24 * 3600.
platform::Error secondsCheck(std::int64_t seconds) {
  return seconds >= 1 && seconds <= 86400 ? platform::Error() : platform::Error("must be from 1 to 86400");
}

// An option error found after parsing, reported as the parser reports its own.
[[noreturn]] void refuse(const platform::OptionSet& set, const std::string& message) {
  std::fputs((message + "\n" + set.usage()).c_str(), stderr);
  std::exit(2);
}

}  // namespace

// The references declared below must not be read for their final values before parseOrExit; until
// then they cannot reflect the arguments.
Options readOptions(int argc, char** argv) {
  Options options;
  platform::OptionSet set(argc > 0 ? argv[0] : "gripd");
  auto& port = set.integer("port", options.port, "port for clients, forwarding their own path", portCheck);
  auto& streamPort =
      set.integer("streamport", options.streamPort, "port for clients, forwarding to the origin's /stream", portCheck);
  auto& publishPort =
      set.integer("publishport", options.publishPort, "port of the publish endpoint /publish/", portCheck);
  auto& publishAddr = set.text("publish-addr", "",
                               "address the publish endpoint listens on, such as 0.0.0.0 or :: for every interface; "
                               "empty: loopback only (127.0.0.1 and ::1)");
  auto& publishKey = set.text("publish-key", "",
                              "key publishers must show as \"Authorization: Bearer KEY\" or sign an HS256 JWT with; "
                              "empty: no key asked");
  auto& sigKey = set.text("sig-key", "",
                          "key that signs the Grip-Sig JWT sent with every request to the origin; "
                          "empty: a random key made at start");
  auto& sigIss = set.text("sig-iss", options.settings.sigIss, "\"iss\" claim of the Grip-Sig JWT");
  auto& origin = set.text("origin", options.settings.origin, "origin that requests are forwarded to");
  auto& queue = set.integer("queue", static_cast<std::int64_t>(options.settings.queueLimit),
                            "bytes a held connection may fall behind before it is closed", [](std::int64_t bytes) {
                              // This bound also rules out negative numbers, which the later cast
                              // to std::size_t would turn into huge limits.
                              return bytes >= 1024 ? platform::Error() : platform::Error("must be at least 1024");
                            });
  auto& metricsPort = set.integer("metrics-port", 0,
                                  "port serving /metrics (Prometheus text format) on the publish endpoint's "
                                  "address; 0: none",
                                  portCheck);
  // The cast to whole seconds drops fractions: a default of 1500 ms would be offered as 1 and
  // stored back as 1 s, even with no option given.
  auto& originTimeout = set.integer(
      "origin-timeout", std::chrono::duration_cast<std::chrono::seconds>(options.settings.originTimeout).count(),
      "seconds the origin may take to answer a forwarded request before its caller gets 504", secondsCheck);
  auto& headerTimeout = set.integer(
      "header-timeout", std::chrono::duration_cast<std::chrono::seconds>(options.headerTimeout).count(),
      "seconds a caller or publisher may take to send a whole request header before it is disconnected", secondsCheck);
  auto& bodyTimeout = set.integer(
      "body-timeout", std::chrono::duration_cast<std::chrono::seconds>(options.bodyTimeout).count(),
      "seconds a caller or publisher may take to send a whole request body, from when it is first read, before it is "
      "disconnected",
      secondsCheck);
  set.parseOrExit(argc, argv);
  // Empty means loopback and is no parsable address, so it skips the check. Host names such as
  // localhost are refused, since nothing is resolved here.
  if (!publishAddr.empty()) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(publishAddr, ec);
    if (ec) refuse(set, "invalid value " + platform::quote(publishAddr) + " for flag -publish-addr: not an IP address");
  }
  options.port = port;
  options.streamPort = streamPort;
  options.publishPort = publishPort;
  options.publishAddr = publishAddr;
  options.metricsPort = metricsPort;
  options.settings.publishKey = publishKey;
  options.settings.sigIss = sigIss;
  options.settings.sigKey = sigKey;
  // An option given as empty counts as absent. The generated key differs from start to start, so a
  // verifier cannot keep it across restarts.
  if (sigKey.empty()) {
    auto [key, err] = jwt::randomKey(randomKeyBytes);
    if (err) platform::log::fatal("cannot make a Grip-Sig key:", err);
    options.settings.sigKey = std::move(key);
    options.randomSigKey = true;
  }
  options.settings.origin = origin;
  options.settings.queueLimit = static_cast<std::size_t>(queue);
  options.settings.originTimeout = std::chrono::seconds(originTimeout);
  options.headerTimeout = std::chrono::seconds(headerTimeout);
  options.bodyTimeout = std::chrono::seconds(bodyTimeout);
  return options;
}

}  // namespace gripd
