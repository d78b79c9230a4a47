#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/log.hpp"
#include "platform/core/task.hpp"
#include "platform/http/headers.hpp"

using namespace platform;

namespace {

// Runs fn with standard error (or output) sent to a temporary file and
// returns what was written.
std::string capture(int fd, const std::function<void()>& fn) {
  std::FILE* file = std::tmpfile();
  int saved = dup(fd);
  dup2(fileno(file), fd);
  fn();
  dup2(saved, fd);
  close(saved);
  std::string text;
  std::rewind(file);
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  std::fclose(file);
  return text;
}

// The same through a pipe, drained by a thread of its own as a reading
// process would.
std::string captureThroughPipe(int fd, const std::function<void()>& fn) {
  int ends[2];
  if (pipe(ends) != 0) return "pipe failed";
  std::string text;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = read(ends[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  });
  int saved = dup(fd);
  dup2(ends[1], fd);
  close(ends[1]);
  fn();
  dup2(saved, fd);
  close(saved);
  reader.join();
  close(ends[0]);
  return text;
}

HeaderSet sampleHeader() {
  HeaderSet h;
  h.add("grip-hold", "stream");
  h.add("Content-Type", "text/event-stream");
  h.add("X-Many", "a");
  h.add("x-many", "b");
  return h;
}

}  // namespace

struct FormCase {
  const char* name;
  std::function<void()> call;
  std::string expected;
};

TEST(Log, FormsRenderOperandsWithTheirSpacingRules) {
  log::setPrefix(log::Prefix::None);
  Error err("boom");
  std::vector<FormCase> cases = {
      {"line joins with one blank", [&] { log::line("err reading event: ", err); }, "err reading event:  boom\n"},
      {"line of integers", [&] { log::line(1, 2, "x"); }, "1 2 x\n"},
      {"print adds no blank next to text", [&] { log::print("failed to read bytes: ", Error::eof()); },
       "failed to read bytes: EOF\n"},
      {"print adds a blank between non-text", [&] { log::print(1, 2, "a", 3); }, "1 2a3\n"},
      {"one operand is just its text", [&] { log::print(err); }, "boom\n"},
      {"no second line feed", [&] { log::line("ends\n"); }, "ends\n"},
      {"format expands verbs", [&] { log::format("client %d got event: %s \n", 7, std::string("a\nb")); },
       "client 7 got event: a\nb \n"},
      {"format with an empty block", [&] { log::format("client %d got event: %s \n", 0, std::string()); },
       "client 0 got event:  \n"},
      {"header set rendering", [&] { log::line("response headers: ", render(sampleHeader())); },
       "response headers:  map[Content-Type:[text/event-stream] Grip-Hold:[stream] X-Many:[a b]]\n"},
      {"empty header set", [&] { log::line(render(HeaderSet())); }, "map[]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(capture(STDERR_FILENO, c.call), c.expected) << c.name;
}

TEST(Log, PrefixesAndProgressLines) {
  log::setPrefix(log::Prefix::SourceLine);
  std::string line = capture(STDERR_FILENO, [] { log::line("waiting for event"); });
  EXPECT_EQ(line, "log_test.cpp:" + std::to_string(__LINE__ - 1) + ": waiting for event\n");

  log::setPrefix(log::Prefix::TimeOfDay);
  line = capture(STDERR_FILENO, [] { log::line("serving"); });
  ASSERT_EQ(line.size(), std::string("HH:MM:SS serving\n").size());
  EXPECT_EQ(line[2], ':');
  EXPECT_EQ(line[5], ':');
  EXPECT_EQ(line.substr(8), " serving\n");

  EXPECT_EQ(capture(STDOUT_FILENO, [] { log::out("writing to response: ", ""); }), "writing to response:  \n");
  log::setPrefix(log::Prefix::None);
}

// A batch renders each line as its own call would, prefix included, and
// writes nothing until it is written.
TEST(Log, BatchWritesItsLinesTogetherAsSeparateCallsWould) {
  log::setPrefix(log::Prefix::SourceLine);
  std::string separate = capture(STDERR_FILENO, [] {
    log::format("client %d got event: %s \n", 7, "data: x");
    log::line("waiting for event");
  });
  std::string held = "unset";
  std::string batched = capture(STDERR_FILENO, [&] {
    log::Batch lines;
    lines.format("client %d got event: %s \n", 7, "data: x");
    lines.line("waiting for event");
    held = capture(STDERR_FILENO, [] {});
    lines.write();
    lines.write();
  });
  log::setPrefix(log::Prefix::None);
  EXPECT_EQ(held, "");
  // Same lines; only the source line numbers of the calls differ.
  auto withoutLineNumbers = [](const std::string& text) {
    return std::regex_replace(text, std::regex(":[0-9]+:"), ":N:");
  };
  EXPECT_EQ(withoutLineNumbers(batched), withoutLineNumbers(separate));
  EXPECT_NE(batched.find("log_test.cpp:"), std::string::npos);
}

// Lines handed over with writeSoon wait until the handlers that were ready
// with them have run, and leave before any later line of the thread: the
// order of the thread's lines is the order in which they were logged.
TEST(Log, LinesWrittenSoonLeaveAfterTheReadyHandlersInOrder) {
  boost::asio::io_context io;
  off_t writtenBeforeTheDirectLine = -1;
  auto soon = [&](const char* text) {
    log::Batch lines;
    lines.line(text);
    lines.writeSoon(io.get_executor());
  };
  std::string out = capture(STDERR_FILENO, [&] {
    boost::asio::post(io, [&] { soon("a"); });
    boost::asio::post(io, [&] {
      soon("b");
      struct stat written {};
      fstat(STDERR_FILENO, &written);
      writtenBeforeTheDirectLine = written.st_size;
      log::line("c");
    });
    boost::asio::post(io, [&] { soon("d"); });
    io.run();
  });
  EXPECT_EQ(writtenBeforeTheDirectLine, 0);
  EXPECT_EQ(out, "a\nb\nc\nd\n");
}

// Lines handed over to be written within a time wait for it, and the
// thread's lines handed over meanwhile leave with them.
TEST(Log, LinesWrittenWithinATimeWaitForIt) {
  boost::asio::io_context io;
  off_t writtenByTheSecond = -1;
  std::string out = capture(STDERR_FILENO, [&] {
    boost::asio::post(io, [&] {
      log::Batch lines;
      lines.line("a");
      lines.writeSoon(io.get_executor(), std::chrono::milliseconds(300));
    });
    boost::asio::post(io, [&] {
      log::Batch lines;
      lines.line("b");
      lines.writeSoon(io.get_executor(), std::chrono::milliseconds(300));
      struct stat written {};
      fstat(STDERR_FILENO, &written);
      writtenByTheSecond = written.st_size;
    });
    io.run();
  });
  EXPECT_EQ(writtenByTheSecond, 0);
  EXPECT_EQ(out, "a\nb\n");
}

// Lines from many threads reach a file or a pipe whole, short ones (one write
// call) mixed with ones longer than a pipe takes at once.
TEST(Log, LinesFromManyThreadsStayWhole) {
  log::setPrefix(log::Prefix::None);
  const std::string shortBlock(3000, 'x');
  const std::string longBlock(3 * PIPE_BUF, 'y');
  for (auto* sink : {&capture, &captureThroughPipe}) {
    std::string text = sink(STDERR_FILENO, [&] {
      std::vector<std::thread> threads;
      for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
          for (int i = 0; i < 200; ++i)
            log::format("client %d got event: %s \n", t, i % 10 == t ? longBlock : shortBlock);
        });
      for (auto& thread : threads) thread.join();
    });
    std::size_t lines = 0;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      ASSERT_NE(end, std::string::npos);
      std::string_view line(text.data() + start, end - start);
      ASSERT_TRUE(line.starts_with("client ") && (line.ends_with(shortBlock + " ") || line.ends_with(longBlock + " ")))
          << "a line was torn";
      ++lines;
      start = end + 1;
    }
    EXPECT_EQ(lines, 800u);
  }
}

// Entries sent as messages come back as the entries they were, whatever
// lines their text holds: a line shaped like another entry inside one stays
// inside it. Many short entries share a message within the size it may
// take; an entry larger than that goes alone.
TEST(Log, EntriesSentAsMessagesComeBackWhole) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
  std::vector<std::string> sent{
      "client.cpp:52: client 1 got event: id: 2\nclient.cpp:52: client 0 got event: id: 2 \n"};
  for (int i = 0; i < 600; ++i) sent.push_back("client.cpp:52: client " + std::to_string(i) + " got event: x \n");
  sent.push_back(std::string(log::messageBytes + 100, 'y'));
  sent.push_back("waiting for event\n");
  std::string text;
  std::vector<std::size_t> entryEnds;
  for (const std::string& entry : sent) {
    text += entry;
    entryEnds.push_back(text.size());
  }
  std::thread sender([&] {
    log::detail::sendEntries(ends[1], text, entryEnds);
    close(ends[1]);
  });
  std::vector<std::string> got;
  std::vector<std::string_view> entries;
  std::size_t messages = 0;
  std::vector<char> buffer(1 << 17);
  ssize_t n;
  while ((n = recv(ends[0], buffer.data(), buffer.size(), 0)) > 0) {
    ++messages;
    std::string_view message(buffer.data(), static_cast<std::size_t>(n));
    ASSERT_TRUE(log::entriesOf(message, entries));
    EXPECT_TRUE(message.size() <= log::messageBytes || entries.size() == 1) << message.size();
    for (std::string_view entry : entries) got.emplace_back(entry);
  }
  sender.join();
  close(ends[0]);
  EXPECT_EQ(got, sent);
  EXPECT_GT(messages, 2u);
  EXPECT_LT(messages, 10u);
}

// What the logger did not send (a runtime's report written straight to the
// socket) or a message cut short is not taken for entries.
TEST(Log, OnlyTheLoggersMessagesAreReadAsEntries) {
  auto message = [](std::vector<std::uint32_t> words, std::string text) {
    std::string bytes(words.size() * 4, '\0');
    std::memcpy(bytes.data(), words.data(), bytes.size());
    std::memcpy(bytes.data(), "\0log", 4);
    return bytes + text;
  };
  struct Case {
    const char* name;
    std::string message;
    bool entries;
  };
  const Case cases[] = {
      {"two entries", message({0, 2, 3, 2}, "abcde"), true},
      {"plain text", "terminate called after throwing\n", false},
      {"no entries", message({0, 0}, ""), false},
      {"lengths past the end", message({0, 2, 3, 9}, "abcde"), false},
      {"text after the entries", message({0, 1, 3}, "abcde"), false},
      {"count past the end", message({0, 70000}, "abc"), false},
      {"cut inside the header", message({0, 1}, "").substr(0, 6), false},
  };
  std::vector<std::string_view> entries;
  for (const Case& c : cases) {
    EXPECT_EQ(log::entriesOf(c.message, entries), c.entries) << c.name;
    EXPECT_TRUE(c.entries || entries.empty()) << c.name;
  }
  ASSERT_TRUE(log::entriesOf(cases[0].message, entries));
  EXPECT_EQ(entries, (std::vector<std::string_view>{"abc", "de"}));
}

TEST(Log, FatalWritesItsLineAndExitsWithStatusOne) {
  EXPECT_EXIT(
      {
        log::setPrefix(log::Prefix::None);
        log::fatal("failed to read bytes: ", Error::canceled());
      },
      testing::ExitedWithCode(1), "failed to read bytes: context canceled");
}

namespace {

boost::asio::awaitable<void> failing() {
  throw std::length_error("field value too large");
  co_return;
}

boost::asio::awaitable<int> succeeding() { co_return 1; }

// A task that runs alone and throws leaves a line naming what it served and
// the exception; one that ends well leaves nothing.
TEST(TaskFailure, IsLoggedWithItsSubject) {
  log::setPrefix(log::Prefix::None);
  std::string text = capture(STDERR_FILENO, [] {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, failing(), logFailure([] { return std::string("connection from 127.0.0.1:5"); }));
    boost::asio::co_spawn(io, succeeding(), logFailure([] { return std::string("quiet"); }));
    io.run();
  });
  EXPECT_EQ(text, "connection from 127.0.0.1:5: task ended by an exception: field value too large\n");
}

}  // namespace
