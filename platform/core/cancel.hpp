#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace platform {

// A once-only cancellation signal that any thread may fire and any number of
// operations may watch. Copies share one signal.
class Cancel {
 public:
  using Callback = std::function<void()>;

  // Unregisters its callback when destroyed; after that the callback never runs.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class Cancel;
    struct State;
    Registration(std::shared_ptr<State> state, std::uint64_t key) : state_(std::move(state)), key_(key) {}
    void reset();
    std::shared_ptr<State> state_;
    std::uint64_t key_ = 0;
  };

  Cancel();

  // Fires the signal; only the first call has an effect. Callbacks run on the
  // calling thread, so they should only post work to their own executor.
  void fire();
  bool fired() const;

  // Runs fn once when the signal fires, at once when it has fired already.
  Registration onFire(Callback fn);

 private:
  std::shared_ptr<Registration::State> state_;
};

struct Cancel::Registration::State {
  std::mutex mutex;
  std::atomic<bool> fired{false};
  std::uint64_t nextKey = 1;
  std::map<std::uint64_t, Callback> callbacks;
};

}  // namespace platform
