/*
 * Forks and execs a program for a test, then follows it by process id until it has been reaped.
 * The end is noticed only inside wait, which polls a non-blocking waitpid through waitUntil and
 * sets ended_. From then on signal, wait and stop leave the process id alone. The destructor goes
 * through stop, so a child still running is ended with its owner.
 */
#include "process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace e2e {

Process::Process(const std::vector<std::string>& argv, const std::string& stdoutPath, const std::string& stderrPath) {
  // The pointers borrow the strings of argv, and execv needs the closing null. Building the array
  // before the fork spares the child any allocation.
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // The program ends with the test even when the test dies first, so
    // that it never keeps a port (or an inherited lock) after a crash.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal will come; a changed parent id
    // reveals that.
    if (::getppid() != parent) ::_exit(127);
    int out = ::open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0) ::_exit(127);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
}

Process::~Process() { stop(); }

void Process::signal(int number) const {
  // Once reaped, the id may belong to another process, and kill with -1 would signal every process
  // it may reach.
  if (pid_ > 0 && !ended_) ::kill(pid_, number);
}

std::optional<int> Process::wait(std::chrono::milliseconds within) {
  if (pid_ <= 0 || ended_) return -1;
  std::optional<int> result;
  waitUntil(
      [&] {
        int status = 0;
        // WNOHANG yields 0 while the child runs, so polling goes on.
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        ended_ = true;
        result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
      },
      within);
  return result;
}

void Process::stop() {
  if (pid_ <= 0 || ended_) return;
  signal(SIGTERM);
  if (wait(std::chrono::seconds(3))) return;
  signal(SIGKILL);
  wait(std::chrono::seconds(3));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

std::size_t countOf(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // The search resumes behind each match, so overlaps do not count: "aa" occurs once in "aaa".
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    // Checked before the deadline, so a zero `within` still gets one try.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace e2e
