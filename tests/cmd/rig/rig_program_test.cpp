// The rig end to end, small: it binds the fixed ports, so CTest runs these
// under the port lock.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/peer.hpp"
#include "tests/support/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::waitUntil;

std::string freshDir(const std::string& name) { return testsupport::freshDir("rig-test", name); }

// Throws when the text is not valid JSON or its top level is not an object, so the tests call it
// after rig.wait has returned.
json::object readReport(const std::string& dir) {
  return json::parse(testsupport::readFile(dir + "/report.json")).as_object();
}

// Follows the keys from object to object: {"deliveries", "lost"} finds "deliveries" in the report,
// steps into it and reads "lost" there. A key that is absent gives -1 rather than an exception, so
// a comparison with an expected count fails and the test goes on. The path needs at least one key,
// since v starts out null, and a last value that is not a number throws.
std::int64_t at(const json::object& report, std::initializer_list<const char*> path) {
  const json::value* v = nullptr;
  const json::object* o = &report;
  for (const char* key : path) {
    v = o->if_contains(key);
    if (!v) return -1;
    if (v->is_object()) o = &v->as_object();
  }
  return v->to_number<std::int64_t>();
}

// Finds out by connecting, so it tells that something accepts on the port, not which process it
// is.
bool listening(unsigned short port) { return testsupport::Connection(port).connected(); }

// Nothing the rig started still runs, and its ports are free again.
void expectNothingLeft(const json::object& report) {
  for (const auto& p : report.at("processes").as_array()) {
    auto pid = static_cast<pid_t>(p.at("pid").to_number<int>());
    // Signal 0 delivers nothing and only asks whether the pid exists. A child that has exited but
    // was not reaped still counts as existing.
    EXPECT_NE(kill(pid, 0), 0) << p.at("name").as_string() << " still runs";
  }
  for (unsigned short port : {7000, 7999, 7100, 8080, 8081}) {
    EXPECT_FALSE(listening(port)) << "port " << port << " still open";
  }
}

TEST(Rig, StreamsSplitOverSeveralProcessesAllArrive) {
  std::string dir = freshDir("split");
  // 110 streams a process make 300 need three: two full ones hold 220 and leave 80. No --probes is
  // given, so the probe figures checked below come from the rig's default.
  Process rig({RIG_BIN, "--streams", "300", "--streams-per-process", "110", "--events", "4", "--rate", "20", "--size",
               "100", "--report", dir},
              "rig-split");
  ASSERT_EQ(rig.wait(120s), 0) << rig.out() << rig.err();
  json::object report = readReport(dir);
  EXPECT_EQ(report.at("result").as_string(), "ok");
  EXPECT_EQ(at(report, {"streams", "opened"}), 300);
  // 300 streams times 4 events. The probes' 100 times 4 are counted apart, under "probes", and
  // must not raise this figure.
  EXPECT_EQ(at(report, {"deliveries", "received"}), 1200);
  EXPECT_EQ(at(report, {"deliveries", "lost"}), 0);
  EXPECT_EQ(at(report, {"proxy", "lines_received"}), 12);
  // The engine's probes beside the clients, spread over the three gripds.
  EXPECT_EQ(at(report, {"probes", "opened"}), 100);
  EXPECT_EQ(at(report, {"probes", "received"}), 400);
  EXPECT_EQ(at(report, {"probes", "latency_ms", "count"}), 400);
  EXPECT_TRUE(report.at("probes").at("client_log_added_ms").is_object());
  EXPECT_NE(rig.out().find("probes      intermediary p50/p99 (100 probe streams, kernel stamps) "), std::string::npos)
      << rig.out();
  std::vector<std::string> clients;
  for (const auto& p : report.at("processes").as_array()) {
    if (p.at("role").as_string() == "client") {
      clients.emplace_back(p.at("name").as_string());
      EXPECT_EQ(p.at("exit_status").to_number<int>(), 0);
      EXPECT_GT(p.at("peak_resident_kib").to_number<int>(), 0);
    }
  }
  // 300 over 110, rounded up. The names collected above are only counted here.
  EXPECT_EQ(clients.size(), 3u);
  EXPECT_NE(rig.out().find("result      OK"), std::string::npos) << rig.out();
  // The files numbered 3 exist only if the numbering from 1 reached a third client and a third
  // gripd.
  for (const char* file :
       {"summary.txt", "client-3.log", "gripd-3.log", "server.log", "proxy.out", "proxy-caller.out"}) {
    EXPECT_TRUE(fs::exists(dir + "/" + file)) << file;
  }
  // The picture is asked for only where gnuplot can be run, so the test also passes on a machine
  // without it.
  if (access("/usr/bin/gnuplot", X_OK) == 0) {
    EXPECT_TRUE(fs::exists(dir + "/latency.png"));
  }
  expectNothingLeft(report);
}

// The rig's own engine holds the streams of an embedded run: no client
// process, every delivery counted and timed by the kernel's receive stamp.
TEST(Rig, TheRigsOwnEngineHoldsTheStreamsOverSeveralGripds) {
  std::string dir = freshDir("native");
  Process rig({RIG_BIN, "--streams", "300", "--streams-per-process", "110", "--events", "4", "--rate", "20", "--size",
               "100", "--load", "native", "--report", dir},
              "rig-native");
  ASSERT_EQ(rig.wait(120s), 0) << rig.out() << rig.err();
  json::object report = readReport(dir);
  EXPECT_EQ(report.at("result").as_string(), "ok");
  EXPECT_EQ(report.at("load").as_string(), "native");
  EXPECT_EQ(at(report, {"streams", "opened"}), 300);
  EXPECT_EQ(at(report, {"deliveries", "received"}), 1200);
  EXPECT_EQ(at(report, {"latency_ms", "count"}), 1200);
  // How many deliveries fall to each way of timing may differ from run to run, so only the sum is
  // fixed: each of the 1200 is timed one way or the other.
  EXPECT_EQ(at(report, {"engine", "kernel_stamped"}) + at(report, {"engine", "read_timed"}), 1200);
  std::size_t gripds = 0;
  for (const auto& p : report.at("processes").as_array()) {
    EXPECT_NE(p.at("role").as_string(), "client");
    // The comparison adds 1 for a gripd and 0 for any other role.
    gripds += p.at("role").as_string() == "gripd";
  }
  EXPECT_EQ(gripds, 3u);
  EXPECT_NE(rig.out().find("engine      the rig's own"), std::string::npos) << rig.out();
  EXPECT_NE(rig.out().find("result      OK"), std::string::npos) << rig.out();
  expectNothingLeft(report);
}

// A soak in small: --duration sets how many events go out, /metrics answers
// while the run goes on, and the report holds the run second by second.
TEST(Rig, ARunForADurationServesMetricsAndReportsItsSeries) {
  std::string dir = freshDir("duration");
  // No --events here: 3 seconds at 2 a second make the 6 events expected below, and 40 streams
  // then receive 240 deliveries. --probes 0 is why "probes" is null in the report.
  Process rig({RIG_BIN, "--streams", "40", "--duration", "3", "--rate", "2", "--proxy", "off", "--metrics",
               "127.0.0.1:9464", "--probes", "0", "--report", dir},
              "rig-duration");
  std::string metrics;
  // Asks again until all 40 streams are open; a refused connection just means the endpoint is not
  // up yet. The newlines around the sample tie it to a whole line, so that 400 would not pass for
  // 40. The body is kept outside the lambda for the failure message and for the next check.
  ASSERT_TRUE(waitUntil(
      [&] {
        testsupport::Connection c(9464);
        if (!c.connected()) return false;
        c.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
        metrics = testsupport::readResponse(c).body;
        return metrics.find("\nrig_streams_opened_total 40\n") != std::string::npos;
      },
      60s))
      << metrics;
  EXPECT_NE(metrics.find("rig_process_resident_memory_bytes{process=\"gripd-1\",role=\"gripd\"} "), std::string::npos)
      << metrics;
  // gripd's own figures, beside its publish endpoint, while the run goes on.
  std::string gripd;
  {
    // This has to come before rig.wait, while the gripd is still running. The block ends the
    // connection's life before that wait begins.
    testsupport::Connection c(9100);
    ASSERT_TRUE(c.connected());
    c.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    gripd = testsupport::readResponse(c).body;
  }
  EXPECT_NE(gripd.find("gripd_"), std::string::npos) << gripd;
  ASSERT_EQ(rig.wait(120s), 0) << rig.out() << rig.err();

  json::object report = readReport(dir);
  EXPECT_EQ(at(report, {"events", "published"}), 6);
  EXPECT_EQ(at(report, {"deliveries", "received"}), 240);
  EXPECT_TRUE(report.at("probes").is_null());
  const json::object& series = report.at("series").as_object();
  // The number of sample times. Each process's memory series must be as long, so that an index
  // means the same moment in all of them.
  std::size_t ticks = series.at("t_s").as_array().size();
  EXPECT_GE(ticks, 3u);
  std::vector<std::string> sampled;
  for (const auto& p : series.at("processes").as_array()) {
    sampled.emplace_back(p.at("name").as_string());
    EXPECT_EQ(p.at("resident_kib").as_array().size(), ticks);
  }
  // The comparison includes the order. 40 streams fit in one gripd and one client, and with
  // --proxy off no proxy is sampled.
  EXPECT_EQ(sampled, (std::vector<std::string>{"rig", "server", "gripd-1", "client-1"}));
  // Between the seconds, every 100 ms through the opening and after each
  // publication: the series carry the samples' own times.
  const json::array& t = series.at("t_s").as_array();
  std::size_t fine = 0;
  // Starts at 1 because each time is compared with the one before. Times of 1.0, 1.1 and 2.0 give
  // steps of 0.1 and 0.9, of which only the first counts as fine; the margin around 0.1 allows for
  // late wake-ups.
  for (std::size_t i = 1; i < t.size(); ++i) {
    double step = t[i].to_number<double>() - t[i - 1].to_number<double>();
    fine += step > 0.05 && step < 0.15 ? 1 : 0;
  }
  EXPECT_GE(fine, 10u) << json::serialize(t);
  EXPECT_EQ(series.at("streams_opened").as_array().back(), 40);
  EXPECT_EQ(series.at("event_latency").as_array().size(), 6u);
  EXPECT_FALSE(report.at("latency_percentiles_ms").as_array().empty());
  EXPECT_GT(at(report, {"machine", "cores"}), 0);
  std::string html = testsupport::readFile(dir + "/report.html");
  EXPECT_NE(html.find("<h2>OK</h2>"), std::string::npos);
  EXPECT_NE(html.find("<h2>Openings</h2>\n<p>40 of 40 streams opened, 0 refused or failed; not paced"),
            std::string::npos);
  // When, what and where, at the top.
  const json::object& run = report.at("run").as_object();
  // The date changes with every run, so only its length is checked here; further down the same
  // text must turn up in the page.
  EXPECT_EQ(run.at("date").as_string().size(), 20u) << run;
  EXPECT_FALSE(run.at("commit").as_string().empty());
  EXPECT_NE(run.at("command_line").as_string().find("--duration 3 --rate 2"), std::string::npos) << run;
  EXPECT_NE(html.find(std::string(run.at("date").as_string()) + " on "), std::string::npos);
  EXPECT_NE(html.find("--duration 3 --rate 2"), std::string::npos);
  // Every line of the summary, as the terminal had it.
  EXPECT_NE(html.find("<pre class=\"summary\">streams     40 of 40 opened"), std::string::npos) << html;
  // The quotes around done are escaped in the page, so the search has to use the escaped form.
  EXPECT_NE(html.find("\nclients     1 process, &quot;done&quot; and exit status 0\n"), std::string::npos);
  EXPECT_EQ(html.find("<script"), std::string::npos);
  expectNothingLeft(report);
}

TEST(Rig, AnIntermediaryOfYourOwnWithAPublishKey) {
  // This gripd belongs to the test, not to the rig, and serves all the runs below. Being declared
  // first, it is destroyed after them.
  Process gripd({GRIPD_BIN, "-port", "7300", "-streamport", "7301", "-publishport", "7302", "-publish-key", "s3cret"},
                "rig-own-gripd");
  // The rig is started only once the publish port answers; otherwise the run could fail for want
  // of an endpoint.
  ASSERT_TRUE(testsupport::waitForPort(7302));

  std::string dir = freshDir("own");
  Process rig({RIG_BIN, "--intermediary", "localhost:7300", "--publish", "http://localhost:7302/publish/",
               "--publish-key", "s3cret", "--proxy", "off", "--streams", "200", "--streams-per-process", "100",
               "--events", "3", "--rate", "20", "--report", dir},
              "rig-own");
  ASSERT_EQ(rig.wait(120s), 0) << rig.out() << rig.err();
  json::object report = readReport(dir);
  // 200 streams times 3 events.
  EXPECT_EQ(at(report, {"deliveries", "received"}), 600);
  EXPECT_TRUE(report.at("proxy").is_null());

  // The same run held to a latency it cannot meet fails, and says why.
  std::string strictDir = freshDir("strict");
  // The limit is in milliseconds, so 0.001 is one microsecond. The check for no lost deliveries
  // shows that the run fails on latency and not on delivery.
  Process strict(
      {RIG_BIN, "--intermediary", "localhost:7300", "--publish", "http://localhost:7302/publish/", "--publish-key",
       "s3cret", "--proxy", "off", "--streams", "20", "--max-p99", "0.001", "--rate", "20", "--report", strictDir},
      "rig-strict");
  EXPECT_EQ(strict.wait(120s), 1) << strict.out() << strict.err();
  EXPECT_EQ(at(readReport(strictDir), {"deliveries", "lost"}), 0);
  EXPECT_NE(strict.out().find("above --max-p99 0.001 ms"), std::string::npos) << strict.out();

  // A wrong key is refused at once, with the endpoint's response, before any stream opens.
  std::string refusedDir = freshDir("refused");
  // Taken before the process starts, so the 10 s limit covers the rig's start too. The 60 s wait
  // is longer on purpose, leaving the verdict on speed to the elapsed time.
  auto started = std::chrono::steady_clock::now();
  Process refused({RIG_BIN, "--intermediary", "localhost:7300", "--publish", "http://localhost:7302/publish/",
                   "--publish-key", "wrong", "--proxy", "off", "--report", refusedDir},
                  "rig-refused");
  EXPECT_EQ(refused.wait(60s), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_NE(refused.out().find("refused: 401"), std::string::npos) << refused.out();
  // A run refused before it begins still writes its report.
  EXPECT_EQ(readReport(refusedDir).at("result").as_string(), "failed");
}

TEST(Rig, UnreachableOrTakenIsReportedAtOnce) {
  std::string dir = freshDir("unreachable");
  Process unreachable({RIG_BIN, "--intermediary", "localhost:7309", "--publish", "http://localhost:7302/publish/",
                       "--proxy", "off", "--report", dir},
                      "rig-unreachable");
  EXPECT_EQ(unreachable.wait(30s), 1);
  EXPECT_NE(unreachable.out().find("cannot reach the intermediary at localhost:7309"), std::string::npos)
      << unreachable.out();

  {
    // Holds the port until the block ends, which outlasts the rig started inside it.
    testsupport::Listener other(8080);  // something else listens on 8080
    ASSERT_TRUE(other.valid());
    Process taken({RIG_BIN, "--report", freshDir("taken")}, "rig-taken");
    EXPECT_EQ(taken.wait(30s), 1);
    EXPECT_NE(taken.out().find("port 8080 is taken"), std::string::npos) << taken.out();
  }
  // The rig that found 8080 taken must not leave its own port 7000 open.
  EXPECT_FALSE(listening(7000));

  Process bad({RIG_BIN, "--streams", "many"}, "rig-bad");
  // Status 2 stands for arguments the rig cannot use, as against 1 for a run that failed.
  EXPECT_EQ(bad.wait(10s), 2);
  EXPECT_NE(bad.err().find("Usage"), std::string::npos);
}

TEST(Rig, AnInterruptedRunStillReportsAndLeavesNothingRunning) {
  std::string dir = freshDir("interrupted");
  // 100 events at 2 a second would take about 50 s, which leaves ample time to interrupt. 200
  // streams at 100 a process give the second client whose log is watched below.
  Process rig(
      {RIG_BIN, "--streams", "200", "--streams-per-process", "100", "--events", "100", "--rate", "2", "--report", dir},
      "rig-interrupted");
  // Once events arrive, the run is in the middle of publishing.
  ASSERT_TRUE(waitUntil(
      [&] { return testsupport::readFile(dir + "/client-2.log").find("got event") != std::string::npos; }, 60s));
  rig.signal(SIGINT);
  EXPECT_EQ(rig.wait(60s), 1);
  json::object report = readReport(dir);
  EXPECT_EQ(report.at("result").as_string(), "failed");
  EXPECT_TRUE(report.at("interrupted").as_bool());
  EXPECT_LT(at(report, {"events", "published"}), 100);
  // Streams the rig closes because of the interrupt do not count as ended early, and the clients'
  // exit status of 0 below shows they stopped in order.
  EXPECT_EQ(at(report, {"streams", "ended_early"}), 0);
  for (const auto& p : report.at("processes").as_array()) {
    if (p.at("role").as_string() == "client") {
      EXPECT_EQ(p.at("exit_status").to_number<int>(), 0);
    }
  }
  EXPECT_NE(rig.out().find("INTERRUPTED"), std::string::npos) << rig.out();
  EXPECT_NE(testsupport::readFile(dir + "/report.html").find("<title>rig report: INTERRUPTED</title>"),
            std::string::npos);
  expectNothingLeft(report);
}

}  // namespace
