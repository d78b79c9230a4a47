/*
 * Checks the exact text that the log calls write to standard error and standard output. capture
 * points a descriptor at a temporary file while a callback logs, and the tests compare the text
 * read back; the fatal call ends its process, so it runs as a death test instead. The prefix
 * outlasts the call that sets it, so each test chooses one before it logs.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.hpp"

using namespace platform;

namespace {

// Runs fn with standard error (or output) sent to a temporary file and
// returns what was written.
std::string capture(int fd, const std::function<void()>& fn) {
  std::FILE* file = std::tmpfile();
  int saved = dup(fd);
  dup2(fileno(file), fd);
  fn();
  // Text that fn leaves in a user-space buffer would go to the restored descriptor and be missing
  // from the result, so fn must have flushed it by now.
  dup2(saved, fd);
  close(saved);
  std::string text;
  // The redirected descriptor shares its offset with `file`, so after fn it stands behind the
  // written text and a read would return nothing.
  std::rewind(file);
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  std::fclose(file);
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
  // line puts a blank between operands even after text that ends in one, hence the two blanks
  // before `boom`. print puts one just between two operands that are both not text, so 1, 2, "a",
  // 3 gives `1 2a3`.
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
      {"header set rendering", [&] { log::line("response headers: ", sampleHeader()); },
       "response headers:  map[Content-Type:[text/event-stream] Grip-Hold:[stream] X-Many:[a b]]\n"},
      {"empty header set", [&] { log::line(HeaderSet()); }, "map[]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(capture(STDERR_FILENO, c.call), c.expected) << c.name;
}

TEST(Log, PrefixesAndProgressLines) {
  log::setPrefix(log::Prefix::SourceLine);
  std::string line = capture(STDERR_FILENO, [] { log::line("waiting for event"); });
  // The logging call must stay on the line directly above, since `__LINE__ - 1` names it.
  EXPECT_EQ(line, "log_test.cpp:" + std::to_string(__LINE__ - 1) + ": waiting for event\n");

  log::setPrefix(log::Prefix::TimeOfDay);
  line = capture(STDERR_FILENO, [] { log::line("serving"); });
  // Guards the indexing below: the clock takes 8 characters, with colons at 2 and 5, and its value
  // is left unchecked.
  ASSERT_EQ(line.size(), std::string("HH:MM:SS serving\n").size());
  EXPECT_EQ(line[2], ':');
  EXPECT_EQ(line[5], ':');
  EXPECT_EQ(line.substr(8), " serving\n");

  EXPECT_EQ(capture(STDOUT_FILENO, [] { log::out("writing to response: ", ""); }), "writing to response:  \n");
  log::setPrefix(log::Prefix::None);
}

TEST(Log, LinesFromManyThreadsStayWhole) {
  log::setPrefix(log::Prefix::None);
  const std::string block(3000, 'x');
  std::string text = capture(STDERR_FILENO, [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) log::format("client %d got event: %s \n", t, block);
      });
    for (auto& thread : threads) thread.join();
  });
  std::size_t lines = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string_view line(text.data() + start, end - start);
    // Text of another thread inside a line would break its start or its run of 3000 x's; the total
    // of 4 threads times 200 lines then shows that none was dropped.
    ASSERT_TRUE(line.starts_with("client ") && line.ends_with(block + " ")) << "a line was torn";
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, 800u);
}

TEST(Log, FatalWritesItsLineAndExitsWithStatusOne) {
  EXPECT_EXIT(
      {
        log::setPrefix(log::Prefix::None);
        log::fatal("failed to read bytes: ", Error::canceled());
      },
      testing::ExitedWithCode(1), "failed to read bytes: context canceled");
}
