#pragma once

// Runs a program under test with its standard output and standard error in
// files, and stops it by its own pid.

#include <sys/types.h>

#include <chrono>
#include <string>

namespace program {

// How many times `part` is in `text`, not overlapping.
int occurrences(const std::string& text, const std::string& part);

class Process {
 public:
  explicit Process(const std::string& path);
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();  // kills the process if it still runs

  std::string out() const;  // standard output so far
  std::string err() const;  // standard error so far
  // Polls the output until it holds `text`; false when the wait limit passes.
  bool waitForOut(const std::string& text) const;
  bool waitForErr(const std::string& text) const;
  // Polls standard error until it holds `text` at least `times` times.
  bool waitForErr(const std::string& text, int times) const;
  // The exit status once the process has ended on its own, -1 when it did
  // not end within `limit` or ended by a signal.
  int waitForExit(std::chrono::milliseconds limit);
  bool running();

 private:
  pid_t pid_ = -1;
  std::string directory_;
  int status_ = -1;
};

}  // namespace program
