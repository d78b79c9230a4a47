#pragma once

// Programs started by a test, with standard output and error in files, and
// stopped by their own process id.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::string& stdoutPath, const std::string& stderrPath);
  // Stops the program when it still runs.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void signal(int number) const;
  // The exit status, or -1 for any other end; nullopt if it still runs after `within`.
  std::optional<int> wait(std::chrono::milliseconds within);
  // SIGTERM, then SIGKILL if it does not end soon.
  void stop();

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
};

std::string readFile(const std::string& path);
std::size_t countOf(const std::string& text, const std::string& needle);
// Polls `done` every 10 ms until it holds or `within` has passed.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds within);

}  // namespace e2e
