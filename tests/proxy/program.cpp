/*
 * Spawns a child process and learns about it in two ways: by reading its output files again and
 * again, and by asking the kernel whether it has ended. pid_ is the shared state: it holds a child
 * not yet reaped, or -1 when there is none. running() is where a child that ended by itself is
 * reaped and its status kept, and both waitForExit and the destructor go through it.
 */
#include "program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace program {

namespace {

using namespace std::chrono_literals;

constexpr auto waitLimit = 60s;

std::string contents(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

template <typename Ready>
bool pollUntil(Ready ready, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The condition is tried before the clock, so it is tested at least once even with a limit of
    // zero.
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace

// Resumes behind each match, so "aa" occurs twice in "aaaa". `part` must not be empty, or the
// search would stay in place for ever.
int occurrences(const std::string& text, const std::string& part) {
  int count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

Process::Process(const std::string& path) {
  char pattern[] = "/tmp/proxy-test-XXXXXX";
  directory_ = ::mkdtemp(pattern);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (directory_ + "/out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (directory_ + "/err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

Process::~Process() {
  // running() has reaped a child that already ended, so just a live one is killed; the wait then
  // avoids a zombie before its files are removed.
  if (running()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::filesystem::remove_all(directory_);
}

std::string Process::out() const { return contents(directory_ + "/out"); }
std::string Process::err() const { return contents(directory_ + "/err"); }

bool Process::waitForOut(const std::string& text) const {
  return pollUntil([&] { return out().find(text) != std::string::npos; }, waitLimit);
}

bool Process::waitForErr(const std::string& text) const {
  return pollUntil([&] { return err().find(text) != std::string::npos; }, waitLimit);
}

bool Process::waitForErr(const std::string& text, int times) const {
  return pollUntil([&] { return occurrences(err(), text) >= times; }, waitLimit);
}

bool Process::running() {
  if (pid_ < 0) return false;
  int status = 0;
  // With WNOHANG the call returns 0 while the child runs and its pid once it is reaped. That works
  // once per child, so the status is stored and pid_ cleared; a later kill could otherwise hit a
  // reused pid.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  pid_ = -1;
  return false;
}

int Process::waitForExit(std::chrono::milliseconds limit) {
  if (!pollUntil([&] { return !running(); }, limit)) return -1;
  return status_;
}

}  // namespace program
