#pragma once

// Runs Debian's `promtool check metrics` on a /metrics body: the linter
// Prometheus itself applies to the text exposition format.

#include <unistd.h>
#include <cstdio>
#include <string>

namespace test {

// promtool's complaints, or "" when it found none; a note when it is missing.
inline std::string promtoolComplaints(const std::string& text) {
  if (access("/usr/bin/promtool", X_OK) != 0) return "promtool is missing: scripts/setup installs it (prometheus)";
  char file[] = "/tmp/promtool-input-XXXXXX";
  int fd = mkstemp(file);
  if (fd < 0) return "cannot make a temporary file";
  bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  std::string said;
  if (written) {
    std::string command = "/usr/bin/promtool check metrics < " + std::string(file) + " 2>&1; echo \"status $?\"";
    FILE* out = popen(command.c_str(), "r");
    char buffer[4096];
    while (out && fgets(buffer, sizeof buffer, out)) said += buffer;
    if (out) pclose(out);
  }
  unlink(file);
  if (!written) return "cannot write the temporary file";
  return said == "status 0\n" ? "" : said;
}

}  // namespace test
