// Holds STREAMS event streams to URL with the rig's stream engine on THREADS
// threads, for bench/engine.sh. Prints, one "key value" a line:
//   base_rss_kib, base_heap_kib   resident size and heap in use before the engine started
//   open_seconds, rss_open_kib, hwm_open_kib, heap_open_kib, cpu_open_us   once every stream is open
//   delivered, kernel_stamped, read_timed, cpu_us, heap_kib, rss_kib, hwm_kib
//                     once DELIVERIES intact events of the bench's payload SIZE came
// and then holds the streams until interrupted.
// The publications are the script's: the engine takes every event from 1 to
// EVENTS as published when it starts, so that each delivery is recorded as
// the rig records one, latency and all, and none waits for a stamp (which
// held 24 bytes a delivery until the end). Errors go to standard error as
// they come, each kind with its count and first example.
//
//   engine_driver URL STREAMS THREADS EVENTS SIZE DELIVERIES

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "platform/core/limits.hpp"
#include "rig/engine/engine.hpp"

namespace {

std::int64_t statusKiB(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::atoll(line.c_str() + key.size() + 1);
  }
  return 0;
}

// What the heap has handed out and not had back, whatever the pages it sits on.
std::int64_t heapInUseKiB() {
  struct mallinfo2 info = mallinfo2();
  return static_cast<std::int64_t>((info.uordblks + info.hblkhd) / 1024);
}

std::int64_t cpuMicros() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto us = [](const timeval& t) { return std::int64_t{t.tv_sec} * 1'000'000 + t.tv_usec; };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::cerr << "usage: engine_driver URL STREAMS THREADS EVENTS SIZE DELIVERIES\n";
    return 2;
  }
  platform::raiseOpenFileLimit();
  // Held for the end, where the driver waits for it: every thread inherits the mask.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  rig::engine::Plan plan;
  plan.groups.push_back({argv[1], std::atoll(argv[2]), 0});
  plan.threads = static_cast<std::size_t>(std::atoll(argv[3]));
  plan.events = std::atoll(argv[4]);
  plan.size = std::atoll(argv[5]);
  auto deliveries = static_cast<std::uint64_t>(std::atoll(argv[6]));
  std::int64_t streams = plan.groups[0].streams;

  std::cout << "base_rss_kib " << statusKiB("VmRSS") << "\nbase_heap_kib " << heapInUseKiB() << std::endl;
  rig::engine::Engine engine(plan);
  for (std::int64_t seq = 1; seq <= plan.events; ++seq) engine.published(0, seq, rig::Clock::now());
  auto started = std::chrono::steady_clock::now();
  engine.start();
  std::uint64_t received = 0, kernel = 0, readTimed = 0;
  auto take = [&] {
    rig::engine::Facts facts = engine.collect();
    for (const auto& [kind, sample] : facts.errors) std::cerr << sample.count << " " << sample.example << std::endl;
    received += facts.delivered.received;
    kernel += facts.kernelStamped;
    readTimed += facts.readTimed;
    std::int64_t settled = 0;
    for (const auto& g : facts.groups) settled += g.opened + g.failed;
    return settled;
  };
  while (take() < streams) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::chrono::duration<double> opening = std::chrono::steady_clock::now() - started;
  std::cout << "open_seconds " << opening.count() << "\nrss_open_kib " << statusKiB("VmRSS") << "\nhwm_open_kib "
            << statusKiB("VmHWM") << "\nheap_open_kib " << heapInUseKiB() << "\ncpu_open_us " << cpuMicros()
            << std::endl;
  while (received < deliveries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    take();
  }
  std::cout << "cpu_us " << cpuMicros() << "\ndelivered " << received << "\nkernel_stamped " << kernel
            << "\nread_timed " << readTimed << "\nheap_kib " << heapInUseKiB() << "\nrss_kib " << statusKiB("VmRSS")
            << "\nhwm_kib " << statusKiB("VmHWM") << std::endl;
  int signal = 0;
  sigwait(&interrupt, &signal);
  engine.stop(std::chrono::seconds(10));
  return 0;
}
