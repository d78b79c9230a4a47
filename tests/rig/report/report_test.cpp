// The verdict as a function of the run's facts, and report.json's shape.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "rig/measure/accounting.hpp"
#include "rig/report/report.hpp"
#include "rig/report/report_json.hpp"
#include "rig/report/thresholds.hpp"
#include "rig/settings/command_line.hpp"
#include "rig/settings/event.hpp"
#include "rig/settings/threshold.hpp"

namespace {

namespace json = boost::json;
using rig::RunFacts;
using namespace std::chrono_literals;

// A row that judge accepts as a client that finished well. It needs all three of ended, status 0
// and the last line "done"; the verdict cases below spoil them one at a time.
rig::ProcessRow finishedClient(std::int64_t streams) {
  rig::ProcessRow row;
  row.name = "client-1";
  row.role = "client";
  row.streams = streams;
  row.ended = true;
  row.status = 0;
  row.lastOutLine = "done";
  return row;
}

// Ten streams, three events, everything arrived, the proxy relayed it all.
RunFacts healthy() {
  RunFacts f;
  f.eventsRequested = 3;
  f.counts.requested = 10;
  f.counts.opened = 10;
  f.counts.published = 3;
  f.counts.publishedToEvery = 3;
  // Ten opened streams times three published events. A case that changes the opened streams has to
  // change this product too, or a second reason would join the one it tests.
  f.counts.expected = 30;
  f.counts.deliveries.received = 30;
  f.counts.latencyCount = 30;
  // Exactly 2.0 ms, so that the cases with a latency limit can test the limit itself and one just
  // below it.
  f.counts.latencyP99Micros = 2000;
  // Nine lines expected and nine received, both flags true and no error text. The proxy cases
  // below break one of these at a time and all lead to the same reason.
  f.relay = rig::RelayCounts{9, 9, true, true, ""};
  f.processes = {finishedClient(10)};
  return f;
}

// Each case takes a fresh healthy run, changes one fact and expects exactly one reason, or none.
// The cases do not build on each other, so their order does not matter and a new one needs only
// its own row.
TEST(Verdict, EachFactOfTheRunGivesItsReason) {
  struct Case {
    const char* name;
    std::function<void(RunFacts&)> fact;
    const char* reason;  // the only one; null: the run is fine
  };
  // Several cases change companion counts as well, to keep the facts consistent and the reason
  // single. With 8 of 10 streams opened, for instance, expected and received both become 8 times
  // 3, or 24: nothing is missing among the deliveries, and only the two unopened streams are left
  // to report.
  const Case cases[] = {
      {"everything arrived", [](RunFacts&) {}, nullptr},
      {"lost", [](RunFacts& f) { f.counts.deliveries.received = 29, f.counts.lost = 1; }, "1 deliveries lost"},
      {"not arrived when the drain stalled",
       [](RunFacts& f) {
         // With a drain limit set, the reason quotes it in parentheses. The next case leaves it
         // unset, and the same count of missing deliveries is then said to have not arrived before
         // the run ended.
         f.counts.deliveries.received = 28, f.counts.notArrived = 2, f.drainLimit = "nothing arrived for 10 s";
       },
       "2 deliveries not arrived within the limit (nothing arrived for 10 s)"},
      {"not arrived when the run ended otherwise",
       [](RunFacts& f) { f.counts.deliveries.received = 29, f.counts.notArrived = 1; },
       "1 deliveries not arrived before the run ended"},
      {"corrupted", [](RunFacts& f) { f.counts.deliveries.received = 29, f.counts.deliveries.corrupted = 1; },
       "1 deliveries corrupted"},
      {"duplicated", [](RunFacts& f) { f.counts.deliveries.duplicated = 2; }, "2 deliveries duplicated"},
      {"out of order", [](RunFacts& f) { f.counts.deliveries.outOfOrder = 1; }, "1 deliveries out of order"},
      {"over-delivered", [](RunFacts& f) { f.counts.deliveries.received = 31, f.counts.overDelivered = 1; },
       "1 deliveries beyond those expected"},
      {"unexpected", [](RunFacts& f) { f.counts.deliveries.unexpected = 1; }, "1 event blocks the rig did not publish"},
      {"unopened", [](RunFacts& f) { f.counts.opened = 8, f.counts.expected = 24, f.counts.deliveries.received = 24; },
       "2 streams did not open"},
      {"ended early", [](RunFacts& f) { f.counts.endedEarly = 1; }, "1 streams ended early"},
      {"an endpoint not sent every event", [](RunFacts& f) { f.counts.publishedToEvery = 2; },
       "2 of 3 events published"},
      {"proxy lines missing", [](RunFacts& f) { f.relay->received = 8; },
       "the proxy's relay was incomplete or out of order"},
      {"proxy lines out of order", [](RunFacts& f) { f.relay->inOrder = false; },
       "the proxy's relay was incomplete or out of order"},
      {"proxy lines not a chunk each", [](RunFacts& f) { f.relay->oneChunkEach = false; },
       "the proxy's relay was incomplete or out of order"},
      {"proxy relay failed", [](RunFacts& f) { f.relay->error = "unexpected EOF"; },
       "the proxy's relay was incomplete or out of order"},
      {"no proxy run", [](RunFacts& f) { f.relay.reset(); }, nullptr},
      {"client exit status", [](RunFacts& f) { f.processes[0].status = 1; },
       "a client did not end with \"done\" and status 0"},
      {"client without its last line", [](RunFacts& f) { f.processes[0].lastOutLine = "waiting"; },
       "a client did not end with \"done\" and status 0"},
      {"client still running", [](RunFacts& f) { f.processes[0].ended = false; },
       "a client did not end with \"done\" and status 0"},
      {"max-p99 held", [](RunFacts& f) { f.maxP99Ms = 2.0; }, nullptr},
      {"max-p99 exceeded", [](RunFacts& f) { f.maxP99Ms = 1.5; }, "latency p99 2.0 ms is above --max-p99 1.5 ms"},
      {"max-p99 with no deliveries to measure",
       [](RunFacts& f) { f.maxP99Ms = 1, f.counts.latencyCount = 0, f.counts.latencyP99Micros = 0; },
       "latency p99 0.0 ms is above --max-p99 1 ms"},
      {"interrupted", [](RunFacts& f) { f.interrupted = true; }, "interrupted"},
      {"a failure of the run itself", [](RunFacts& f) { f.failures = {"gripd-1 ended early"}; }, "gripd-1 ended early"},
      {"no client started", [](RunFacts& f) { f.processes.clear(); }, "no client was started"},
  };
  // The limit cases show that max-p99 is inclusive: a p99 of 2.0 ms holds against 2.0 and fails
  // against 1.5. With no latency measured the limit fails as well, although the figure printed is
  // 0.0 ms, so a run that delivered nothing cannot pass it.
  for (const Case& c : cases) {
    // All cases share the expectations below, so a failure would not tell which row it came from
    // without this name.
    SCOPED_TRACE(c.name);
    RunFacts facts = healthy();
    c.fact(facts);
    rig::Verdict verdict = rig::judge(facts);
    EXPECT_EQ(verdict.ok, c.reason == nullptr);
    // Comparing the whole list, not searching it, also catches a second reason that a change of
    // facts brings along.
    EXPECT_EQ(verdict.reasons, c.reason ? std::vector<std::string>{c.reason} : std::vector<std::string>{});
  }
}

// A run of one stream and one event that arrived 1.66 ms after its publish
// request, the stream having opened 853 us after the clients started.
struct SmallRun {
  // Declared before accounting because the initialiser of accounting reads it, and members are
  // initialised in the order of declaration.
  rig::Clock::time_point start = rig::Clock::now();
  rig::Accounting accounting{{1}, {0}, 1, 32, start};
  RunFacts facts;

  SmallRun() {
    // Opening times count from here: the stream's line comes 853 us later and gives the 0.853
    // expected under open_ms.
    accounting.clientsStarting(start);
    accounting.clientEntry(0, "client.cpp:20: waiting for event", start + 853us);
    accounting.published(0, 1, start + 1s);
    // The latency runs from the publish at 1 s to this line at 1 s and 1660 us, which is the 1.66
    // ms that the tests look for. The block is made with the same size, 32, as the accounting was
    // given.
    accounting.clientEntry(0, "client.cpp:37: client 0 got event: " + rig::eventBlock(1, 32) + " ",
                           start + 1s + 1660us);
    facts.intermediary = "embedded";
    facts.reportDir = "/tmp/unused";
    facts.eventsRequested = 1;
    facts.rate = 2;
    facts.size = 32;
    facts.seconds = 2.25;
    // Facts keep a pointer to the member beside them, so a SmallRun is used where it was built: a
    // copy's facts would still point into the first one.
    facts.accounting = &accounting;
    // A snapshot, so it has to come after the entries above. Entries that a test adds later reach
    // the facts through the pointer but leave these counts as they are.
    facts.counts = accounting.counts();
    facts.relay = rig::RelayCounts{3, 3, true, true, ""};
    rig::ProcessRow client = finishedClient(1);
    // Peak less base is 1000 KiB, and with the row's one stream that makes 1000 KiB per stream, in
    // the report as in the threshold on client memory.
    client.peakKiB = 9000;
    client.baseKiB = 8000;
    client.cpuSeconds = 0.123456;
    facts.processes = {client};
    // Well above the 1.66 ms measured, so the run is judged ok until a test changes something.
    facts.maxP99Ms = 5;
    facts.rigCpuSeconds = 0.5;
  }
};

TEST(Report, KeysTypesAndPlainDecimals) {
  SmallRun run;
  // As the file is written, with every key the report gains beyond the figures.
  std::string dir = (std::filesystem::temp_directory_path() / ("rig-report-test-" + std::to_string(getpid()))).string();
  // The process id in the name keeps test processes that run at the same time out of each other's
  // directory.
  std::filesystem::create_directories(dir);
  rig::Verdict verdict = rig::judge(run.facts);
  // Stands in for what a run adds beyond its figures. Both times are exact in binary, so the text
  // can be searched for them digit by digit.
  json::object details{{"series", json::object{{"t_s", json::array{0.25, 1.5}}}}, {"settings", {{"rate_per_s", 2.0}}}};
  // The result converts to true on an error. The test stops here in that case, since there would
  // be no file to read.
  ASSERT_FALSE(rig::writeReportFiles(dir, rig::summary(run.facts, verdict),
                                     rig::assembleReport(run.facts, verdict, details, std::nullopt)));
  std::ifstream file(dir + "/report.json");
  // The parentheses around the first iterator are needed: without them the line would declare a
  // function named text instead of a string.
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The contents are in memory by now. Removing the directory before the checks means that a
  // failed one leaves nothing behind.
  std::filesystem::remove_all(dir);
  EXPECT_NE(text.find("\"t_s\":[0.25,1.5]"), std::string::npos) << text;
  // Numbers as the summary writes them: no exponent, no float noise.
  EXPECT_FALSE(std::regex_search(text, std::regex("[0-9][eE][-+0-9]"))) << text;
  json::object report = json::parse(text).as_object();

  // Number admits whole numbers too, because a rate of 2 is written as 2 and is read back as an
  // integer. Use Integer only for figures that can have no fraction.
  enum Kind { Text, Bool, Integer, Number, Array, Object, IntegerOrNull };
  auto check = [](const json::value& v, Kind kind) {
    switch (kind) {
      case Text:
        return v.is_string();
      case Bool:
        return v.is_bool();
      case Integer:
        // The parser picks the signed kind where the value fits and the unsigned one for larger
        // values, so both count as integers.
        return v.is_int64() || v.is_uint64();
      case Number:
        return v.is_number();
      case Array:
        return v.is_array();
      case Object:
        return v.is_object();
      case IntegerOrNull:
        return v.is_int64() || v.is_uint64() || v.is_null();
    }
    return false;
  };
  struct Key {
    const char* path;  // slash-separated; a number picks an array's element
    Kind kind;
  };
  // The list is a minimum: a key that vanishes or changes its type fails the test, while a new key
  // passes unnoticed until it is added here. The entries with 0 in their path need at least one
  // element in the array, which SmallRun provides with its one event and one client.
  const Key keys[] = {
      {"result", Text},
      {"interrupted", Bool},
      {"reasons", Array},
      {"intermediary", Text},
      {"seconds", Number},
      {"streams/requested", Integer},
      {"streams/opened", Integer},
      {"streams/failed", Integer},
      {"streams/ended_early", Integer},
      {"streams/open_ms/p50", Number},
      {"streams/open_ms/p99", Number},
      {"streams/open_ms/max", Number},
      {"events/requested", Integer},
      {"events/published", Integer},
      {"events/rate_per_s", Number},
      {"events/achieved_rate_per_s", Number},
      {"events/size", Integer},
      {"deliveries/expected", Integer},
      {"deliveries/received", Integer},
      {"deliveries/lost", Integer},
      {"deliveries/not_arrived", Integer},
      {"deliveries/corrupted", Integer},
      {"deliveries/duplicated", Integer},
      {"deliveries/out_of_order", Integer},
      {"deliveries/over_delivered", Integer},
      {"deliveries/unexpected", Integer},
      {"latency_ms/count", Integer},
      {"latency_ms/p50", Number},
      {"latency_ms/p90", Number},
      {"latency_ms/p99", Number},
      {"latency_ms/p999", Number},
      {"latency_ms/max", Number},
      {"latency_per_event_ms/0/seq", Integer},
      {"latency_per_event_ms/0/deliveries", Integer},
      {"latency_per_event_ms/0/p50", Number},
      {"latency_per_event_ms/0/p99", Number},
      {"latency_per_event_ms/0/max", Number},
      {"proxy/lines_expected", Integer},
      {"proxy/lines_received", Integer},
      {"proxy/in_order", Bool},
      {"proxy/one_chunk_each", Bool},
      {"proxy/error", Text},
      {"processes/0/name", Text},
      {"processes/0/pid", Integer},
      {"processes/0/role", Text},
      {"processes/0/streams", Integer},
      {"processes/0/exit_status", IntegerOrNull},
      {"processes/0/last_line", Text},
      {"processes/0/peak_resident_kib", Integer},
      {"processes/0/base_resident_kib", Integer},
      {"processes/0/cpu_s", Number},
      {"errors", Array},
      {"memory/client_kib_per_stream", Number},
      {"rig/cpu_s", Number},
      {"rig/cpu_share", Number},
      {"max_p99_ms", Number},
      {"kernel_tcp/before", Object},
      {"kernel_tcp/after", Object},
      {"kernel_tcp/delta", Object},
  };
  // Lookup by pointer is a member of json::value and not of json::object, hence the copy into a
  // value.
  json::value root = report;
  for (const Key& key : keys) {
    SCOPED_TRACE(key.path);
    boost::system::error_code ec;
    // A JSON pointer has to begin with a slash, which the table leaves out. Given an error code,
    // the lookup returns null for a missing key and does not throw.
    const json::value* v = root.find_pointer(std::string("/") + key.path, ec);
    // Has to be an ASSERT, as the next line dereferences the pointer. One missing key therefore
    // ends the test, and the keys after it go unchecked.
    ASSERT_NE(v, nullptr) << "missing";
    EXPECT_TRUE(check(*v, key.kind)) << json::serialize(*v);
  }
  EXPECT_EQ(report.at("result").as_string(), "ok");
  EXPECT_NE(text.find("\"p50\":1.66"), std::string::npos) << text;
  EXPECT_NE(text.find("\"open_ms\":{\"p50\":0.853"), std::string::npos) << text;
  // The comma closes the number, so 2.0 or 2.5 would not match: a whole rate is written without
  // decimals.
  EXPECT_NE(text.find("\"rate_per_s\":2,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"client_kib_per_stream\":1000"), std::string::npos) << text;
  // Only the first two decimals of 0.123456 are searched for, so the check holds however many of
  // the others are written.
  EXPECT_NE(text.find("\"cpu_s\":0.12"), std::string::npos) << text;
  EXPECT_EQ(report.at("deliveries").at("received").to_number<int>(), 1);
}

TEST(Report, TheKernelLineAppearsOnlyWhenItsCountersMoved) {
  SmallRun run;
  // Three snapshots of the counters make up the figures: before the run, at the first publication
  // and after the end. They start out equal, so each difference is zero.
  run.facts.kernelTcp.before = {{"Tcp.RetransSegs", 100}, {"TcpExt.TCPTimeouts", 7}};
  run.facts.kernelTcp.published = run.facts.kernelTcp.before;
  run.facts.kernelTcp.after = run.facts.kernelTcp.before;
  std::string text = rig::summary(run.facts, rig::judge(run.facts));
  EXPECT_EQ(text.find("kernel "), std::string::npos) << text;
  // The report gives the difference even when it is zero; only the summary drops its row.
  json::value report = json::parse(rig::reportJson(run.facts, rig::judge(run.facts)));
  EXPECT_EQ(report.at_pointer("/kernel_tcp/delta/Tcp.RetransSegs").to_number<int>(), 0);

  // Now 130 less 100 gives 30, both since the start and since the first publication. The timeouts
  // stay at 7 and are reported as 0, since the row appears when either counter moves.
  run.facts.kernelTcp.after["Tcp.RetransSegs"] = 130;
  text = rig::summary(run.facts, rig::judge(run.facts));
  EXPECT_NE(text.find("kernel      30 segments retransmitted (30 after the first publication), 0 retransmission "
                      "timeouts: latency includes TCP retransmission back-off"),
            std::string::npos)
      << text;
  // The kernel's trouble explains the figures; it is no fault of the run.
  EXPECT_TRUE(rig::judge(run.facts).ok);
  report = json::parse(rig::reportJson(run.facts, rig::judge(run.facts)));
  EXPECT_EQ(report.at_pointer("/kernel_tcp/delta/Tcp.RetransSegs").to_number<int>(), 30);
  EXPECT_EQ(report.at_pointer("/kernel_tcp/after/Tcp.RetransSegs").to_number<int>(), 130);
  EXPECT_EQ(report.at_pointer("/kernel_tcp/published/Tcp.RetransSegs").to_number<int>(), 100);
  // Without a snapshot at the first publication the report says null, so a reader can tell a
  // missing snapshot from counters that stood still.
  run.facts.kernelTcp.published.clear();
  report = json::parse(rig::reportJson(run.facts, rig::judge(run.facts)));
  EXPECT_TRUE(report.at_pointer("/kernel_tcp/published").is_null());
}

// An agent's engine has no engine figures on the coordinator, only its row.
TEST(Report, TheLatencyRowSaysWhatItTimesAsTheLoadIs) {
  SmallRun run;
  EXPECT_NE(rig::summary(run.facts, rig::judge(run.facts)).find("(publish to client log line)\n"), std::string::npos);
  rig::ProcessRow engine;
  engine.name = "agent0/engine-1";
  engine.role = "engine";
  engine.streams = 1;
  // Replaces the client's row, so the role "engine" is all that marks the load as native:
  // facts.engine stays unset. The wording of the latency row and the report's "load" both have to
  // follow from the rows.
  run.facts.processes = {engine};
  std::string text = rig::summary(run.facts, rig::judge(run.facts));
  EXPECT_NE(text.find("(publish to delivery)\n"), std::string::npos) << text;
  EXPECT_EQ(json::parse(rig::reportJson(run.facts, rig::judge(run.facts))).at("load"), "native");
}

TEST(Report, TheSummarySaysWhenNoStreamOpened) {
  SmallRun run;
  // Clears the opened, expected and received counts and leaves one requested stream. The
  // accounting behind the pointer still holds its delivery, so the row has to go by the counts in
  // the facts.
  run.facts.counts = rig::Counts{};
  run.facts.counts.requested = 1;
  std::string text = rig::summary(run.facts, rig::judge(run.facts));
  EXPECT_NE(text.find("deliveries  none: no stream opened"), std::string::npos) << text;
  // A ratio over zero expected deliveries would tell the reader nothing, so the words take its
  // place entirely.
  EXPECT_EQ(text.find("0 of 0"), std::string::npos) << text;
}

// The limit is converted to one unit per figure: microseconds for times, KiB for memory, plain
// numbers for counts and rates. So 500ms becomes 500000 and 512B becomes 0.5. A time without a
// unit is read as milliseconds, which turns 2.5 into 2500. Blanks around the parts are ignored.
TEST(Threshold, ReadsAFigureAnOperatorAndANumberInTheFiguresUnits) {
  struct Good {
    const char* text;
    const char* figure;
    const char* op;
    double limit;
  };
  for (const Good& g :
       {Good{"p99<500ms", "p99", "<", 500'000}, Good{"lost==0", "lost", "==", 0},
        Good{"open_max<10s", "open_max", "<", 10'000'000}, Good{"memory_client<3KiB", "memory_client", "<", 3},
        Good{" p50 <= 250 us ", "p50", "<=", 250}, Good{"p90<2.5", "p90", "<", 2500},
        Good{"memory_gripd<512B", "memory_gripd", "<", 0.5}, Good{"memory_engine<4KiB", "memory_engine", "<", 4},
        Good{"skipped==0", "skipped", "==", 0}, Good{"open_rate>=900/s", "open_rate", ">=", 900},
        Good{"open_rate>10", "open_rate", ">", 10}, Good{"cpu_intermediary<40us", "cpu_intermediary", "<", 40},
        Good{"reconnect_back<5s", "reconnect_back", "<", 5'000'000}}) {
    // The error is checked before the fields, as they mean something only when the text was
    // accepted.
    auto [t, error] = rig::parseThreshold(g.text);
    ASSERT_FALSE(error) << g.text << ": " << error.text();
    EXPECT_EQ(t.figure, g.figure);
    EXPECT_EQ(t.op, g.op);
    EXPECT_DOUBLE_EQ(t.limit, g.limit) << g.text;
  }
  struct Bad {
    const char* text;
    const char* says;
  };
  // A unit is refused when it belongs to another kind of figure, such as KiB for a latency, and a
  // count takes no unit of time. A single "=" is no operator, and an operator without a number is
  // no threshold.
  for (const Bad& b : {Bad{"p99<5KiB", "not a unit of latency p99"}, Bad{"latency<5ms", "no figure \"latency\""},
                       Bad{"p99=5ms", "not FIGURE OP NUMBER"}, Bad{"lost==1ms", "not a unit of deliveries lost"},
                       Bad{"p99<", "not FIGURE OP NUMBER"}, Bad{"p99<5/s", "not a unit of latency p99"},
                       Bad{"open_rate>5ms", "not a unit of opening rate achieved"}}) {
    auto [t, error] = rig::parseThreshold(b.text);
    ASSERT_TRUE(error) << b.text;
    // Looks for a part of the message only, so the words around it can change freely.
    EXPECT_NE(error.text().find(b.says), std::string::npos) << error.text();
  }
}

// Each threshold ticked or crossed in the summary, a cross fails the run,
// and JUnit XML has a case for each and one for the verdict.
TEST(Threshold, EachIsHeldOrNotAndACrossFailsTheRun) {
  SmallRun run;
  // Takes the older latency limit away, leaving the thresholds as the only source of reasons.
  run.facts.maxP99Ms.reset();
  // With a latency of 1.66 ms, no loss and 1000 KiB per stream, p50<1ms is the only one of the
  // four that cannot hold.
  for (const char* text : {"p99<500ms", "p50<1ms", "lost==0", "memory_client<2MiB"}) {
    run.facts.thresholds.push_back(rig::parseThreshold(text).first);
  }
  std::vector<rig::ThresholdResult> results = rig::checkThresholds(run.facts);
  // Results come in the order of the thresholds and are picked by index below, so a wrong number
  // has to end the test here.
  ASSERT_EQ(results.size(), 4u);
  EXPECT_TRUE(results[0].held);
  EXPECT_FALSE(results[1].held);
  // The value carries the figure's name along with its number. The same words return in the
  // verdict's reason, in the summary and in the XML, so a change of wording shows in all of them.
  EXPECT_EQ(results[1].value, "latency p50 1.66 ms");
  EXPECT_TRUE(results[2].held);
  EXPECT_TRUE(results[3].held) << results[3].value;
  EXPECT_EQ(results[3].value, "client memory per stream 1000.00 KiB/stream");
  rig::Verdict verdict = rig::judge(run.facts);
  EXPECT_FALSE(verdict.ok);
  EXPECT_EQ(verdict.reasons, (std::vector<std::string>{"threshold p50<1ms not held: latency p50 1.66 ms"}));
  std::string text = rig::summary(run.facts, verdict);
  // The label stands on the first threshold's row only. The next row begins with twelve blanks in
  // its place, which keeps the text in one column.
  EXPECT_NE(text.find("thresholds  \u2713 p99<500ms  (latency p99 1.66 ms)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("            \u2717 p50<1ms  (latency p50 1.66 ms)\n"), std::string::npos) << text;
  std::string xml = rig::junitXml(results, verdict.ok, verdict.reasons, 2.25);
  // Four thresholds and the verdict make five cases. The crossed p50 fails one and the verdict it
  // causes fails another, hence two failures.
  EXPECT_NE(xml.find("tests=\"5\" failures=\"2\""), std::string::npos) << xml;
  // The "<" of the threshold has to be escaped, as it is not allowed inside an XML attribute.
  EXPECT_NE(xml.find("name=\"p50&lt;1ms\"><failure message=\"latency p50 1.66 ms\"/>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<testcase classname=\"rig\" name=\"verdict\"><failure"), std::string::npos) << xml;
}

// Every figure of the summary can be bounded: the ones the summary gives
// beyond the latencies and counts, each with its value as the summary writes it.
TEST(Threshold, TheSummarysOtherFiguresHaveTheirValues) {
  SmallRun run;
  run.facts.maxP99Ms.reset();
  // The figures derive from these numbers: 0.003 s of CPU over 100 deliveries is 30 us each, and
  // growth from 1000 to 1200 KiB over 10 held streams is 20 KiB per stream.
  run.facts.intermediaryCost = rig::IntermediaryCost{"gripd", false, 0.003, 100, 1000, 1200, 10, 0};
  run.facts.stalls = {rig::Stall{run.start, run.start + 3s, 5}};
  struct Case {
    const char* text;
    bool held;
    const char* value;
  };
  // A figure that was not measured never holds here, whichever way its operator points:
  // reconnect_back<5s fails without a reconnect just as open_rate>1 fails with a single stream.
  // The value then gives the cause in place of a number. A rate needs two events or two streams,
  // and this run has one of each.
  for (const Case& c :
       {Case{"skipped==0", true, "deliveries skipped 0"}, Case{"received>=1", true, "deliveries received 1"},
        Case{"publish_rate>=2/s", false, "publishing rate achieved fewer than two events published"},
        Case{"stalls==0", false, "stalls 1"},
        Case{"cpu_intermediary<20us", false, "intermediary CPU per delivery 30.0 us"},
        Case{"memory_intermediary<30KiB", true, "intermediary memory per held stream 20.00 KiB/stream"},
        Case{"memory_engine<4KiB", false, "engine memory per stream not measured"},
        Case{"open_rate>1", false, "opening rate achieved fewer than two streams opened"},
        Case{"reconnect_back<5s", false, "time until every stream was back no reconnect"}}) {
    // One threshold at a time, so that the single result belongs to this case.
    run.facts.thresholds = {rig::parseThreshold(c.text).first};
    std::vector<rig::ThresholdResult> results = rig::checkThresholds(run.facts);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].held, c.held) << c.text;
    EXPECT_EQ(results[0].value, c.value) << c.text;
  }
}

// Each label of the summary, even with every optional row, fits its column:
// two blanks at least before the text, which starts in the same column.
TEST(Report, EverySummaryLabelFitsItsColumn) {
  SmallRun run;
  // From here on each optional fact is filled in, since a row that is not printed would have its
  // label go unchecked. The values matter little; what counts is that they bring the row out.
  run.facts.intermediaryCost = rig::IntermediaryCost{"pids 12,34", true, 0.003, 100, 1000, 1200, 10, 1};
  run.facts.stalls = {rig::Stall{run.start, run.start + 3s, 5}};
  run.facts.longPoll = true;
  run.facts.openRate = 10;
  run.facts.churn = rig::Churn{5, 20, 1};
  run.facts.reconnect = rig::Reconnect{1, 0.5, 0};
  run.facts.deaths = {rig::Death{"client-1", "client", 12, 1.5, 137, 9, 1, "last"}};
  run.facts.channels.count = 2;
  run.facts.targets = {"a:1", "b:2"};
  run.facts.publishingBegan = run.start;
  run.accounting.byTarget({0}, 2);
  // Two thresholds, so that a continuation row without a label is among the lines checked.
  run.facts.thresholds = {rig::parseThreshold("p99<1s").first, rig::parseThreshold("lost==0").first};
  // The kernel row needs a counter that moved, so the two snapshots have to differ.
  run.facts.kernelTcp.before["Tcp.RetransSegs"] = 0;
  run.facts.kernelTcp.after["Tcp.RetransSegs"] = 3;
  run.facts.loadWarning = "latency includes the load generator's own queueing: x";
  run.facts.engine = rig::EngineFigures{2, 1, 0, 10, 20};
  run.facts.probes = rig::ProbeFigures{};
  // Added after the counts were taken, so it reaches the summary's errors row through the pointer
  // to the accounting.
  run.accounting.clientEntry(0, "client.cpp:44: failed to make request: connection refused", run.start);
  std::string text = rig::summary(run.facts, rig::judge(run.facts));
  std::set<std::string> labels;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Guarantees that column 12 exists before it is read below, and stops the test at an empty or
    // short line.
    ASSERT_GT(line.size(), 12u) << line;
    // The label ends at the first blank. A continuation row begins with one and so gives an empty
    // label, which passes the width check and is not collected.
    std::string label = line.substr(0, line.find(' '));
    // Text starts at column 12, so ten characters leave the two blanks. "thresholds" has exactly
    // ten: a longer label would mean widening the column for every row.
    EXPECT_LE(label.size(), 10u) << line;
    EXPECT_NE(line[12], ' ') << line;
    if (!label.empty()) labels.insert(label);
  }
  // Without this the loop above would pass even if an optional row had not been printed at all.
  for (const char* label : {"cost", "thresholds", "stalls", "long-poll", "churn", "reconnect", "died", "openings",
                            "via", "errors", "kernel", "warning", "engine", "probes"}) {
    EXPECT_TRUE(labels.count(label)) << label << " in\n" << text;
  }
}

// report.json's settings: every option that shapes the run, as read, so
// that a report says how it was made; the publish key only as given or not.
TEST(Report, SettingsHoldEveryOptionThatShapesTheRun) {
  // The key is a word found nowhere else in the arguments, so that searching the whole output for
  // it proves it absent. The threshold option comes twice because it accumulates, while the others
  // here are given once.
  std::vector<std::string> args{"--intermediary",   "127.0.0.1:7000,127.0.0.1:7001",
                                "--publish",        "http://127.0.0.1:5561/publish",
                                "--publish-key",    "SECRETKEY",
                                "--proxy",          "off",
                                "--streams",        "400",
                                "--events",         "20",
                                "--rate",           "4",
                                "--channels",       "10",
                                "--channel-spread", "zipf:1.2",
                                "--publish-mode",   "each",
                                "--open-rate",      "500",
                                "--churn",          "5",
                                "--reconnect-at",   "2",
                                "--transport",      "longpoll",
                                "--logs",           "none",
                                "--threshold",      "p99<1s",
                                "--threshold",      "lost==0"};
  rig::ParsedSettings parsed = rig::parseSettings("rig", args, 1000);
  ASSERT_FALSE(parsed.error) << parsed.error.text();
  json::object o = rig::settingsJson(parsed.settings);
  std::string text = json::serialize(o);
  // Searches the serialised text and not one field, since the key must not appear under any other
  // name either.
  EXPECT_EQ(text.find("SECRETKEY"), std::string::npos) << text;
  EXPECT_EQ(o.at("publish_key"), true);
  EXPECT_EQ(o.at("intermediary"), "127.0.0.1:7000,127.0.0.1:7001");
  EXPECT_EQ(o.at("publish"), "http://127.0.0.1:5561/publish");
  EXPECT_EQ(o.at("proxy"), false);
  // No option above names the load. With these settings it comes out as native and the probes as
  // null, where the defaults further down give client and 100.
  EXPECT_EQ(o.at("load"), "native");
  EXPECT_TRUE(o.at("probes").is_null());
  EXPECT_EQ(o.at("logs"), "none");
  EXPECT_EQ(o.at("channels"), 10);
  EXPECT_EQ(o.at("channel_spread"), "zipf:1.2");
  EXPECT_EQ(o.at("publish_mode"), "each");
  EXPECT_EQ(o.at("transport"), "longpoll");
  // Rates are converted before comparing, so that it does not matter whether they are held as
  // integers or as doubles.
  EXPECT_EQ(o.at("open_rate_per_s").to_number<double>(), 500);
  EXPECT_EQ(o.at("churn_per_s").to_number<double>(), 5);
  EXPECT_EQ(o.at("reconnect_at_s").to_number<double>(), 2);
  // Thresholds are given back as the texts that were typed, in their order, and not as converted
  // limits.
  EXPECT_EQ(json::serialize(o.at("thresholds")), R"(["p99<1s","lost==0"])");
  EXPECT_EQ(json::serialize(o.at("intermediary_pids")), "[]");
  EXPECT_TRUE(o.at("intermediary_cgroup").is_null());
  EXPECT_FALSE(o.contains("listen"));  // only with agents

  // The defaults: what is not asked for is null or the default it ran with.
  rig::ParsedSettings plain = rig::parseSettings("rig", std::vector<std::string>{}, 1000);
  ASSERT_FALSE(plain.error) << plain.error.text();
  json::object d = rig::settingsJson(plain.settings);
  EXPECT_EQ(d.at("load"), "client");
  EXPECT_EQ(d.at("probes"), 100);
  EXPECT_EQ(d.at("publish_key"), false);
  EXPECT_TRUE(d.at("channels").is_null());
  EXPECT_TRUE(d.at("open_rate_per_s").is_null());
  EXPECT_EQ(d.at("transport"), "stream");
  EXPECT_EQ(d.at("logs"), "errors");
}

// The openings row: with pacing, or when a stream was refused, how fast
// the streams came and how many did not.
TEST(Report, TheOpeningsRowComesWithPacingOrRefusals) {
  // With neither pacing nor a refusal the row is left out, so its presence below comes from the
  // one fact changed each time.
  SmallRun run;
  EXPECT_EQ(rig::summary(run.facts, rig::judge(run.facts)).find("openings"), std::string::npos);
  // Failures alone bring the row, marked as not paced, with a pointer to the reasons further down.
  // The achieved rate is 0/s because one opened stream is too few to give a rate.
  run.facts.counts.failed = 2;
  EXPECT_NE(rig::summary(run.facts, rig::judge(run.facts))
                .find("openings    not paced: 0/s achieved, 2 refused or failed (their reasons below)\n"),
            std::string::npos);
  // Set back to zero so that pacing alone has to bring the row. Without failures the pointer to
  // the reasons goes away too.
  run.facts.counts.failed = 0;
  run.facts.openRate = 50;
  EXPECT_NE(rig::summary(run.facts, rig::judge(run.facts))
                .find("openings    paced at 50/s: 0/s achieved, 0 refused or failed\n"),
            std::string::npos);
}

}  // namespace
