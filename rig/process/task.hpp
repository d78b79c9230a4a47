#pragma once

// Starting a task that nobody awaits: what it throws is handed to the caller
// as a message (which ends the run), never dropped.

#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "platform/core/task.hpp"

namespace rig {

// Runs `task` on `executor`; `onEnd` is called once it has ended, after
// `onFailure` with the message of what it threw, if it threw.
template <typename Executor, typename Task>
void spawnTask(Executor&& executor, Task task, std::function<void(const std::string&)> onFailure,
               std::function<void()> onEnd = {}) {
  boost::asio::co_spawn(std::forward<Executor>(executor), std::move(task),
                        [onFailure = std::move(onFailure), onEnd = std::move(onEnd)](std::exception_ptr failure) {
                          if (failure) onFailure(platform::exceptionText(failure));
                          if (onEnd) onEnd();
                        });
}

}  // namespace rig
