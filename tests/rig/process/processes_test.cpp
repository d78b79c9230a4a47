// The rig's programs and tasks: what goes wrong in them reaches the run.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "rig/process/processes.hpp"
#include "rig/process/task.hpp"
#include "tests/support/peer.hpp"
#include "tests/support/process.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::string freshDir(const std::string& name) {
  std::string dir = testsupport::freshDir("rig-processes", name);
  fs::create_directories(dir);
  return dir;
}

TEST(Process, ALogThatCannotBeWrittenIsNamed) {
  std::string dir = freshDir("logs");
  for (const char* blocked : {"p.out", "p.log"}) {
    SCOPED_TRACE(blocked);
    fs::remove_all(dir + "/p.out");
    fs::remove_all(dir + "/p.log");
    fs::create_directories(dir + "/" + blocked);  // a folder where the file would go
    asio::io_context io;
    auto [process, error] = rig::Process::start(io, "p", {"/bin/true"}, dir, {}, {});
    EXPECT_EQ(process, nullptr);
    EXPECT_NE(error.text().find(dir + "/" + blocked + ":"), std::string::npos) << error.text();
  }
  fs::remove_all(dir);
}

TEST(Process, ASinkThatThrowsIsReportedAndThePipeStillReadToItsEnd) {
  std::string dir = freshDir("sink");
  asio::io_context io;
  int lines = 0;
  rig::LineSink onErr = [&lines](std::string_view line, rig::Clock::time_point) {
    if (++lines == 2) throw std::runtime_error("cannot take \"" + std::string(line) + "\"");
  };
  // More than a pipe holds after the throw: a reader that stopped would block the writer.
  std::string script = "echo one >&2; echo two >&2; head -c 200000 /dev/zero | tr '\\0' x >&2; echo >&2; echo end";
  auto [process, error] = rig::Process::start(io, "p", {"/bin/sh", "-c", script}, dir, {}, std::move(onErr));
  ASSERT_FALSE(error) << error.text();
  asio::co_spawn(io, rig::stopAll({process.get()}, 0, std::chrono::seconds(60)), [](std::exception_ptr) {});
  io.run();
  EXPECT_EQ(process->end().status, 0);
  EXPECT_EQ(process->readFailure(), "reading p's error output: cannot take \"two\"");
  EXPECT_EQ(lines, 2);
  EXPECT_EQ(fs::file_size(dir + "/p.log"), 8u + 200'001u);
  EXPECT_EQ(process->lastOutLine(), "end");
  fs::remove_all(dir);
}

// The reader takes lines in pieces while they keep coming and waits for
// them after a quiet spell: every line once, in order, the log whole.
TEST(Process, LinesInBurstsAndAfterAQuietSpellAreEachTakenOnceInOrder) {
  std::string dir = freshDir("bursts");
  asio::io_context io;
  std::vector<std::string> lines;
  rig::LineSink onErr = [&lines](std::string_view line, rig::Clock::time_point) { lines.emplace_back(line); };
  std::string script = "seq 1 30000 >&2; sleep 0.2; echo after >&2; printf unended >&2";
  auto [process, error] = rig::Process::start(io, "p", {"/bin/sh", "-c", script}, dir, {}, std::move(onErr));
  ASSERT_FALSE(error) << error.text();
  asio::co_spawn(io, rig::stopAll({process.get()}, 0, std::chrono::seconds(60)), [](std::exception_ptr) {});
  io.run();
  std::vector<std::string> expected;
  std::string log;
  for (int i = 1; i <= 30000; ++i) {
    expected.push_back(std::to_string(i));
    log += std::to_string(i) + "\n";
  }
  expected.insert(expected.end(), {"after", "unended"});
  log += "after\nunended";
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(testsupport::readFile(dir + "/p.log"), log);
  EXPECT_EQ(process->lastLine(), "unended");
  fs::remove_all(dir);
}

// Read as entries, each write of the program is one entry, however many
// lines it spans; thousands of them each once, in order, the log whole.
TEST(Process, EachWriteIsOneEntryWithEntries) {
  std::string dir = freshDir("entries");
  asio::io_context io;
  std::vector<std::string> entries;
  rig::LineSink onErr = [&entries](std::string_view entry, rig::Clock::time_point) { entries.emplace_back(entry); };
  std::string script =
      "printf 'one\\ntwo: x\\n' >&2; i=0; while [ $i -lt 3000 ]; do echo $i >&2; i=$((i+1)); done; printf last >&2";
  auto [process, error] =
      rig::Process::start(io, "p", {"/bin/sh", "-c", script}, dir, {}, std::move(onErr), {}, rig::Framing::Entries);
  ASSERT_FALSE(error) << error.text();
  asio::co_spawn(io, rig::stopAll({process.get()}, 0, std::chrono::seconds(60)), [](std::exception_ptr) {});
  io.run();
  std::vector<std::string> expected{"one\ntwo: x"};
  std::string log = "one\ntwo: x\n";
  for (int i = 0; i < 3000; ++i) {
    expected.push_back(std::to_string(i));
    log += std::to_string(i) + "\n";
  }
  expected.push_back("last");
  EXPECT_EQ(entries, expected);
  EXPECT_EQ(testsupport::readFile(dir + "/p.log"), log + "last");
  EXPECT_EQ(process->lastLine(), "last");
  EXPECT_EQ(process->end().status, 0);
  fs::remove_all(dir);
}

// A log that keeps a sample and the errors: the first lines whole up to the
// sample's size, then only the lines the run wants; every line still reaches
// the sink. A log that keeps nothing stays empty.
TEST(Process, ALogKeepsItsSampleAndTheErrorsOrNothing) {
  std::string dir = freshDir("keeping");
  std::string script = "seq 1 2000 >&2; echo ERR one >&2; seq 1 10 >&2; printf 'ERR two' >&2";
  for (auto mode : {rig::LogKeeping::Mode::Sample, rig::LogKeeping::Mode::None}) {
    asio::io_context io;
    std::size_t lines = 0;
    rig::LineSink onErr = [&lines](std::string_view, rig::Clock::time_point) { ++lines; };
    rig::LogKeeping keeping{mode, 10, [](std::string_view line) { return line.starts_with("ERR"); }};
    auto [process, error] =
        rig::Process::start(io, "p", {"/bin/sh", "-c", script}, dir, {}, std::move(onErr), std::move(keeping));
    ASSERT_FALSE(error) << error.text();
    asio::co_spawn(io, rig::stopAll({process.get()}, 0, std::chrono::seconds(60)), [](std::exception_ptr) {});
    io.run();
    EXPECT_EQ(lines, 2012u);
    std::string kept = mode == rig::LogKeeping::Mode::Sample ? "1\n2\n3\n4\n5\nERR one\nERR two\n" : "";
    EXPECT_EQ(testsupport::readFile(dir + "/p.log"), kept);
  }
  fs::remove_all(dir);
}

// A child forked from a large process is measured as itself: wait4's peak
// would count the parent's pages from before the exec.
TEST(Process, APeakIsTheProgramsOwnNotItsForkedParents) {
  std::string dir = freshDir("peak");
  std::vector<char> ballast(256 << 20, 1);  // 256 MiB resident in this process
  asio::io_context io;
  bool ready = false;
  rig::LineSink onOut = [&ready](std::string_view line, rig::Clock::time_point) { ready = ready || line == "ready"; };
  auto [process, error] =
      rig::Process::start(io, "p", {"/bin/sh", "-c", "echo ready; exec sleep 60"}, dir, std::move(onOut), {});
  ASSERT_FALSE(error) << error.text();
  while (!ready && !process->reap()) io.run_one_for(std::chrono::seconds(60));
  ASSERT_TRUE(ready);
  asio::co_spawn(io, rig::stopAll({process.get()}, SIGTERM, std::chrono::seconds(60)), [](std::exception_ptr) {});
  io.run();
  EXPECT_GT(process->end().peakKiB, 0);
  EXPECT_LT(process->end().peakKiB, 64 << 10) << "ballast " << ballast.size();
  fs::remove_all(dir);
}

TEST(Task, WhatAnUnawaitedTaskThrowsReachesItsOwner) {
  asio::io_context io;
  std::vector<std::string> failures;
  int ended = 0;
  auto throws = []() -> asio::awaitable<void> {
    throw std::length_error("field value too large");
    co_return;
  };
  auto fine = []() -> asio::awaitable<void> { co_return; };
  rig::spawnTask(
      io, throws(), [&](const std::string& m) { failures.push_back(m); }, [&] { ++ended; });
  rig::spawnTask(
      io, fine(), [&](const std::string& m) { failures.push_back(m); }, [&] { ++ended; });
  io.run();
  EXPECT_EQ(failures, std::vector<std::string>{"field value too large"});
  EXPECT_EQ(ended, 2);
}

}  // namespace
