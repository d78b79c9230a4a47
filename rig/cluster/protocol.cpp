/*
 * Translates the messages exchanged by the coordinator and its agents to and from JSON. Each
 * tag_invoke overload is found by Boost.JSON through its tag and message type, so nested messages
 * convert by calling value_from or value_to on their parts. The reading side throws at the first
 * missing key or wrong type, and tryValueTo is the one place that turns those exceptions into an
 * Error. Writer and reader of a message are tied only by the spelling of their keys, so a field
 * has to be changed in both.
 */
#include "rig/cluster/protocol.hpp"

#include <boost/json.hpp>

#include <string>

namespace rig::cluster {

namespace json = boost::json;
using platform::Error;

namespace {

// A missing key throws, and so does a number that does not fit exactly: 1.5 is refused rather than
// cut to 1. The three small readers let the conversions below be written without checks of their
// own.
std::int64_t integer(const json::object& o, std::string_view key) { return o.at(key).to_number<std::int64_t>(); }
// For values that cannot be below zero: -1 throws here, where integer would accept it.
std::uint64_t count(const json::object& o, std::string_view key) { return o.at(key).to_number<std::uint64_t>(); }
std::string text(const json::object& o, std::string_view key) { return std::string(o.at(key).as_string()); }

// A histogram that is not one, with the histogram's own reason.
struct NotAHistogram {
  Error error;
};

// fromJson reports failure by value, but the conversions here have no way to return an error.
// Throwing carries it out through any depth of nested messages, and the whole message is given up.
Histogram histogramOf(const json::value& v) {
  auto [h, error] = Histogram::fromJson(v);
  if (error) throw NotAHistogram{error};
  return std::move(h);
}

// Used within ProcessFigures, with tallyOf as its inverse; a key renamed in one must be renamed in
// the other, or reading throws for the missing key.
json::object tallyJson(const ProcessTally& t) {
  return {{"streams", t.streams}, {"waits", t.waits}, {"event_lines", t.eventLines}, {"opened", t.opened},
          {"failed", t.failed},   {"ended", t.ended}, {"ended_early", t.endedEarly}, {"died", t.died}};
}

// The counts here are signed and may be read as negative; nothing in this function checks their
// range or whether they add up.
ProcessTally tallyOf(const json::object& o) {
  ProcessTally t;
  t.streams = integer(o, "streams");
  t.waits = integer(o, "waits");
  t.eventLines = integer(o, "event_lines");
  t.opened = integer(o, "opened");
  t.failed = integer(o, "failed");
  t.ended = integer(o, "ended");
  t.endedEarly = integer(o, "ended_early");
  t.died = o.at("died").as_bool();
  return t;
}

// The name that begins an error's text. A message without a specialization would get the null
// pointer, from which tryValueTo cannot build a string, so a new message type needs its own line
// below.
template <typename Message>
constexpr const char* nameOf = nullptr;
template <>
constexpr const char* nameOf<JoinRequest> = "join request";
template <>
constexpr const char* nameOf<JoinReply> = "join reply";
template <>
constexpr const char* nameOf<AgentReport> = "report";
template <>
constexpr const char* nameOf<ReportReply> = "report reply";

}  // namespace

void tag_invoke(const json::value_from_tag&, json::value& v, const JoinRequest& r) {
  v = json::object{{"name", r.name}, {"address", r.address}, {"index", r.index}};
}

// All three keys are required. The braces fill JoinRequest by position, so the order of the values
// must follow its members.
JoinRequest tag_invoke(const json::value_to_tag<JoinRequest>&, const json::value& v) {
  const json::object& o = v.as_object();
  return JoinRequest{text(o, "name"), text(o, "address"), integer(o, "index")};
}

void tag_invoke(const json::value_from_tag&, json::value& v, const Assignment& a) {
  v = json::object{{"process", a.process},   {"streams", a.streams}, {"first_stream", a.firstStream},
                   {"endpoint", a.endpoint}, {"host", a.host},       {"port", a.port},
                   {"path", a.path},         {"channel", a.channel}};
}

// The process, endpoint and channel numbers are read as unsigned before they become std::size_t,
// so a negative one throws instead of turning into a huge index. The values are given by position
// and must keep the order of Assignment's members.
Assignment tag_invoke(const json::value_to_tag<Assignment>&, const json::value& v) {
  const json::object& a = v.as_object();
  return Assignment{static_cast<std::size_t>(count(a, "process")),
                    integer(a, "streams"),
                    integer(a, "first_stream"),
                    static_cast<std::size_t>(count(a, "endpoint")),
                    text(a, "host"),
                    static_cast<int>(integer(a, "port")),
                    text(a, "path"),
                    static_cast<std::size_t>(count(a, "channel"))};
}

// The list of processes converts through the Assignment overload above, once for each element. The
// channel spread has no overload here, so its object is written out by hand and read by hand in
// the inverse.
void tag_invoke(const json::value_from_tag&, json::value& v, const JoinReply& r) {
  v = json::object{
      {"index", r.index},
      {"events", r.events},
      {"size", r.size},
      {"processes", json::value_from(r.processes)},
      {"load", r.load},
      {"channels", json::object{{"count", r.channels.count}, {"zipf", r.channels.zipf}, {"each", r.channels.each}}},
      {"open_rate", r.openRate},
      {"churn", r.churn},
      {"long_poll", r.longPoll},
      {"per_target", r.perTarget},
      {"logs", r.logs},
      {"probes", r.probes}};
}

JoinReply tag_invoke(const json::value_to_tag<JoinReply>&, const json::value& v) {
  const json::object& o = v.as_object();
  // Starts from the type's defaults and overwrites them field by field. Just load may stay at its
  // default; any other missing key throws.
  JoinReply out;
  out.index = integer(o, "index");
  out.events = integer(o, "events");
  out.size = integer(o, "size");
  for (const json::value& a : o.at("processes").as_array()) out.processes.push_back(json::value_to<Assignment>(a));
  // A coordinator that does not say runs client processes.
  if (o.contains("load")) out.load = text(o, "load");
  const json::object& channels = o.at("channels").as_object();
  // The exponent is read with to_number, not as_double, so that a whole number such as 1 in the
  // JSON is accepted as 1.0.
  out.channels =
      ChannelSpread{integer(channels, "count"), channels.at("zipf").to_number<double>(), channels.at("each").as_bool()};
  out.openRate = o.at("open_rate").to_number<double>();
  out.churn = o.at("churn").to_number<double>();
  out.longPoll = o.at("long_poll").as_bool();
  out.perTarget = o.at("per_target").as_bool();
  out.logs = text(o, "logs");
  out.probes = integer(o, "probes");
  return out;
}

void tag_invoke(const json::value_from_tag&, json::value& v, const ProcessFigures& p) {
  v = json::object{{"process", p.process},         {"tally", tallyJson(p.tally)}, {"ended", p.ended},
                   {"status", p.status},           {"last_line", p.lastLine},     {"last_out_line", p.lastOutLine},
                   {"peak_kib", p.peakKiB},        {"cpu_seconds", p.cpuSeconds}, {"received", p.received},
                   {"latency", p.latency.toJson()}};
}

// The tally is nested and goes through tallyOf, the histogram through histogramOf. A bad histogram
// in one process therefore rejects the whole report that contains it.
ProcessFigures tag_invoke(const json::value_to_tag<ProcessFigures>&, const json::value& v) {
  const json::object& f = v.as_object();
  ProcessFigures figures;
  figures.process = static_cast<std::size_t>(count(f, "process"));
  figures.tally = tallyOf(f.at("tally").as_object());
  figures.ended = f.at("ended").as_bool();
  figures.status = static_cast<int>(integer(f, "status"));
  figures.lastLine = text(f, "last_line");
  figures.lastOutLine = text(f, "last_out_line");
  figures.peakKiB = integer(f, "peak_kib");
  figures.cpuSeconds = f.at("cpu_seconds").to_number<double>();
  figures.received = count(f, "received");
  figures.latency = histogramOf(f.at("latency"));
  return figures;
}

void tag_invoke(const json::value_from_tag&, json::value& v, const AgentReport& r) {
  // Keys of a JSON object must be strings, so a map with numeric keys is written as an array of
  // pairs: endpoint 0 with 12 stamps and endpoint 1 with 9 becomes [[0,12],[1,9]].
  json::array known;
  for (auto [endpoint, n] : r.stampsKnown) known.push_back(json::array{endpoint, n});
  json::array latency;
  // Each part keeps its number beside its own list of event and histogram pairs, so parts stay
  // apart even when they hold the same event.
  for (const LatencyPart& part : r.latency) {
    json::array events;
    for (const auto& [event, h] : part.events) events.push_back(json::array{event, h.toJson()});
    latency.push_back(json::object{{"number", part.number}, {"events", std::move(events)}});
  }
  // The arrays are built before the object and then moved into it, which spares a copy of what may
  // be many histograms; they must not be used after that.
  json::array errors;
  for (const auto& [kind, e] : r.errors) {
    errors.push_back(json::object{{"kind", kind}, {"count", e.count}, {"example", e.example}});
  }
  const Deliveries& d = r.deliveries;
  v = json::object{{"index", r.index},
                   {"number", r.number},
                   {"final", r.final},
                   {"clock", json::object{{"known", r.clockKnown}, {"offset_ns", r.offsetNs}, {"bound_ns", r.boundNs}}},
                   {"settled", r.settled},
                   {"stamps_known", std::move(known)},
                   {"processes", json::value_from(r.processes)},
                   {"deliveries", json::object{{"received", d.received},
                                               {"duplicated", d.duplicated},
                                               {"out_of_order", d.outOfOrder},
                                               {"unexpected", d.unexpected},
                                               {"corrupted", d.corrupted}}},
                   {"lost", r.lost},
                   {"lost_died", r.lostDied},
                   {"in_flight", r.inFlight},
                   {"between_polls", r.betweenPolls},
                   {"changes", r.changes},
                   {"back_after_ns", r.backAfterNs},
                   {"probes", json::object{{"streams", r.probes.streams},
                                           {"opened", r.probes.opened},
                                           {"received", r.probes.received},
                                           {"kernel_stamped", r.probes.kernelStamped},
                                           {"latency", r.probes.latency.toJson()}}},
                   {"skipped", r.skipped},
                   {"before_stamp", r.beforeStamp},
                   {"latency", std::move(latency)},
                   {"opens", r.opens.toJson()},
                   {"errors", std::move(errors)},
                   {"kernel", json::object{{"before", json::value_from(r.kernel.before)},
                                           {"published", json::value_from(r.kernel.published)},
                                           {"after", json::value_from(r.kernel.after)}}}};
}

// Reads in the order in which the writer lists its keys, though JSON does not depend on it. A
// failure at any depth throws, so the caller never sees a partly read report.
AgentReport tag_invoke(const json::value_to_tag<AgentReport>&, const json::value& v) {
  const json::object& o = v.as_object();
  AgentReport out;
  out.index = integer(o, "index");
  out.number = integer(o, "number");
  out.final = o.at("final").as_bool();
  const json::object& clock = o.at("clock").as_object();
  out.clockKnown = clock.at("known").as_bool();
  out.offsetNs = integer(clock, "offset_ns");
  out.boundNs = integer(clock, "bound_ns");
  out.settled = integer(o, "settled");
  // Undoes the pairs: [1,9] sets the entry for endpoint 1 to 9. A pair that is too short throws
  // through at, elements beyond the second are ignored, and if an endpoint comes twice the later
  // pair wins.
  for (const json::value& k : o.at("stamps_known").as_array()) {
    const json::array& pair = k.as_array();
    out.stampsKnown[pair.at(0).to_number<std::size_t>()] = pair.at(1).to_number<std::int64_t>();
  }
  for (const json::value& p : o.at("processes").as_array()) out.processes.push_back(json::value_to<ProcessFigures>(p));
  const json::object& d = o.at("deliveries").as_object();
  // Five counts of the same type filled by position: swapping two would still compile and would
  // quietly mix up the figures.
  out.deliveries = Deliveries{count(d, "received"), count(d, "duplicated"), count(d, "out_of_order"),
                              count(d, "unexpected"), count(d, "corrupted")};
  out.lost = count(o, "lost");
  out.lostDied = count(o, "lost_died");
  out.inFlight = count(o, "in_flight");
  out.betweenPolls = count(o, "between_polls");
  out.changes = count(o, "changes");
  out.backAfterNs = integer(o, "back_after_ns");
  const json::object& probes = o.at("probes").as_object();
  out.probes = ProbeReport{integer(probes, "streams"), integer(probes, "opened"), count(probes, "received"),
                           count(probes, "kernel_stamped"), histogramOf(probes.at("latency"))};
  out.skipped = count(o, "skipped");
  out.beforeStamp = count(o, "before_stamp");
  // A part is filled completely and then moved into the list, so the parts keep the order in which
  // they were sent. An empty events array gives a part without histograms.
  for (const json::value& p : o.at("latency").as_array()) {
    LatencyPart part;
    part.number = integer(p.as_object(), "number");
    for (const json::value& e : p.at("events").as_array()) {
      part.events[e.as_array().at(0).to_number<std::size_t>()] = histogramOf(e.as_array().at(1));
    }
    out.latency.push_back(std::move(part));
  }
  out.opens = histogramOf(o.at("opens"));
  // The kind becomes the map's key again. Were a kind listed twice, the later entry would replace
  // the earlier one; their counts are not added.
  for (const json::value& e : o.at("errors").as_array()) {
    const json::object& kind = e.as_object();
    out.errors[text(kind, "kind")] = ErrorKind{count(kind, "count"), text(kind, "example")};
  }
  const json::object& kernel = o.at("kernel").as_object();
  // The same type three times, told apart by position alone, so before, published and after must
  // stay in this order.
  out.kernel = KernelTcp{json::value_to<KernelCounters>(kernel.at("before")),
                         json::value_to<KernelCounters>(kernel.at("published")),
                         json::value_to<KernelCounters>(kernel.at("after"))};
  return out;
}

void tag_invoke(const json::value_from_tag&, json::value& v, const ReportReply& r) {
  // Here each endpoint has a list, so an object with named fields is used instead of a pair; its
  // inner stamps key is not the outer one of the same name.
  json::array stamps;
  for (const auto& [endpoint, list] : r.stamps) {
    stamps.push_back(json::object{{"endpoint", endpoint}, {"stamps", json::value_from(list)}});
  }
  v = json::object{{"stop", r.stop},
                   {"churn", r.churn},
                   {"reconnect_at", r.reconnectAt},
                   {"open_at", r.openAt},
                   {"stamps", std::move(stamps)},
                   {"published", r.published}};
}

ReportReply tag_invoke(const json::value_to_tag<ReportReply>&, const json::value& v) {
  const json::object& o = v.as_object();
  ReportReply out;
  out.stop = o.at("stop").as_bool();
  out.churn = o.at("churn").as_bool();
  out.reconnectAt = integer(o, "reconnect_at");
  out.openAt = integer(o, "open_at");
  for (const json::value& s : o.at("stamps").as_array()) {
    const json::object& e = s.as_object();
    // A reference to the map's entry, created if it is new, to which the stamps are appended. An
    // endpoint sent with an empty list still gets an entry, and one listed twice has its lists
    // joined: [5,9] and then [11] give [5,9,11].
    auto& list = out.stamps[static_cast<std::size_t>(count(e, "endpoint"))];
    for (const json::value& stamp : e.at("stamps").as_array()) list.push_back(stamp.to_number<std::int64_t>());
  }
  out.published = integer(o, "published");
  return out;
}

// The conversion finishes before the assignment, so when it throws, out keeps what it held before.
// An empty Error means success. Any standard exception, Boost.JSON's included, comes back as text
// such as "join reply malformed: " with the reason after it.
template <typename Message>
Error tryValueTo(const json::value& v, Message& out) {
  try {
    out = json::value_to<Message>(v);
    return Error();
  } catch (const NotAHistogram& h) {
    return h.error;
  } catch (const std::exception& e) {
    return Error(std::string(nameOf<Message>) + " malformed: " + e.what());
  }
}

// The template's body is visible in this source file alone, so callers elsewhere can link only to
// the types instantiated here. A new message needs a line here as well as its nameOf.
template Error tryValueTo(const json::value&, JoinRequest&);
template Error tryValueTo(const json::value&, JoinReply&);
template Error tryValueTo(const json::value&, AgentReport&);
template Error tryValueTo(const json::value&, ReportReply&);

}  // namespace rig::cluster
