/*
 * Turns the rig's command line into a Settings value and makes the folder a run reports into.
 * parseSettings hands back errors, help and usage in its result instead of exiting: it records the
 * command line, declares the options, takes out the repeatable thresholds, parses the rest, then
 * converts and checks the values in an order where later checks rest on earlier ones. readSettings
 * wraps it for a main function and turns that result into messages and exit codes. makeReportDir
 * stands apart, and also ends the process when it cannot deliver a folder.
 */
#include "rig/settings/command_line.hpp"

#include <charconv>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "platform/core/limits.hpp"
#include "platform/core/options.hpp"
#include "rig/process/watched.hpp"

namespace fs = std::filesystem;

namespace rig {

namespace {

// These limits are also written out as plain text in the option descriptions, and the rate limits
// in the --rate error too, so a change here must be repeated there.
constexpr std::int64_t maxEvents = 1'000'000;
constexpr std::int64_t maxStreams = 10'000'000;
constexpr double minRate = 0.001;
constexpr double maxRate = 100'000;

// The whole text must be one finite number: "2x", an empty text and a leading plus or space fail,
// while "1e3" is read as 1000. The isfinite test is needed because from_chars also accepts "inf"
// and "nan". On failure the value is 0, so callers look at the error before they use it.
std::pair<double, platform::Error> parseNumber(const std::string& text) {
  double value = 0;
  const char* end = text.data() + text.size();
  auto [last, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || last != end || !std::isfinite(value)) return {0, platform::Error("not a number")};
  return {value, {}};
}

// An empty Error accepts the value; the lambdas handed to options.integer below follow the same
// convention.
platform::Error positive(std::int64_t n) { return n >= 1 ? platform::Error() : platform::Error("must be 1 or more"); }

platform::Error readChannels(Settings& s, const std::string& channels, const std::string& spread,
                             const std::string& mode, const std::string& origin) {
  // Without --channels the count stays 0, which stands for the single channel "test". A spread or
  // mode other than the default would then have no effect, so it is refused rather than dropped.
  if (channels.empty()) {
    if (spread != "even" || mode != "all")
      return platform::Error("--channel-spread and --publish-mode need --channels");
    return {};
  }
  auto [count, error] = parseNumber(channels);
  // The count goes through a double, so "1e3" is a valid way to write 1000 and 2.5 is caught by
  // the comparison with its floor. The range test comes before the cast, which keeps the
  // conversion to an integer well defined.
  if (error || count < 1 || count > 1'000'000 || count != std::floor(count)) {
    return platform::Error("--channels must be a whole number from 1 to 1000000, not \"" + channels + "\"");
  }
  s.channels.count = static_cast<std::int64_t>(count);
  auto [zipf, spreadError] = parseSpread(spread);
  if (spreadError) return platform::Error("--channel-spread " + spreadError.text() + ", not \"" + spread + "\"");
  s.channels.zipf = zipf;
  if (mode != "all" && mode != "each")
    return platform::Error("--publish-mode must be all or each, not \"" + mode + "\"");
  s.channels.each = mode == "each";
  if (auto [where, originError] = splitHostPort(origin); originError) {
    return platform::Error("--origin must be ADDR:PORT, not \"" + origin + "\"");
  }
  s.origin = origin;
  return {};
}

}  // namespace

ParsedSettings parseSettings(const std::string& program, std::span<const std::string> arguments,
                             std::int64_t streamsPerProcess) {
  ParsedSettings out;
  rig::Settings& s = out.settings;
  // Rebuilds the command as one line that can be pasted into a shell. Index 0 is the program and
  // the arguments follow, shifted by one. It works on the raw arguments, so the thresholds taken
  // out further down still appear in it.
  for (std::size_t i = 0; i <= arguments.size(); ++i) {
    const std::string& arg = i == 0 ? program : arguments[i - 1];
    bool plain = !arg.empty() && arg.find_first_not_of(
                                     "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                     "-_=./:,@%+") == std::string::npos;
    std::string quoted;
    // Inside single quotes a shell gives no character a special meaning but the closing quote, so
    // each quote in the argument closes the string, adds an escaped quote and opens it again: it's
    // becomes 'it'\''s'. An empty argument is not plain either and becomes '', since it would
    // otherwise vanish from the line.
    for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    s.commandLine += (i ? " " : "") + (plain ? arg : "'" + quoted + "'");
  }
  // A value of the right kind beyond what a run can hold: the one line says
  // which and what is possible; the usage would bury it.
  auto outOfRange = [&](const std::string& message) {
    out.error = platform::Error(message);
    out.usage.clear();
    return out;
  };
  // The calls below return references that hold an option's default now and the given value once
  // options.parse has run, so they are read only after it. Options that may be fractional, or that
  // need to tell "not given" from a number, are declared as text and converted by hand later.
  platform::OptionSet options(program);
  auto& streams = options.integer("streams", s.streams, "event streams to hold (1 to 10000000)", positive);
  auto& events =
      options.integer("events", s.events,
                      "events to publish, each on the channel test (with --channels: to every channel, or one in turn "
                      "with --publish-mode each)",
                      positive);
  auto& rate = options.text("rate", "2", "events published per second (0.001 to 100000)");
  // This has no validator of its own; the range is checked after the parse, and 0 is allowed, for
  // an event with no payload.
  auto& size = options.integer("size", s.size, "payload bytes of each event (its data value, 0 to 60000)");
  auto& intermediary = options.text(
      "intermediary", s.intermediary,
      "embedded (our gripd, started by the rig) or HOST:PORT of your own; HOST:PORT,HOST:PORT,... spreads the "
      "streams over several in turn");
  auto& publish =
      options.text("publish", "",
                   "publish endpoint URL of your own intermediary (refused embedded: the rig publishes to its "
                   "gripd); URL,URL,...: one for each intermediary, every event to each");
  auto& key = options.text("publish-key", "", "sent as Authorization: Bearer KEY with each publish");
  auto& proxy = options.text("proxy", "on", "on or off: also run proxy and read its relay (needs localhost:7999)");
  // A 0 is kept as it is in the returned settings; the figure shown in the help text replaces it
  // only in the copy used for the trial plan at the end.
  auto& perProcess = options.integer(
      "streams-per-process", 0,
      "most streams one client (and gripd) process holds; 0: from the open-file limit and the port range "
      "(" +
          std::to_string(streamsPerProcess) + " here)",
      [](std::int64_t n) { return n >= 0 ? platform::Error() : platform::Error("must be 0 or more"); });
  auto& maxP99 = options.text("max-p99", "", "fail the run when delivery latency p99 exceeds this many ms (above 0)");
  auto& report = options.text("report", "", "folder for the report, the plot and every log (default: a new one)");
  auto& reportShownAs = options.text("report-shown-as", "",
                                     "what the summary says after \"report\"; empty: \"in\" and the report folder");
  auto& duration = options.text("duration", "",
                                "publish at --rate for this many seconds instead of --events (a soak; at most "
                                "1000000 events)");
  auto& metrics = options.text("metrics", "", "HOST:PORT to serve /metrics on (Prometheus text format) while running");
  auto& agents = options.integer(
      "agents", 0, "hold the streams on this many agents (rig agent) on other hosts; 0: here",
      [](std::int64_t n) { return n >= 0 && n <= 1000 ? platform::Error() : platform::Error("must be 0 to 1000"); });
  auto& listen = options.text("listen", s.listen, "with --agents: ADDR:PORT where the agents reach this rig");
  auto& load = options.text("load", "",
                            "native (the rig's own threads hold the streams) or client (client processes); "
                            "default: client when embedded, native against HOST:PORT");
  auto& probes = options.integer(
      "probes", s.probes,
      "with --load client: streams the rig's own engine holds beside the clients, timed by the kernel (with "
      "--agents, shared over them); 0: none",
      [](std::int64_t n) { return n >= 0 ? platform::Error() : platform::Error("must be 0 or more"); });
  auto& logs = options.text("logs", "errors",
                            "all, errors or none: what of the clients' standard error their logs keep, the "
                            "agents' clients too (errors: error lines and the first 64 KiB)");
  auto& agentWait = options.integer("agent-wait", s.agentWaitSeconds,
                                    "with --agents: seconds to wait for them all to join", positive);
  auto& onAgentLoss = options.text("on-agent-loss", "fail",
                                   "with --agents: fail (end the run) or continue (count the lost agent's streams as "
                                   "lost from when it fell silent) when an agent stops reporting");
  auto& tokenFile = options.text("token-file", "",
                                 "with --agents: file whose first line is the run token the agents sign with "
                                 "(default: the environment's RIG_TOKEN, else a new one, printed)");
  auto& serveReport = options.integer(
      "serve-report", 0,
      "with --agents: after the run, serve the report folder as GET /report.tar on --listen for "
      "this many seconds",
      [](std::int64_t n) { return n >= 0 && n <= 86'400 ? platform::Error() : platform::Error("must be 0 to 86400"); });
  auto& channels = options.text("channels", "",
                                "spread the streams over this many channels c0, c1, ... (the rig then serves "
                                "the origin itself, see --origin; with --agents, cut into their shares); default: "
                                "the one channel \"test\"");
  auto& spread = options.text("channel-spread", "even", "with --channels: even (stream i holds c<i mod K>) or zipf:S");
  auto& publishMode = options.text("publish-mode", "all",
                                   "with --channels: all (each event to every channel) or each (events go to one "
                                   "channel after another, --rate in all)");
  auto& pids = options.text("intermediary-pids", "",
                            "PID,PID,...: your intermediary's processes on this host, measured beside the rig's "
                            "(refused embedded: gripd is measured anyway)");
  auto& cgroup = options.text("intermediary-cgroup", "",
                              "PATH: instead of --intermediary-pids, the cgroup (v2) folder holding your "
                              "intermediary's processes on this host");
  auto& openRate = options.text("open-rate", "",
                                "with --load native: open this many streams per second (0.1 to 1000000), evenly "
                                "spread (over the agents too); default: as fast as the intermediary takes them");
  auto& reconnectAt = options.text("reconnect-at", "",
                                   "with --load native (on every agent at once): close every stream T seconds into "
                                   "the publishing (before the last publication) and open them again (at "
                                   "--open-rate, or at once): a reconnect storm");
  auto& churn = options.text("churn", "",
                             "with --load native (over the agents too): while publishing, this many streams a "
                             "second close and as many open (at most --streams)");
  auto& transport = options.text("transport", "stream",
                                 "with --load native (on agents too): stream (event streams) or longpoll (each "
                                 "client polls the rig's origin, GET /poll/CHANNEL, and polls again once answered)");
  auto& origin =
      options.text("origin", s.origin,
                   "with --channels or --transport longpoll: ADDR:PORT of the rig's own origin (GET /stream/CHANNEL, "
                   "GET /poll/CHANNEL)");

  auto& junit = options.text("junit", "", "write the --threshold results (and the verdict) to this file as JUnit XML");
  // Declared so that the option shows up in the usage text. The returned reference is ignored,
  // because the loop below collects the values.
  options.text("threshold", "",
               std::string("FIGURE OP NUMBER[UNIT], repeatable, such as p99<500ms or lost==0: any not held "
                           "fails the run. FIGURE: ") +
                   thresholdFigures());

  // --threshold may come many times: each is taken out before the parse,
  // which keeps one value an option.
  std::vector<std::string> args;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    std::string value;
    // The separate form needs a following argument. A --threshold at the very end therefore falls
    // through to args and is left to the option parser to judge.
    if ((arg == "--threshold" || arg == "-threshold") && i + 1 < arguments.size()) {
      value = arguments[++i];
    } else if (arg.rfind("--threshold=", 0) == 0 || arg.rfind("-threshold=", 0) == 0) {
      // Cuts at the first equals sign only, since the condition may hold more of them:
      // --threshold=lost==0 yields "lost==0".
      value = arg.substr(arg.find('=') + 1);
    } else {
      args.push_back(arg);
      continue;
    }
    auto [threshold, error] = parseThreshold(value);
    if (error) return outOfRange(error.text());
    s.thresholds.push_back(std::move(threshold));
  }
  platform::OptionSet::Result parsed = options.parse(args);
  out.usage = options.usage();
  // Asking for help and failing to parse both stop here, before any option value is copied; the
  // help flag is what lets readSettings tell them apart.
  if (parsed.outcome != platform::OptionSet::Outcome::Parsed) {
    out.help = parsed.outcome == platform::OptionSet::Outcome::Help;
    out.diagnostics = parsed.diagnostics;
    return out;
  }
  // Unlike outOfRange, this keeps the usage text, so the user sees it below the message. Both
  // return a copy of out, which lets a check fail in a single return statement.
  auto bad = [&](const std::string& message) {
    out.error = platform::Error(message);
    return out;
  };
  // The consumed count refers to args, from which the thresholds are already gone, so it must
  // index args and not arguments.
  if (parsed.consumed < args.size()) return bad("unexpected argument \"" + args[parsed.consumed] + "\"");

  s.streams = streams;
  s.events = events;
  s.size = size;
  s.intermediary = intermediary;
  s.publish = publish;
  s.publishKey = key;
  s.streamsPerProcess = perProcess;
  s.reportDir = report;
  s.reportShownAs = reportShownAs;
  s.agents = agents;
  s.listen = listen;
  s.agentWaitSeconds = agentWait;
  s.junit = junit;
  s.serveReportSeconds = serveReport;
  s.tokenFile = tokenFile;
  // Only the form of the address is checked here; the split parts are dropped and the text is
  // stored as given. The check runs even without --agents.
  if (auto [where, error] = rig::splitHostPort(s.listen); error) return bad("--listen must be ADDR:PORT");
  if (onAgentLoss != "fail" && onAgentLoss != "continue") {
    return bad("--on-agent-loss must be fail or continue, not \"" + onAgentLoss + "\"");
  }
  s.continueOnAgentLoss = onAgentLoss == "continue";
  s.probes = probes;
  // Has to run before the long-poll check below, which looks at the channel count to see whether
  // the user gave one.
  if (platform::Error error = readChannels(s, channels, spread, publishMode, origin)) return bad(error.text());
  // Either option names processes of the user's own, so both are refused with the embedded gripd,
  // and giving the two together is refused as well, since each is a full answer to which processes
  // to measure.
  if (!pids.empty() || !cgroup.empty()) {
    if (s.intermediary == "embedded") {
      return bad(
          "--intermediary-pids and --intermediary-cgroup are for an intermediary of your own; "
          "embedded gripd is measured anyway");
    }
    if (!pids.empty() && !cgroup.empty()) return bad("give --intermediary-pids or --intermediary-cgroup");
    if (!pids.empty()) {
      auto [list, error] = parsePids(pids);
      if (error) return bad("--intermediary-pids: " + error.text());
      s.intermediaryPids.assign(list.begin(), list.end());
    }
    if (!cgroup.empty()) {
      if (auto error = checkCgroup(cgroup)) return bad("--intermediary-cgroup: " + error.text());
      s.intermediaryCgroup = cgroup;
    }
  }
  auto [rateValue, rateError] = parseNumber(rate);
  s.rate = rateValue;
  if (rateError) return bad("--rate must be a number of events per second, not \"" + rate + "\"");
  // The lower limit also keeps the rate above zero, which the division by it further down relies
  // on.
  if (s.rate < minRate || s.rate > maxRate) {
    return outOfRange("--rate " + rate + " is out of range: from 0.001 to 100000 events per second");
  }
  // The load must be settled before the options below that require native. With an embedded
  // intermediary and no --load it becomes client, so --open-rate, --reconnect-at, --churn and
  // --transport longpoll are then refused unless --load native is given too.
  if (load.empty()) {
    s.load = s.intermediary == "embedded" ? Load::Client : Load::Native;
  } else if (load == "native" || load == "client") {
    s.load = load == "native" ? Load::Native : Load::Client;
  } else {
    return bad("--load must be native or client, not \"" + load + "\"");
  }
  if (logs == "all" || logs == "errors" || logs == "none") {
    s.logs = logs == "all" ? Settings::Logs::All : logs == "none" ? Settings::Logs::None : Settings::Logs::Errors;
  } else {
    return bad("--logs must be all, errors or none, not \"" + logs + "\"");
  }
  if (!openRate.empty()) {
    auto [perSecond, error] = parseNumber(openRate);
    if (error || perSecond < 0.1 || perSecond > 1'000'000) {
      return bad("--open-rate must be streams per second from 0.1 to 1000000, not \"" + openRate + "\"");
    }
    if (s.load != Load::Native) {
      return bad("--open-rate needs --load native: client processes open their streams all at once");
    }
    s.openRate = perSecond;
  }
  if (!reconnectAt.empty()) {
    auto [seconds, error] = parseNumber(reconnectAt);
    if (error || seconds <= 0) return bad("--reconnect-at must be seconds above 0");
    if (s.load != Load::Native) {
      return bad("--reconnect-at needs --load native: the rig's engine closes and opens the streams");
    }
    double last = static_cast<double>(s.events - 1) / s.rate;
    if (seconds >= last) {
      return bad("--reconnect-at " + reconnectAt + " is not before the last publication, " + std::to_string(last) +
                 " s into the publishing");
    }
    s.reconnectAtS = seconds;
  }
  if (transport != "stream" && transport != "longpoll") {
    return bad("--transport must be stream or longpoll, not \"" + transport + "\"");
  }
  if (transport == "longpoll") {
    if (s.load != Load::Native) {
      return bad("--transport longpoll needs --load native");
    }
    s.longPoll = true;
    // The polls go to the rig's own origin, which names their channel.
    if (s.channels.count == 0) s.channels.count = 1;
  }
  if (!churn.empty()) {
    auto [perSecond, error] = parseNumber(churn);
    if (error || perSecond <= 0) return bad("--churn must be streams per second above 0");
    if (s.load != Load::Native) {
      return bad("--churn needs --load native: client processes cannot close one stream of theirs");
    }
    // A churn equal to the stream count is still allowed: 500 streams at 500 a second means each
    // is replaced about once a second.
    if (perSecond > static_cast<double>(s.streams)) {
      return bad("--churn " + churn + " cannot be met: it would close each of the " + std::to_string(s.streams) +
                 " streams more than once a second");
    }
    s.churn = perSecond;
  }

  if (proxy != "on" && proxy != "off") return bad("--proxy must be on or off, not \"" + proxy + "\"");
  s.proxy = proxy == "on";
  if (!duration.empty()) {
    auto [seconds, error] = parseNumber(duration);
    if (error) return bad("--duration must be a number of seconds, not \"" + duration + "\"");
    // Compared as doubles before any conversion: 1e19 s fits no integer.
    if (seconds <= 0 || std::ceil(seconds * s.rate) > static_cast<double>(maxEvents)) {
      return outOfRange("--duration " + duration + " is out of range: above 0, and at --rate " + rate + " at most " +
                        std::to_string(maxEvents) + " events");
    }
    s.durationS = seconds;
    // Replaces whatever --events said. A part of an event is rounded up: 90.2 s at 2 a second is
    // 180.4, so 181 events. The lower bound of 1 matters only when a tiny duration times the rate
    // underflows to zero.
    s.events = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(seconds * s.rate)));
  }
  if (!metrics.empty()) {
    if (auto [where, error] = rig::splitHostPort(metrics); error) return bad("--metrics: " + error.text());
    s.metrics = metrics;
  }
  if (!maxP99.empty()) {
    auto [ms, error] = parseNumber(maxP99);
    if (error || ms <= 0) return bad("--max-p99 must be milliseconds above 0");
    s.maxP99Ms = ms;
  }
  // A block and its separator must fit the client's 64 KiB reading buffer.
  if (s.size < 0 || s.size > 60'000) return bad("--size must be from 0 to 60000 bytes");
  if (s.streams > maxStreams) return outOfRange("--streams is out of range: from 1 to " + std::to_string(maxStreams));
  // The limits on streams and events come before the product below, so that it cannot overflow: at
  // most 1e7 times 1e6, or 1e13, fits easily in 64 bits. They also come after --duration has set
  // the event count, so the product covers a timed run too. As an example, 10,000,000 streams pass
  // with 500 events but not with 1000.
  if (s.events > maxEvents) return outOfRange("--events is out of range: from 1 to " + std::to_string(maxEvents));
  // The accounting keeps one bit per stream and event.
  if (s.streams * s.events > 8'000'000'000) return bad("--streams times --events must stay below 8e9");

  // A trial run of the planner, done only for its error: the plan itself is thrown away. It works
  // on a copy so that the default for streams per process does not leak into the returned
  // settings, where 0 still says that the user left the choice to the rig.
  rig::Settings planned = s;
  if (planned.streamsPerProcess == 0) planned.streamsPerProcess = streamsPerProcess;
  if (auto [plan, error] = rig::makePlan(planned); error) return bad(error.text());
  return out;
}

// Ends the process instead of returning when there is nothing to run. An argc of 0 is allowed for:
// the argument list is then empty and the program is called "rig".
Settings readSettings(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParsedSettings parsed = parseSettings(argc > 0 ? argv[0] : "rig", args, rig::defaultStreamsPerProcess());
  // Help has to be tested first, because its text also arrives in the diagnostics and would
  // otherwise be printed as an error with exit code 2.
  if (parsed.help) {
    std::cerr << parsed.diagnostics;
    std::exit(0);
  }
  if (!parsed.diagnostics.empty()) {
    std::cerr << "rig: " << parsed.diagnostics;
    std::exit(2);
  }
  if (parsed.error) {
    // The usage is empty after an out-of-range value, so the message then stands alone.
    std::cerr << "rig: " << parsed.error.text() << "\n" << parsed.usage;
    std::exit(2);
  }
  return parsed.settings;
}

// An empty name asks for a new folder in the working directory, named after the local time. A name
// that was given is used as it is, even if the folder already exists, so files from an earlier run
// may be in it.
std::string makeReportDir(std::string dir) {
  bool asked = !dir.empty();
  if (!asked) {
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    dir = std::string("rig-report-") + stamp;
    // A second run within the same second gets the suffix -2, the next -3, and so on, so that a
    // default name does not land in an existing folder.
    for (int n = 2; fs::exists(dir); ++n) dir = std::string("rig-report-") + stamp + "-" + std::to_string(n);
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  // create_directories reports no error for a folder that is already there, so an existing one
  // passes. The second test makes sure that what now bears the name is a folder and not a file.
  if (ec || !fs::is_directory(dir)) {
    std::string why = ec ? ec.message() : "a file of that name is there";
    if (asked)
      std::cerr << "rig: --report must name a folder it can make: " << dir << ": " << why << "\n";
    else
      std::cerr << "rig: cannot make the report folder " << dir << ": " << why << "\n";
    // A folder the user named counts as a bad argument, with the same code 2 that readSettings
    // uses; failing to make the default one is a failure of the surroundings and gives 1.
    std::exit(asked ? 2 : 1);
  }
  return dir;
}

}  // namespace rig
