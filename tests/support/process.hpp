#pragma once

// Starts a program for a test with its standard output and error in files,
// waits for what it writes there, and stops it by its own pid. Every test
// that runs a program uses this one runner.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/wait.hpp"

namespace testsupport {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Where a program under test writes its files, /tmp/GROUP-NAME-PID, with
// nothing left there from an earlier run.
inline std::string freshDir(const std::string& group, const std::string& name) {
  std::string dir = "/tmp/" + group + "-" + name + "-" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  return dir;
}

// How many times `needle` is in `text`, not overlapping.
inline std::size_t countOf(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

class Process {
 public:
  // Output in /tmp/NAME.PID.out and .err.
  Process(const std::vector<std::string>& argv, const std::string& name)
      : Process(argv, "/tmp/" + name + "." + std::to_string(getpid()) + ".out",
                "/tmp/" + name + "." + std::to_string(getpid()) + ".err") {}

  Process(const std::vector<std::string>& argv, std::string outPath, std::string errPath)
      : outPath_(std::move(outPath)), errPath_(std::move(errPath)) {
    // Made here, before the program starts, so that no write of its is
    // missed by the watch.
    for (const std::string* path : {&outPath_, &errPath_}) {
      close(open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      fileWrites.watch(*path);
    }
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // The program ends with the test even when the test dies first, so
      // that it never keeps a port (or an inherited lock) after a crash.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { stop(); }

  // Sends SIGTERM (unless the process already ended) and reaps it.
  void stop() {
    if (pid_ <= 0 || exited_) return;
    kill(pid_, SIGTERM);
    wait();
  }

  void signal(int sig) {
    if (!exited_) kill(pid_, sig);
  }

  // Sends `sig` and waits until the process has taken it (it is pending no
  // more) or has ended; false when a minute passes first. Signals sent while
  // the same one is still pending merge into one.
  bool signalAndWaitTaken(int sig) {
    signal(sig);
    return waitUntil([&] { return !pending(sig); });
  }

  // Waits for the process to end (up to `limit`) and returns its exit status,
  // or -1 when it did not end in time (then it is killed).
  int wait(std::chrono::milliseconds limit = waitLimit) {
    if (exited_) return status_;
    if (!waitUntil([&] { return !running(); }, limit)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      exited_ = true;
      status_ = -1;
    }
    return status_;
  }

  // Whether the process still runs; an ended one is reaped.
  bool running() {
    if (pid_ <= 0 || exited_) return false;
    int raw = 0;
    if (waitpid(pid_, &raw, WNOHANG) != pid_) return true;
    exited_ = true;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return false;
  }

  std::string out() const { return readFile(outPath_); }
  std::string err() const { return readFile(errPath_); }
  pid_t pid() const { return pid_; }

  // Polls standard output or error until it holds `text` (at least `times`
  // times); false when a minute passes first.
  bool waitForOut(const std::string& text, std::size_t times = 1) const {
    return waitUntil([&] { return countOf(out(), text) >= times; });
  }
  bool waitForErr(const std::string& text, std::size_t times = 1) const {
    return waitUntil([&] { return countOf(err(), text) >= times; });
  }

 private:
  // Whether `sig` waits to be delivered, to the process or its main thread.
  bool pending(int sig) const {
    if (exited_) return false;
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    const unsigned long long bit = 1ULL << (sig - 1);
    while (std::getline(status, line)) {
      if (line.starts_with("State:") && line.find("zombie") != std::string::npos) return false;
      if ((line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) &&
          (std::stoull(line.substr(7), nullptr, 16) & bit))
        return true;
    }
    return false;
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::string outPath_;
  std::string errPath_;
};

}  // namespace testsupport
