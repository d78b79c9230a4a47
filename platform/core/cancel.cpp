/*
 * Runs registered callbacks once when a shared signal fires. Firing and registering take the same
 * mutex, so a callback is either in the map that fire() takes away or finds the flag set and runs
 * at once.
 */
#include "platform/core/cancel.hpp"

#include <vector>

namespace platform {

Cancel::Cancel() : state_(std::make_shared<Registration::State>()) {}

void Cancel::fire() {
  std::map<std::uint64_t, Callback> callbacks;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->fired.exchange(true)) return;
    // Taken out under the lock but run after it: a callback that registers on this signal would
    // otherwise deadlock.
    callbacks.swap(state_->callbacks);
  }
  for (auto& [key, fn] : callbacks) fn();
}

bool Cancel::fired() const { return state_->fired.load(); }

Cancel::Registration Cancel::onFire(Callback fn) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->fired.load()) {
      std::uint64_t key = state_->nextKey++;
      state_->callbacks.emplace(key, std::move(fn));
      return Registration(state_, key);
    }
  }
  // Already fired: nothing is left to unregister, hence the empty registration.
  fn();
  return Registration();
}

Cancel::Registration::Registration(Registration&& other) noexcept : state_(std::move(other.state_)), key_(other.key_) {}

Cancel::Registration& Cancel::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    key_ = other.key_;
  }
  return *this;
}

Cancel::Registration::~Registration() { reset(); }

void Cancel::Registration::reset() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->callbacks.erase(key_);
  state_.reset();
}

}  // namespace platform
