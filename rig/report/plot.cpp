/*
 * Draws the run's latency picture by writing two data files and a script and letting gnuplot turn
 * them into a PNG. drawPlot is the way in: it gives up early without deliveries, has
 * writePlotFiles write the inputs, looks gnuplot up in PATH and waits for it on an io_context of
 * its own, so the caller blocks meanwhile. The inputs are written before gnuplot is looked for and
 * stay in the report folder without it, so the picture can still be drawn by hand.
 */
#include "rig/report/plot.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string_view>
#include <utility>

#include "rig/process/processes.hpp"
#include "rig/report/detail/figures.hpp"
#include "rig/report/write_file.hpp"

namespace rig {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace detail;

namespace {

// Returns the first executable match in PATH order, or "" when there is none.
std::string findInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty PATH entry stands for the current folder.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    // The last entry has no colon; without this break npos + 1 would wrap to 0, nothing would be
    // removed and the loop would never end.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return "";
}

}  // namespace

// The script names its data and output without a folder, so gnuplot has to run inside the report
// folder.
platform::Error writePlotFiles(const RunFacts& facts) {
  const Accounting& a = *facts.accounting;
  const std::string& dir = facts.reportDir;

  std::ostringstream events;
  events << "# seq  sent_s  p50_ms  p90_ms  p99_ms  max_ms  deliveries\n";
  Clock::time_point first = a.eventSent().empty() ? Clock::time_point() : a.eventSent().front();
  for (std::size_t i = 0; i < a.events(); ++i) {
    EventFigures e = a.eventFigures(i);
    // An event without deliveries has no percentiles; leaving its row out keeps it from being
    // drawn as a latency of 0.
    if (e.count == 0) continue;
    double sent = std::chrono::duration<double>(a.eventSent()[i] - first).count();
    events << i + 1 << ' ' << fixed(sent, 3) << ' ' << ms(e.p50) << ' ' << ms(e.p90) << ' ' << ms(e.p99) << ' '
           << ms(e.max) << ' ' << e.count << '\n';
  }

  // About a hundred bars over the whole range.
  const Stats& all = a.latency();
  // A hundredth of the maximum, rounded up to a multiple of 10 us and at least 10 us. A maximum of
  // 123456 us gives 1234, then 1240, and so 100 bars.
  std::int64_t width = std::max<std::int64_t>(10, (all.maxMicros() / 100 + 9) / 10 * 10);
  std::vector<std::uint64_t> bars(static_cast<std::size_t>(all.maxMicros() / width) + 1);
  all.forEach([&](std::int64_t micros, std::uint64_t count) {
    // The clamp puts a value past the maximum into the last bar instead of writing beyond the
    // vector.
    bars[std::min(bars.size() - 1, static_cast<std::size_t>(micros / width))] += count;
  });
  std::ostringstream distribution;
  distribution << "# from_ms  deliveries\n";
  for (std::size_t i = 0; i < bars.size(); ++i) {
    // The first column is the middle of the bar, because gnuplot centres a box on its x: bars 1.24
    // ms wide start with 0.62.
    distribution << ms(static_cast<std::int64_t>(i) * width) + ms(width) / 2 << ' ' << bars[i] << '\n';
  }

  std::ostringstream script;
  // The column numbers in the plot commands follow the order of the rows written above, so change
  // both together. 'noenhanced' keeps underscores and the like in titles literal, and '' repeats
  // the previous data file.
  script << "set terminal pngcairo size 1000,900 noenhanced font ',10'\n"
            "set output 'latency.png'\n"
            "set multiplot layout 2,1 title 'delivery latency, publish request to the client log line ("
         << a.deliveries().received << " deliveries, " << a.opened() << " streams)'\n"
         << "set grid\n"
            "set key outside right top\n"
            "set title 'each event: latency percentiles against its publish time'\n"
            "set xlabel 'publish time (s after the first event)'\n"
            "set ylabel 'latency (ms)'\n"
            "set yrange [0:*]\n"
            "plot 'latency-events.dat' using 2:3 with linespoints title 'p50', "
            "'' using 2:4 with linespoints title 'p90', '' using 2:5 with linespoints title 'p99', "
            "'' using 2:6 with linespoints title 'max'\n"
            "set title 'all deliveries: how many took how long'\n"
            "set xlabel 'latency (ms)'\n"
            "set ylabel 'deliveries'\n"
            "set xrange [0:*]\n"
            "set style fill solid 0.6\n"
            "set boxwidth "
         << ms(width) * 0.9
         << "\n"
            "plot 'latency-all.dat' using 1:2 with boxes notitle\n"
            "unset multiplot\n";
  // Pointers, because an initializer list copies its elements and streams cannot be copied.
  for (auto [name, text] : {std::pair{"/latency-events.dat", &events}, std::pair{"/latency-all.dat", &distribution},
                            std::pair{"/latency.gp", &script}}) {
    if (platform::Error error = writeFile(dir + name, text->str())) return error;
  }
  return {};
}

// unwritten is set only when a file could not be written; every other failure fills notDrawn
// alone.
Plot drawPlot(const RunFacts& facts) {
  if (facts.accounting->latency().count() == 0) return {platform::Error("latency.png not drawn: no deliveries"), {}};
  if (platform::Error error = writePlotFiles(facts)) return {platform::Error("latency.png not drawn"), error};
  std::string gnuplot = findInPath("gnuplot");
  if (gnuplot.empty()) {
    return {platform::Error("latency.png not drawn: gnuplot is not installed (Debian: gnuplot-nox)"), {}};
  }
  asio::io_context io;
  std::string dir = fs::absolute(facts.reportDir).string();
  std::string quoted;
  // Inside single quotes gnuplot reads '' as one quote, so a folder named bob's is passed as
  // 'bob''s'.
  for (char c : dir) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  // gnuplot takes its arguments in order: the cd comes first, so that latency.gp and the files it
  // names are found.
  auto [process, error] =
      Process::start(io, "gnuplot", {gnuplot, "-e", "cd '" + quoted + "'", "latency.gp"}, facts.reportDir, {}, {});
  if (error) return {error.wrap("latency.png not drawn: "), {}};
  asio::co_spawn(io, stopAll({process.get()}, 0, std::chrono::seconds(60)), asio::detached);
  // Returns when the work on io is done; the exit status and last line are read only after that.
  io.run();
  if (process->end().status != 0) {
    return {platform::Error("latency.png not drawn: gnuplot said \"" + process->lastLine() + "\""), {}};
  }
  return {};
}

}  // namespace rig
