// Reading the intermediary's own processes: by pid, or by a cgroup's files.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "rig/process/watched.hpp"

namespace {

namespace fs = std::filesystem;

// Reads CPU time and resident memory of watched processes from two sources: a cgroup's files,
// imitated here in a temporary folder, and live pids, for which the test uses its own process. The
// checking and parsing functions return an error that is true when something is wrong, so
// EXPECT_FALSE on them means success.
TEST(Watched, ACgroupsUsageIsItsCpuStatAndMemoryCurrent) {
  fs::path dir = fs::temp_directory_path() / ("rig-watched-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "cpu.stat") << "usage_usec 2500000\nuser_usec 2000000\nsystem_usec 500000\n";
  std::ofstream(dir / "memory.current") << "10485760\n";
  rig::Watched watched;
  watched.cgroup = dir.string();
  auto usage = rig::readWatched(watched);
  ASSERT_TRUE(usage);
  // 2500000 microseconds of usage_usec are 2.5 s; the user and system lines already add up to that
  // and must not be counted again.
  EXPECT_DOUBLE_EQ(usage->cpuSeconds, 2.5);
  EXPECT_EQ(usage->residentBytes, 10485760);
  EXPECT_FALSE(rig::checkCgroup(dir.string()));
  fs::remove(dir / "memory.current");
  EXPECT_TRUE(rig::checkCgroup(dir.string()));
  fs::remove_all(dir);
  EXPECT_FALSE(rig::parseCgroupCpuSeconds("user_usec 5\n"));
}

TEST(Watched, PidsAreSummedAndMustExist) {
  auto [pids, error] = rig::parsePids(std::to_string(getpid()) + "," + std::to_string(getpid()));
  ASSERT_FALSE(error) << error.text();
  rig::Watched watched;
  watched.pids = pids;
  auto one = rig::readWatched(rig::Watched{{getpid()}, ""});
  auto both = rig::readWatched(watched);
  ASSERT_TRUE(one && both);
  // The two readings are taken at different moments, so the double may be off by a fifth of one
  // reading.
  EXPECT_NEAR(static_cast<double>(both->residentBytes), 2.0 * static_cast<double>(one->residentBytes),
              0.2 * static_cast<double>(one->residentBytes));
  EXPECT_EQ(watched.name(), "pids " + std::to_string(getpid()) + "," + std::to_string(getpid()));
  for (const char* bad : {"", "12,", "x", "-3", "0"}) EXPECT_TRUE(rig::parsePids(bad).second) << bad;
  // Beyond the largest pid the kernel hands out.
  EXPECT_EQ(rig::parsePids("2147483000").second.text(), "no process 2147483000");
}

}  // namespace
