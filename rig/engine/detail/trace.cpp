/*
 * Writes one text line per traced delivery to a file chosen through the environment, and names a
 * socket's two ends for that line; without a positive stream count nothing is opened.
 */
#include "rig/engine/detail/trace.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <string>

namespace rig::engine::detail {

Trace::Trace() {
  // atoll reads leading digits and gives 0 for plain text, so "12x" traces 12 and "all" turns
  // tracing off.
  const char* streams = std::getenv("RIG_TRACE_STREAMS");
  if (!streams || std::atoll(streams) <= 0) return;
  const char* path = std::getenv("RIG_TRACE_FILE");
  file_ = std::fopen(path && *path ? path : "rig-trace.txt", "w");
  // Set only once the file is open, because delivery() prints to file_ without checking it for
  // null.
  if (file_) streams_ = static_cast<std::uint64_t>(std::atoll(streams));
}

Trace::~Trace() {
  if (file_) std::fclose(file_);
}

void Trace::delivery(std::uint64_t stream, std::int64_t event, const std::string& connection,
                     std::int64_t realtimeNanos) const {
  // The two dashes stand for both addresses, so a line keeps five fields: "3 7 - - 0".
  std::fprintf(file_, "%llu %lld %s %lld\n", static_cast<unsigned long long>(stream), static_cast<long long>(event),
               connection.empty() ? "- -" : connection.c_str(), static_cast<long long>(realtimeNanos));
  // Flushed per line, so that lines already written outlast a crash.
  std::fflush(file_);
}

namespace {

// "ADDRESS:PORT" of an IPv4 or IPv6 socket address, empty for any other.
std::string addressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    if (!inet_ntop(AF_INET, &in.sin_addr, text, sizeof text)) return {};
    return std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (!inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text)) return {};
    // IPv6 gets no brackets, as in "::1:8080": the port follows the last colon.
    return std::string(text) + ":" + std::to_string(ntohs(in6.sin6_port));
  }
  return {};
}

}  // namespace

std::string connectionOf(int fd) {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t localLength = sizeof local;
  socklen_t peerLength = sizeof peer;
  // getpeername fails on an unconnected socket, which yields empty.
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
    return {};
  std::string from = addressText(local);
  std::string to = addressText(peer);
  if (from.empty() || to.empty()) return {};
  return from + " " + to;
}

}  // namespace rig::engine::detail
