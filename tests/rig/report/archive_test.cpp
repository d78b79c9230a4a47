// The report folder as one tar, as a coordinator in a pod serves it.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "rig/report/archive.hpp"

namespace {

namespace fs = std::filesystem;

// A ustar member's name and size, from its 512-byte header at `at`.
std::pair<std::string, std::size_t> member(const std::string& tar, std::size_t at) {
  std::string name(tar.c_str() + at);
  std::size_t size = std::stoul(tar.substr(at + 124, 11), nullptr, 8);
  return {name, size};
}

TEST(ReportTar, HoldsTheFolderFilesUnderOneFolder) {
  fs::path dir = fs::temp_directory_path() / ("rig-report-tar-" + std::to_string(getpid()));
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "report.json") << "{\"result\":\"ok\"}\n";
  std::ofstream(dir / "summary.txt") << std::string(700, 's');
  std::ofstream(dir / "sub" / "ignored") << "x";

  auto [tar, error] = rig::reportTar(dir.string());
  ASSERT_FALSE(error) << error.text();
  ASSERT_EQ(tar.size() % 512, 0u);
  EXPECT_EQ(tar.substr(257, 5), "ustar");
  auto [first, firstSize] = member(tar, 0);
  EXPECT_EQ(first, "rig-report/report.json");
  EXPECT_EQ(tar.substr(512, firstSize), "{\"result\":\"ok\"}\n");
  std::size_t next = 512 + (firstSize + 511) / 512 * 512;
  auto [second, secondSize] = member(tar, next);
  EXPECT_EQ(second, "rig-report/summary.txt");
  EXPECT_EQ(secondSize, 700u);
  // Two members, then the end: no subfolder.
  EXPECT_EQ(tar.find("ignored"), std::string::npos);

  auto [none, missing] = rig::reportTar((dir / "no-such").string());
  EXPECT_TRUE(missing);
  fs::remove_all(dir);
}

}  // namespace
