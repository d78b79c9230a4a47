/*
 * Finds stalls by polling; one look can close a stall at a newer delivery and open the next from
 * that same delivery.
 */
#include "rig/measure/stalls.hpp"

#include <algorithm>

namespace rig {

void Stalls::look(Clock::time_point now, std::uint64_t due, Clock::time_point lastDelivery) {
  if (stalled_ && (due == 0 || lastDelivery > found_.back().from)) {
    found_.back().until = due == 0 ? now : lastDelivery;
    stalled_ = false;
  }
  if (due == 0) {
    dueSince_.reset();
    return;
  }
  if (!dueSince_) dueSince_ = now;
  // Quiet time from before anything was due is left out.
  Clock::time_point quietFrom = std::max(lastDelivery, *dueSince_);
  if (!stalled_ && now - quietFrom > quiet) {
    found_.push_back(Stall{quietFrom, now, due});
    stalled_ = true;
  }
}

void Stalls::finish(Clock::time_point now) {
  if (stalled_) found_.back().until = now;
  stalled_ = false;
  dueSince_.reset();
}

}  // namespace rig
