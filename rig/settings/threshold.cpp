/*
 * Turns a bound such as p99<500ms into a Threshold whose limit is in the figure's base unit, or
 * into an error that quotes the argument. One table drives this: parseThreshold looks the figure
 * up there, its kind decides through unitScale which units fit, and its name goes into the message
 * about a wrong unit. thresholdFigureName reads the same table to put a figure into words. Nothing
 * here compares a limit with a measured value.
 */
#include "rig/settings/threshold.hpp"

#include <map>
#include <regex>

namespace rig {

namespace {

enum class Kind { Time, Memory, Count, Rate };

struct FigureKind {
  Kind kind;
  std::string name;  // as the summary says it
};

// Built on the first call and shared by later ones, so an iterator from one call may be compared
// with end() from another. Keys need to stay within lower-case letters, digits and underscores,
// since the pattern in parseThreshold lets no other figure through.
const std::map<std::string, FigureKind>& figures() {
  static const std::map<std::string, FigureKind> all{
      {"p50", {Kind::Time, "latency p50"}},
      {"p90", {Kind::Time, "latency p90"}},
      {"p99", {Kind::Time, "latency p99"}},
      {"p999", {Kind::Time, "latency p99.9"}},
      {"max", {Kind::Time, "latency max"}},
      {"open_p50", {Kind::Time, "open time p50"}},
      {"open_p99", {Kind::Time, "open time p99"}},
      {"open_max", {Kind::Time, "open time max"}},
      {"reconnect_back", {Kind::Time, "time until every stream was back"}},
      {"cpu_intermediary", {Kind::Time, "intermediary CPU per delivery"}},
      {"open_rate", {Kind::Rate, "opening rate achieved"}},
      {"publish_rate", {Kind::Rate, "publishing rate achieved"}},
      {"opened", {Kind::Count, "streams opened"}},
      {"failed", {Kind::Count, "streams failed"}},
      {"ended_early", {Kind::Count, "streams ended early"}},
      {"published", {Kind::Count, "events published"}},
      {"received", {Kind::Count, "deliveries received"}},
      {"skipped", {Kind::Count, "deliveries skipped"}},
      {"lost", {Kind::Count, "deliveries lost"}},
      {"lost_died", {Kind::Count, "deliveries lost (process died)"}},
      {"not_arrived", {Kind::Count, "deliveries not arrived"}},
      {"corrupted", {Kind::Count, "deliveries corrupted"}},
      {"duplicated", {Kind::Count, "deliveries duplicated"}},
      {"out_of_order", {Kind::Count, "deliveries out of order"}},
      {"unexpected", {Kind::Count, "event blocks not published by the rig"}},
      {"over_delivered", {Kind::Count, "deliveries beyond those expected"}},
      {"before_stamp", {Kind::Count, "deliveries before their publish stamp"}},
      {"stalls", {Kind::Count, "stalls"}},
      {"in_flight", {Kind::Count, "events in flight at a change"}},
      {"between_polls", {Kind::Count, "events published between polls"}},
      {"died", {Kind::Count, "processes died"}},
      {"memory_client", {Kind::Memory, "client memory per stream"}},
      {"memory_engine", {Kind::Memory, "engine memory per stream"}},
      {"memory_gripd", {Kind::Memory, "gripd memory per stream"}},
      {"memory_intermediary", {Kind::Memory, "intermediary memory per held stream"}},
  };
  return all;
}

// The unit's size in the kind's base unit; 0 when it is not one of the kind.
double unitScale(Kind kind, const std::string& unit) {
  switch (kind) {
    case Kind::Time:
      // Base unit microseconds, but a bare number counts as milliseconds: p99<500 and p99<500ms
      // both become 500000.
      return unit == "us" ? 1 : unit == "ms" || unit.empty() ? 1e3 : unit == "s" ? 1e6 : 0;
    case Kind::Memory:
      // Base unit KiB, so 512B becomes 0.5. The 1.0 matters: integer division would give 0, which
      // means "not a unit" here.
      return unit == "B" ? 1.0 / 1024 : unit == "KiB" || unit.empty() ? 1 : unit == "MiB" ? 1024 : 0;
    case Kind::Count:
      return unit.empty() ? 1 : 0;
    case Kind::Rate:
      return unit.empty() || unit == "/s" ? 1 : 0;
  }
  return 0;
}

}  // namespace

const char* thresholdFigures() {
  // Written by hand, apart from the table and unitScale: a figure or unit added there has to be
  // added here too, or the usage and the unknown-figure error leave it out.
  return "p50 p90 p99 p999 max open_p50 open_p99 open_max reconnect_back cpu_intermediary (us, ms or s; ms when "
         "bare), open_rate publish_rate (streams or events per second, bare or /s), opened failed ended_early "
         "published received skipped "
         "lost lost_died not_arrived corrupted duplicated out_of_order unexpected over_delivered before_stamp stalls "
         "in_flight between_polls died (counts), memory_client memory_engine memory_gripd memory_intermediary (B, "
         "KiB or MiB per stream; KiB when bare)";
}

std::pair<Threshold, platform::Error> parseThreshold(const std::string& text) {
  // Must match the whole text, blanks allowed between the parts. The number takes no sign,
  // exponent or leading point, so p99<1e3 and lost==-1 fail here. Any run of letters passes as a
  // unit; unitScale judges it afterwards.
  static const std::regex form(R"(\s*([a-z0-9_]+)\s*(<=|>=|==|!=|<|>)\s*([0-9]+(?:\.[0-9]+)?)\s*([A-Za-z]*|/s)\s*)");
  std::smatch m;
  auto bad = [&](const std::string& why) {
    return std::pair{Threshold{}, platform::Error("--threshold " + text + ": " + why)};
  };
  if (!std::regex_match(text, m, form)) return bad("not FIGURE OP NUMBER[UNIT], such as p99<500ms");
  auto kind = figures().find(m[1].str());
  if (kind == figures().end()) return bad("no figure \"" + m[1].str() + "\"; one of " + thresholdFigures());
  double scale = unitScale(kind->second.kind, m[4].str());
  // A real unit of the wrong kind ends here as well, such as p99<3KiB or lost==0ms.
  if (scale == 0) return bad("\"" + m[4].str() + "\" is not a unit of " + kind->second.name);
  return {Threshold{text, m[1].str(), m[2].str(), std::stod(m[3].str()) * scale}, {}};
}

// A figure that is not in the table comes back unchanged, not as an error.
std::string thresholdFigureName(const std::string& figure) {
  auto found = figures().find(figure);
  return found == figures().end() ? figure : found->second.name;
}

}  // namespace rig
