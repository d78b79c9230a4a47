/*
 * Keeps the account of what streams were due and what they got. Client log lines go through
 * clientEntry(), onMessage(), onBlock() and deliver() to recordLatency(); figures gathered
 * elsewhere enter as sums through the add functions. published() supplies the stamps, before or
 * after the deliveries they belong to. The results are derived on request: expected() less what
 * came is missing(), which is shared out first to skipped(), then to lost(), and the rest to
 * notArrived(), so the three add up to it. Processes, endpoints and streams are plain indexes into
 * vectors sized in the constructor.
 */
#include "rig/measure/accounting.hpp"

#include <algorithm>
#include <charconv>

#include "rig/measure/latency.hpp"
#include "rig/settings/event.hpp"

namespace rig {

namespace {

constexpr std::string_view eventMarker = " got event: ";

// substr() clips at the end of a shorter string, which then compares unequal instead of throwing.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

constexpr std::int64_t latencyLimitMicros = 60'000'000;
constexpr std::int64_t eventUnitMicros = 100;

// Splits "file.cpp:LINE: message" into its message; false for an entry
// without that prefix on its first line.
bool stripPrefix(std::string_view line, std::string_view& message) {
  std::size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  std::string_view file = line.substr(0, colon);
  // The part before the first colon must look like a file name. "dial tcp: 5: refused" fails here,
  // as its first part has a space and no dot.
  if (file.find_first_of(" \n") != std::string_view::npos || file.find('.') == std::string_view::npos) return false;
  std::size_t i = colon + 1;
  std::size_t digits = i;
  while (i < line.size() && isDigit(line[i])) ++i;
  // At least one digit and then ": " must follow: "main.go:42: Got EOF" leaves "Got EOF". substr()
  // at the very end of the line gives an empty view, so a line cut after its digits fails cleanly.
  if (i == digits || line.substr(i, 2) != ": ") return false;
  message = line.substr(i + 2);
  return true;
}

// "client N got event: REST": N and REST.
bool parseEventLine(std::string_view message, std::int64_t& id, std::string_view& rest) {
  if (!startsWith(message, "client ")) return false;
  std::string_view tail = message.substr(7);
  // from_chars accepts a minus sign, so a negative number passes here and is turned away in
  // onBlock().
  auto [end, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), id);
  if (ec != std::errc() || end == tail.data()) return false;
  tail.remove_prefix(static_cast<std::size_t>(end - tail.data()));
  if (!startsWith(tail, eventMarker)) return false;
  rest = tail.substr(eventMarker.size());
  return true;
}

// The event number of a block that begins "id: SEQ\n"; 0 when it does not.
std::int64_t blockSeq(std::string_view block) {
  if (!startsWith(block, "id: ")) return 0;
  std::int64_t seq = 0;
  auto [end, ec] = std::from_chars(block.data() + 4, block.data() + block.size(), seq);
  // The number must end the block or its line: "id: 12\n" gives 12 and "id: 12x" gives 0. Events
  // count from 1, so 0 can stand for none.
  if (ec != std::errc() || (end != block.data() + block.size() && *end != '\n')) return 0;
  return seq;
}

// How an event block is quoted among the errors: its first 120 characters on one line.
std::string blockExample(std::int64_t id, std::string_view text) {
  std::string example = "client " + std::to_string(id) + " got event: ";
  // The cut comes before the line breaks are escaped, so the quoted text can run a little past 120
  // characters.
  for (char c : text.substr(0, 120)) {
    if (c == '\n') {
      example += "\\n";
    } else {
      example += c;
    }
  }
  return example;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

// True for a prefixed line that is none of the client's ordinary messages. A line without the
// prefix is not an error here, though clientEntry() does record it as one.
bool isClientErrorLine(std::string_view line) {
  std::string_view message;
  if (!stripPrefix(line, message)) return false;
  std::int64_t id = 0;
  std::string_view rest;
  return message != "waiting for event" && message != "Got EOF" && message != "context canceled" &&
         !parseEventLine(message, id, rest);
}

// Keeps the first and last parts of a message and drops the middle, so that errors differing only
// there share one entry: "a: b: c" becomes "a: …: c", while "a: c" stays whole. A message without
// ": " is its own kind.
std::string errorKind(std::string_view message) {
  std::size_t colon = message.find(':');
  std::size_t last = message.rfind(": ");
  if (colon == std::string_view::npos || last == std::string_view::npos) return std::string(message);
  std::string kind(message.substr(0, colon));
  if (last > colon) kind += ": …";
  kind += ": ";
  kind += trimmed(message.substr(last + 2));
  return kind;
}

// Both vectors have one entry per process, and events must not be negative, as it sizes several
// tables. The body reads endpointOf_, since the parameter has been moved from.
Accounting::Accounting(std::vector<std::int64_t> streamsOf, std::vector<std::size_t> endpointOf, std::int64_t events,
                       std::int64_t size, Clock::time_point clientsStarted)
    : endpointOf_(std::move(endpointOf)),
      repeats_(streamsOf.size()),
      events_(events),
      size_(size),
      clientsStarted_(clientsStarted),
      latency_(10, latencyLimitMicros),
      eventLatency_(static_cast<std::size_t>(events), Stats::relative(eventUnitMicros, latencyLimitMicros)) {
  std::size_t streams = 0;
  for (std::int64_t n : streamsOf) {
    ProcessTally tally;
    tally.streams = n;
    tallies_.push_back(tally);
    // Streams are numbered through all processes: with 3 and 2 streams the second process begins
    // at 3, and there are 5 in all.
    firstStream_.push_back(streams);
    streams += static_cast<std::size_t>(n);
  }
  std::size_t endpoints = 0;
  // The highest index decides the size, so an endpoint number that no process uses still gets its
  // row.
  for (std::size_t e : endpointOf_) endpoints = std::max(endpoints, e + 1);
  sent_.assign(endpoints, std::vector<Clock::time_point>(static_cast<std::size_t>(events)));
  publishedTo_.assign(endpoints, 0);
  firstSent_.assign(static_cast<std::size_t>(events), Clock::time_point());
  // The exact text of each event, built once, against which onBlock() compares what arrives.
  for (std::int64_t seq = 1; seq <= events; ++seq) blocks_.push_back(eventBlock(seq, size));
  // One bit per stream and event, rounded up to whole words: 5 streams and 30 events need 150
  // bits, and (150 + 63) / 64 gives 3 words.
  seen_.assign((streams * static_cast<std::size_t>(events) + 63) / 64, 0);
  highest_.assign(streams, 0);
  skippedIn_.assign(tallies_.size(), 0);
}

void Accounting::published(std::size_t endpoint, std::int64_t seq, Clock::time_point sent) {
  if (seq < 1 || seq > events_ || endpoint >= sent_.size()) return;
  auto index = static_cast<std::size_t>(seq - 1);
  // A default time_point means "not published" throughout, so a real stamp must differ from it.
  sent_[endpoint][index] = sent;
  if (firstSent_[index] == Clock::time_point()) firstSent_[index] = sent;
  lastSent_ = std::max(lastSent_, sent);
  // The marks only rise here, so a stamp that arrives late for an earlier event does not pull them
  // back.
  published_ = std::max(published_, seq);
  publishedTo_[endpoint] = std::max(publishedTo_[endpoint], seq);
  // Deliveries that came ahead of this stamp were counted by deliver() but left untimed. They are
  // timed now and then erased, so that a second call for the same event does not record them
  // again.
  auto waiting = unstamped_.find({endpoint, seq});
  if (waiting == unstamped_.end()) return;
  for (const Unstamped& u : waiting->second) recordLatency(u.process, seq, sent, u.stamp);
  unstamped_.erase(waiting);
}

// Takes back one publication. Taking back event 7 when it is the endpoint's newest lowers the mark
// to 6; a mark already lower stays.
void Accounting::unpublished(std::size_t endpoint, std::int64_t seq) {
  if (seq < 1 || seq > events_ || endpoint >= sent_.size()) return;
  auto index = static_cast<std::size_t>(seq - 1);
  sent_[endpoint][index] = Clock::time_point();
  publishedTo_[endpoint] = std::min(publishedTo_[endpoint], seq - 1);
  // The overall mark may have rested on this endpoint alone, so it is taken afresh from them all.
  // The check above proves there is at least one.
  published_ = *std::max_element(publishedTo_.begin(), publishedTo_.end());
  // Cleared first, then rebuilt as the earliest stamp among the endpoints that still have one;
  // with none left, the event is unsent again.
  firstSent_[index] = Clock::time_point();
  for (const auto& sent : sent_) {
    if (sent[index] != Clock::time_point() &&
        (firstSent_[index] == Clock::time_point() || sent[index] < firstSent_[index]))
      firstSent_[index] = sent[index];
  }
}

void Accounting::clientEntry(std::size_t p, std::string_view entry, Clock::time_point stamp) {
  std::string_view message;
  if (!stripPrefix(entry, message)) {
    addError("line without the client's prefix", entry);
    return;
  }
  onMessage(p, message, stamp);
}

void Accounting::onMessage(std::size_t p, std::string_view message, Clock::time_point stamp) {
  ProcessTally& tally = tallies_[p];
  std::int64_t id = 0;
  std::string_view rest;
  if (message == "waiting for event") {
    ++tally.waits;
    // The line names no stream, so openings come from a sum: a wait that no event line accounts
    // for belongs to a new stream. With 3 waits, 1 event line and 1 opened, 3 - 1 = 2 exceeds 1,
    // and a second stream has opened. A severed process opens no more.
    if (tally.waits - tally.eventLines > tally.opened && !tally.severed) {
      ++tally.opened;
      openTimes_.push_back(std::chrono::duration_cast<std::chrono::microseconds>(stamp - clientsStarted_).count());
    }
  } else if (parseEventLine(message, id, rest)) {
    // Counted whatever onBlock() makes of the block, because the sum above needs the number of
    // event lines, good or bad.
    ++tally.eventLines;
    onBlock(p, id, rest, stamp);
  } else if (message == "Got EOF") {
    onEnded(p);
  } else if (startsWith(message, "err reading event: ")) {
    // The client then logs the same error once more as the stream's result.
    addError(errorKind(message), message);
    // 19 is the length of "err reading event: ". What follows is kept so that its repeat can be
    // recognised below.
    repeats_[p].insert(std::string(trimmed(message.substr(19))));
    onEnded(p);
  } else if (startsWith(message, "failed to make request: ") || startsWith(message, "failed to create request: ") ||
             startsWith(message, "non 200 status code")) {
    // Such a stream never opened, so it counts as failed and not as ended.
    ++tally.failed;
    addError(errorKind(message), message);
  } else if (message == "context canceled") {
    onEnded(p);
  } else if (auto repeat = repeats_[p].find(std::string(message)); repeat != repeats_[p].end()) {
    // The entry is used up by its repeat; the same text later, with no reading error before it,
    // counts as unrecognised.
    repeats_[p].erase(repeat);
  } else {
    addError("unrecognised client line", message);
  }
}

void Accounting::onBlock(std::size_t p, std::int64_t id, std::string_view text, Clock::time_point stamp) {
  // The comparison with the published block is exact, so a single trailing space has to go first.
  if (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  std::int64_t seq = blockSeq(text);
  std::size_t endpoint = endpointOf_[p];
  // An event counts only on a stream that exists and whose endpoint it was
  // published to; its id decides which event it is, its text whether intact.
  bool publishedHere = seq >= 1 && seq <= events_ &&
                       (stampsFollow_ || sent_[endpoint][static_cast<std::size_t>(seq - 1)] != Clock::time_point());
  // The id is checked against this process's own streams, because a larger one would land on the
  // next process's streams in the shared numbering.
  if (!publishedHere || id < 0 || id >= tallies_[p].streams) {
    ++deliveries_.unexpected;
    addError("event block that the rig did not publish", blockExample(id, text));
    return;
  }
  // If counting event seq adds nothing for this process, the event belongs to another channel.
  // Without channels the two counts differ by one, and this does not apply.
  if (eventsUpTo(p, seq) == eventsUpTo(p, seq - 1)) {
    ++deliveries_.unexpected;
    addError("event published to another channel", blockExample(id, text));
    return;
  }
  // A damaged block still goes to deliver() under its number: it arrived, and must not be reported
  // missing as well.
  bool intact = text == blocks_[static_cast<std::size_t>(seq - 1)];
  if (!intact) addError("event block that differs from the one published", blockExample(id, text));
  deliver(p, firstStream_[p] + static_cast<std::size_t>(id), endpoint, seq, stamp, intact);
}

void Accounting::deliver(std::size_t p, std::size_t stream, std::size_t endpoint, std::int64_t seq,
                         Clock::time_point stamp, bool intact) {
  // Bits lie event by event, one per stream: with 100 streams, event 2 on stream 30 is bit 130,
  // which is bit 2 of word 2.
  std::size_t bit = static_cast<std::size_t>(seq - 1) * highest_.size() + stream;
  std::uint64_t mask = std::uint64_t{1} << (bit % 64);
  if (seen_[bit / 64] & mask) {
    // Leaves before the tally, the gaps or the latencies change, so a repeated event weighs in
    // none of them.
    ++deliveries_.duplicated;
    return;
  }
  seen_[bit / 64] |= mask;
  ++tallies_[p].delivered;
  lastDelivery_ = std::max(lastDelivery_, stamp);
  // Every event of the stream between its highest and this one is missing:
  // skipped until it comes after all, out of order.
  if (seq < highest_[stream]) {
    // Fills a gap counted earlier. After events 3 and 6 the gap is 2, for 4 and 5; when 4 comes,
    // it falls to 1. seq cannot equal the highest here, as its bit would have been set.
    ++deliveries_.outOfOrder;
    --skipped_;
    --skippedIn_[p];
  } else {
    // Counted in events of the process's channel, so numbers sent to other channels leave no gap.
    // A stream that starts with event 3 has skipped 2.
    auto gap = static_cast<std::uint64_t>(eventsUpTo(p, seq - 1) - eventsUpTo(p, highest_[stream]));
    skipped_ += gap;
    skippedIn_[p] += gap;
  }
  highest_[stream] = std::max<std::int32_t>(highest_[stream], static_cast<std::int32_t>(seq));
  // A damaged event is marked as seen and closes its gap, but is neither received nor timed.
  if (!intact) {
    ++deliveries_.corrupted;
    return;
  }
  ++deliveries_.received;
  if (!targetOf_.empty()) ++targets_[targetOf_[p]].received;

  Clock::time_point sent = sent_[endpoint][static_cast<std::size_t>(seq - 1)];
  // With stamps that follow, the publication may not be known yet; the delivery waits for
  // published() to time it.
  if (sent == Clock::time_point()) {
    unstamped_[{endpoint, seq}].push_back(Unstamped{p, stamp});
    return;
  }
  recordLatency(p, seq, sent, stamp);
}

// A delivery before its publication, by more than the clocks' bound, is no
// latency at all: it is counted apart, not taken for a fast one.
void Accounting::recordLatency(std::size_t p, std::int64_t seq, Clock::time_point sent, Clock::time_point stamp) {
  std::int64_t micros = latencyMicros(sent, stamp);
  // With a bound of 50, -30 is recorded as 0 and -80 is only counted apart. Either way the
  // delivery has already been counted as received.
  if (micros < -clockBoundMicros_) {
    ++beforeStamp_;
    return;
  }
  micros = std::max<std::int64_t>(micros, 0);
  if (!targetOf_.empty()) targets_[targetOf_[p]].latency.record(micros);
  latency_.record(micros);
  recordEvent(static_cast<std::size_t>(seq - 1), micros, 1);
  if (onLatency_) onLatency_(static_cast<std::size_t>(seq - 1), micros);
}

void Accounting::addDeliveries(const Deliveries& more) {
  deliveries_.received += more.received;
  deliveries_.duplicated += more.duplicated;
  deliveries_.outOfOrder += more.outOfOrder;
  deliveries_.unexpected += more.unexpected;
  deliveries_.corrupted += more.corrupted;
  // Sums carry no stamps, so the time of this call stands in for the last delivery. Duplicates
  // alone do not move it.
  if (more.received + more.corrupted > 0) lastDelivery_ = Clock::now();
}

void Accounting::addLatency(std::size_t event, std::int64_t micros, std::uint64_t count) {
  if (event >= eventLatency_.size()) return;
  // These figures bypass recordLatency(), so neither the observer nor the targets hear of them
  // here.
  latency_.record(micros, static_cast<std::uint32_t>(count));
  recordEvent(event, micros, count);
}

void Accounting::recordEvent(std::size_t event, std::int64_t micros, std::uint64_t count) {
  if (event >= settled_.size()) {
    eventLatency_[event].record(micros, static_cast<std::uint32_t>(count));
    return;
  }
  // A settled event has no histogram to add to: late latencies still raise its count and maximum,
  // while its percentiles stay as they were settled.
  settled_[event].count += count;
  settled_[event].max = std::max(settled_[event].max, micros);
}

EventFigures Accounting::eventFigures(std::size_t event) const {
  if (event < settled_.size()) return settled_[event];
  const Stats& e = eventLatency_[event];
  return {e.count(), e.percentileMicros(50), e.percentileMicros(90), e.percentileMicros(99), e.maxMicros()};
}

void Accounting::settleEvents(Clock::time_point cutoff) {
  // Events go out in order: those sent before the cutoff are a prefix.
  for (std::size_t i = settled_.size(); i < eventLatency_.size(); ++i) {
    // Stops at the first event unsent or too recent, which keeps settled_ a prefix; its size alone
    // tells settled events from live ones.
    if (firstSent_[i] == Clock::time_point() || firstSent_[i] >= cutoff) break;
    // The figures are read while the event still counts as live, so they come from its histogram.
    // Emptying that histogram has to wait until after.
    settled_.push_back(eventFigures(i));
    eventLatency_[i] = Stats::relative(eventUnitMicros, latencyLimitMicros);
  }
}

void Accounting::addOpenTime(std::int64_t micros, std::uint64_t count) {
  openTimes_.insert(openTimes_.end(), count, micros);
}

void Accounting::onEnded(std::size_t p) {
  ProcessTally& tally = tallies_[p];
  // sever() has already ended the open streams, so log lines that turn up later must not end them
  // twice.
  if (tally.severed) return;
  ++tally.ended;
  if (!interrupted_) ++tally.endedEarly;
}

// Ends what the process still has open in one step and returns how many: 10 opened and 4 ended
// give 6. A second call changes nothing and returns 0.
std::int64_t Accounting::sever(std::size_t p, Cut cut) {
  ProcessTally& tally = tallies_[p];
  if (tally.severed) return 0;
  tally.died = cut == Cut::ProcessDied;
  std::int64_t open = std::max<std::int64_t>(0, tally.opened - tally.ended);
  tally.ended += open;
  if (!interrupted_) tally.endedEarly += open;
  tally.severed = true;
  return open;
}

void Accounting::addError(std::string_view kind, std::string_view example, std::uint64_t count) {
  ErrorKind& entry = errors_[std::string(kind)];
  // The first example stays; later ones only add to the count.
  if (entry.count == 0) entry.example = example;
  entry.count += count;
}

std::int64_t Accounting::requested() const {
  std::int64_t n = 0;
  for (const auto& t : tallies_) n += t.streams;
  return n;
}

std::int64_t Accounting::opened() const {
  std::int64_t n = 0;
  for (const auto& t : tallies_) n += t.opened;
  return n;
}

std::int64_t Accounting::failed() const {
  std::int64_t n = 0;
  for (const auto& t : tallies_) n += t.failed;
  return n;
}

std::int64_t Accounting::endedEarly() const {
  std::int64_t n = 0;
  for (const auto& t : tallies_) n += t.endedEarly;
  return n;
}

// Each stream expects what was published to its process's endpoint on its channel.
std::uint64_t Accounting::expectedOf(std::size_t p) const {
  // An opened stream is due its events from the first one, whenever it opened: 10 streams and 20
  // events make 200.
  return static_cast<std::uint64_t>(tallies_[p].opened) * static_cast<std::uint64_t>(eventsDue(p));
}

// A dead process's endpoint may be published to no more, or later than the
// others: what its streams are due does not hang on when its death was seen.
std::int64_t Accounting::eventsDue(std::size_t p) const {
  std::int64_t sent = publishedTo_[endpointOf_[p]];
  if (tallies_[p].died) sent = std::max({sent, published_, publishedByRun_});
  return eventsUpTo(p, sent);
}

std::uint64_t Accounting::expected() const {
  std::uint64_t n = 0;
  for (std::size_t p = 0; p < tallies_.size(); ++p) n += expectedOf(p);
  // The deduction is capped at the total, as the unsigned result would otherwise wrap round.
  return n - std::min(n, inFlight_ + betweenPolls_);
}

// Without streams that ended early a process awaits all it misses but what
// it skipped; with them (rare), what its open streams miss. Figures gathered
// elsewhere carry no process's deliveries: what is neither skipped nor lost
// is what the open streams miss.
std::uint64_t Accounting::awaited() const {
  if (lostElsewhere_) return notArrived();
  std::uint64_t n = 0;
  for (std::size_t p = 0; p < tallies_.size(); ++p) {
    const ProcessTally& t = tallies_[p];
    if (t.opened <= t.ended) continue;
    std::uint64_t want = expectedOf(p);
    std::uint64_t short_ = want > t.delivered ? want - t.delivered : 0;
    // With 100 due and 90 delivered, 10 are short; if 4 are lost and 3 skipped, 3 are still
    // awaited.
    n += short_ - std::min(short_, lostIn(p) + skippedIn_[p]);
  }
  return n;
}

// Needs an entry for each process, and each entry below count, since deliver() indexes with them
// unchecked. Earlier target figures are discarded.
void Accounting::byTarget(std::vector<std::size_t> targetOf, std::size_t count) {
  targetOf_ = std::move(targetOf);
  targets_.assign(count, TargetFigures{0, 0, Stats(10, 60'000'000)});
}

std::vector<Accounting::TargetFigures> Accounting::targetFigures() const {
  // What is expected is added to a copy, so repeated calls do not pile it up.
  std::vector<TargetFigures> out = targets_;
  for (std::size_t p = 0; p < targetOf_.size() && p < tallies_.size(); ++p) {
    out[targetOf_[p]].expected += expectedOf(p);
  }
  return out;
}

std::uint64_t Accounting::missing() const {
  std::uint64_t want = expected();
  // Damaged events did arrive, so they are not missing.
  std::uint64_t came = deliveries_.received + deliveries_.corrupted;
  return want > came ? want - came : 0;
}

std::uint64_t Accounting::lost() const {
  // skipped() is capped at missing(), so this cannot wrap. With 10 missing, 4 skipped and 9
  // claimed as lost, 6 are lost and none are left for notArrived().
  std::uint64_t tails = missing() - skipped();
  if (lostElsewhere_) return std::min(*lostElsewhere_, tails);
  std::uint64_t n = 0;
  for (std::size_t p = 0; p < tallies_.size(); ++p) n += lostIn(p);
  return std::min(n, tails);
}

std::uint64_t Accounting::lostDied() const {
  if (lostElsewhere_) return std::min(lostDiedElsewhere_, lost());
  std::uint64_t n = 0;
  // Covers every severed process, whichever Cut ended it.
  for (std::size_t p = 0; p < tallies_.size(); ++p) n += tallies_[p].severed ? lostIn(p) : 0;
  return std::min(n, lost());
}

std::uint64_t Accounting::notArrived() const { return missing() - skipped() - lost(); }

// The tails of process p's streams, the largest `endedEarly` of them
// summed. A stream that logged no event may be one that never opened:
// those are the process's streams less the opened ones.
std::uint64_t Accounting::lostIn(std::size_t p) const {
  const ProcessTally& tally = tallies_[p];
  if (tally.endedEarly == 0 || tally.opened == 0) return 0;
  auto published = static_cast<std::size_t>(eventsDue(p));
  // Log lines do not say which streams ended, so those furthest behind are taken to be the ones.
  // With 4 events due, streams that reached 4, 2 and 1, and 2 ended early, the tails are 0, 2 and
  // 3, and the loss is 3 + 2 = 5.
  std::vector<std::int64_t> streamsShort(published + 1, 0);  // [events missing at the tail]: streams
  std::int64_t silent = 0;
  for (std::size_t s = firstStream_[p]; s < firstStream_[p] + static_cast<std::size_t>(tally.streams); ++s) {
    if (highest_[s] == 0) {
      ++silent;
    } else {
      // With stamps that follow, a stream may have logged events whose publication is not known here yet.
      auto got = std::min(published, static_cast<std::size_t>(eventsUpTo(p, highest_[s])));
      ++streamsShort[published - got];
    }
  }
  // Of 10 streams with 8 opened, 2 never opened; if 3 are silent, the third did open and misses
  // everything.
  streamsShort[published] += std::max<std::int64_t>(0, silent - (tally.streams - tally.opened));
  std::uint64_t lost = 0;
  std::int64_t ended = tally.endedEarly;
  for (std::size_t k = published; k > 0 && ended > 0; --k) {
    std::int64_t take = std::min(ended, streamsShort[k]);
    lost += static_cast<std::uint64_t>(take) * k;
    ended -= take;
  }
  return lost;
}

std::uint64_t Accounting::skipped() const {
  // Capped at missing(), because both lost() and notArrived() subtract it from there.
  if (skippedElsewhere_) return std::min(*skippedElsewhere_, missing());
  return std::min(skipped_, missing());
}

// Events of process p's streams among the first `seq`.
std::int64_t Accounting::eventsUpTo(std::size_t p, std::int64_t seq) const {
  return channelOf_.empty() ? seq : eventsOfChannel(spread_, channelOf_[p], seq);
}

std::uint64_t Accounting::overDelivered() const {
  std::uint64_t want = expected();
  std::uint64_t came = deliveries_.received + deliveries_.corrupted;
  // The mirror of missing(): at most one of the two is above 0.
  return came > want ? came - want : 0;
}

std::int64_t Accounting::openNow() const {
  std::int64_t n = 0;
  // Floored per process, so that one with more ends than openings does not hide another's open
  // streams.
  for (const auto& t : tallies_) n += std::max<std::int64_t>(0, t.opened - t.ended);
  return n;
}

std::int64_t Accounting::openNowOn(std::size_t endpoint) const {
  std::int64_t n = 0;
  for (std::size_t p = 0; p < tallies_.size(); ++p) {
    if (endpointOf_[p] == endpoint) n += std::max<std::int64_t>(0, tallies_[p].opened - tallies_[p].ended);
  }
  return n;
}

std::int64_t Accounting::publishedToEvery() const {
  if (publishedTo_.empty()) return 0;
  // The endpoint furthest behind decides: marks of 5, 7 and 6 give 5.
  return *std::min_element(publishedTo_.begin(), publishedTo_.end());
}

Counts Accounting::counts() const {
  Counts c;
  c.requested = requested();
  c.opened = opened();
  c.failed = failed();
  c.endedEarly = endedEarly();
  c.published = publishedCount();
  c.publishedToEvery = publishedToEvery();
  c.expected = expected();
  c.deliveries = deliveries_;
  c.skipped = skipped();
  c.lost = lost();
  c.lostDied = lostDied();
  // The same remainder as notArrived(), from the values already at hand.
  c.notArrived = missing() - c.skipped - c.lost;
  c.overDelivered = overDelivered();
  c.latencyCount = latency_.count();
  c.latencyP99Micros = latency_.percentileMicros(99);
  c.beforeStamp = beforeStamp();
  return c;
}

double Accounting::achievedRate() const {
  if (published_ < 2) return 0;
  // Events are one more than the gaps between them: 11 events over 5 seconds make 10 / 5 = 2 per
  // second. Fewer than two events, or no time between them, give 0.
  double seconds = std::chrono::duration<double>(lastSent_ - firstSent_.front()).count();
  return seconds > 0 ? static_cast<double>(published_ - 1) / seconds : 0;
}

std::vector<std::int64_t> Accounting::openTimes() const {
  // Sorts a copy; the member keeps the order in which openings were recorded.
  std::vector<std::int64_t> times = openTimes_;
  std::sort(times.begin(), times.end());
  return times;
}

}  // namespace rig
