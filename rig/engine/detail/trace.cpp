#include "rig/engine/detail/trace.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <string>

namespace rig::engine::detail {

Trace::Trace() {
  const char* streams = std::getenv("RIG_TRACE_STREAMS");
  if (!streams || std::atoll(streams) <= 0) return;
  const char* path = std::getenv("RIG_TRACE_FILE");
  file_ = std::fopen(path && *path ? path : "rig-trace.txt", "w");
  if (file_) streams_ = static_cast<std::uint64_t>(std::atoll(streams));
}

Trace::~Trace() {
  if (file_) std::fclose(file_);
}

void Trace::delivery(std::uint64_t stream, std::int64_t event, int port, std::int64_t realtimeNanos) const {
  std::fprintf(file_, "%llu %lld %d %lld\n", static_cast<unsigned long long>(stream), static_cast<long long>(event),
               port, static_cast<long long>(realtimeNanos));
  std::fflush(file_);
}

int localPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return 0;
}

}  // namespace rig::engine::detail
