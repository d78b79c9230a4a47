// The kernel's TCP counters: read from the text of /proc/net/netstat and
// /proc/net/snmp, and told in the summary with what they mean.

#include "rig/process/kernel_counters.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using rig::KernelCounters;

// Feeds the counters through two steps: proc text is parsed into values keyed by group and name,
// as in Tcp.RetransSegs, and three such readings (before, at the first publication, after) become
// one summary line or none. The first two tests run tables of fixed input, so they give the same
// result anywhere. The last reads the machine's own files and so needs a kernel that lists the
// counters it asks for.
TEST(KernelCounters, TheWatchedCountersAreReadFromTheProcFiles) {
  struct Case {
    const char* name;
    const char* text;
    KernelCounters want;
  };
  // A value belongs to the name at the same position: in the netstat text 0 falls to
  // SyncookiesSent and is left out, 12 to ListenOverflows, 14 to ListenDrops. With two names and
  // one value the positions cannot be relied on, so that pair of lines is dropped whole and the
  // Tcp pair after it is still read. An x in place of a number keeps the positions, so ListenDrops
  // is still 3.
  const Case cases[] = {
      {"netstat: TcpExt's names, then its values; other groups and counters left out",
       "TcpExt: SyncookiesSent ListenOverflows ListenDrops TCPTimeouts TCPMemoryPressures "
       "TCPMemoryPressuresChrono TCPBacklogDrop\n"
       "TcpExt: 0 12 14 29901 2 110123 5\n"
       "IpExt: InNoRoutes InTruncatedPkts\n"
       "IpExt: 0 0\n",
       {{"TcpExt.ListenOverflows", 12},
        {"TcpExt.ListenDrops", 14},
        {"TcpExt.TCPTimeouts", 29901},
        {"TcpExt.TCPMemoryPressures", 2},
        {"TcpExt.TCPMemoryPressuresChrono", 110123},
        {"TcpExt.TCPBacklogDrop", 5}}},
      {"snmp: Tcp, not Udp, and a negative MaxConn",
       "Ip: Forwarding DefaultTTL\nIp: 2 64\n"
       "Tcp: RtoAlgorithm MaxConn ActiveOpens RetransSegs\nTcp: 1 -1 100 281311\n"
       "Udp: InDatagrams RetransSegs\nUdp: 3 4\n",
       {{"Tcp.RetransSegs", 281311}}},
      {"a values line that does not match its names is skipped",
       "TcpExt: TCPTimeouts ListenDrops\nTcpExt: 1\nTcp: RetransSegs\nTcp: 9\n",
       {{"Tcp.RetransSegs", 9}}},
      {"a value that is not a number is skipped",
       "TcpExt: TCPTimeouts ListenDrops\nTcpExt: x 3\n",
       {{"TcpExt.ListenDrops", 3}}},
      {"nothing to read", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole result is compared, so a counter that should be left out, such as Tcp.ActiveOpens,
    // fails the case just as a missing one does.
    EXPECT_EQ(rig::parseKernelCounters(c.text), c.want);
  }
}

TEST(KernelCounters, TheLineSaysWhatMovedAndWhatItMeans) {
  struct Case {
    const char* name;
    KernelCounters before, published, after;  // published: none when no event was
    const char* line;                         // null: no line
  };
  // With these three at 0 to begin with, their final reading is itself the change the line has to
  // tell.
  const KernelCounters zero = {{"Tcp.RetransSegs", 0}, {"TcpExt.TCPSynRetrans", 0}, {"TcpExt.TCPTimeouts", 0}};
  // The figures are differences between readings. Pressure goes from 1 to 3, told as 2x, and its
  // time from 1000 to 111000 ms, told as 110.0 s. The reading at publication divides the rest: 9
  // resent in all with 6 by then leaves 3 after it, so both latency and open times are named; 9 by
  // then leaves 0, and only open times are.
  const Case cases[] = {
      {"nothing moved", {{"Tcp.RetransSegs", 5}}, {{"Tcp.RetransSegs", 5}}, {{"Tcp.RetransSegs", 5}}, nullptr},
      {"nothing read", {}, {}, {}, nullptr},
      {"read only before", {{"Tcp.RetransSegs", 5}}, {}, {}, nullptr},
      {"memory pressure, and events resent",
       {{"TcpExt.TCPMemoryPressures", 1},
        {"TcpExt.TCPMemoryPressuresChrono", 1000},
        {"Tcp.RetransSegs", 0},
        {"TcpExt.TCPTimeouts", 0}},
       {{"TcpExt.TCPMemoryPressures", 1},
        {"TcpExt.TCPMemoryPressuresChrono", 1000},
        {"Tcp.RetransSegs", 0},
        {"TcpExt.TCPTimeouts", 0}},
       {{"TcpExt.TCPMemoryPressures", 3},
        {"TcpExt.TCPMemoryPressuresChrono", 111000},
        {"Tcp.RetransSegs", 281311},
        {"TcpExt.TCPTimeouts", 29901}},
       "memory pressure entered 2x (110.0 s), 281311 segments retransmitted (281311 after the first publication), "
       "29901 retransmission timeouts: socket memory was above net.ipv4.tcp_mem's pressure mark: buffers cut, "
       "segments dropped; latency includes TCP retransmission back-off (machine-wide counters, kernel_tcp in "
       "report.json)"},
      {"a full accept queue and segments resent while the streams opened: the latency is not affected",
       zero,
       {{"Tcp.RetransSegs", 9}, {"TcpExt.TCPSynRetrans", 6}, {"TcpExt.TCPTimeouts", 5}},
       {{"Tcp.RetransSegs", 9}, {"TcpExt.TCPSynRetrans", 6}, {"TcpExt.TCPTimeouts", 5}, {"TcpExt.ListenOverflows", 4}},
       "9 segments retransmitted (6 of them openings, 0 after the first publication), 5 retransmission timeouts: "
       "open times include the connect retries' back-off (machine-wide counters, kernel_tcp in report.json)"},
      {"resent both while the streams opened and after",
       zero,
       {{"Tcp.RetransSegs", 6}, {"TcpExt.TCPSynRetrans", 6}, {"TcpExt.TCPTimeouts", 5}},
       {{"Tcp.RetransSegs", 9}, {"TcpExt.TCPSynRetrans", 6}, {"TcpExt.TCPTimeouts", 8}},
       "9 segments retransmitted (6 of them openings, 3 after the first publication), 8 retransmission timeouts: "
       "latency includes TCP retransmission back-off; open times include the connect retries' back-off "
       "(machine-wide counters, kernel_tcp in report.json)"},
      {"no event published: whatever was resent was resent while opening",
       zero,
       {},
       {{"Tcp.RetransSegs", 2}, {"TcpExt.TCPSynRetrans", 0}, {"TcpExt.TCPTimeouts", 2}},
       "2 segments retransmitted, 2 retransmission timeouts: open times include the connect retries' back-off "
       "(machine-wide counters, kernel_tcp in report.json)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto line = rig::kernelTcpLine(rig::KernelTcp{c.before, c.published, c.after});
    if (c.line == nullptr) {
      // The message is evaluated only when the check fails, which is when there is a line to
      // dereference.
      EXPECT_FALSE(line.has_value()) << *line;
    } else {
      // A missing line is compared as empty text, so it fails the case with the expected wording
      // shown.
      EXPECT_EQ(line.value_or(""), c.line);
    }
  }
}

TEST(KernelCounters, ThisMachinesFilesGiveTheRetransmissions) {
  KernelCounters counters = rig::readKernelCounters();
  // Only presence is checked, since the values depend on what the machine has done so far.
  EXPECT_EQ(counters.count("Tcp.RetransSegs"), 1u);
  EXPECT_EQ(counters.count("TcpExt.TCPTimeouts"), 1u);
}

}  // namespace
