/*
 * Replaces a file's contents through plain system calls and returns the first failure of open,
 * write or close.
 */
#include "rig/report/write_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace rig {

platform::Error writeFile(const std::string& path, std::string_view text) {
  std::string name = std::filesystem::path(path).filename().string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return platform::Error(name + ": " + std::strerror(errno));
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is built before close, which may change errno.
      platform::Error error(name + ": " + std::strerror(errno));
      ::close(fd);
      return error;
    }
    // A write may take only part of the text; the rest goes in the next round.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) return platform::Error(name + ": " + std::strerror(errno));
  return {};
}

}  // namespace rig
