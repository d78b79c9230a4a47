#pragma once

// The end of a task that runs alone, spawned with nobody to await it: an
// exception that ended it is logged with what the task served, where it
// would otherwise vanish.

#include <exception>
#include <string>
#include <utility>

#include "platform/core/log.hpp"

namespace platform {

// What `failure` holds, in a line.
inline std::string exceptionText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

// A co_spawn completion: `subject()` names what the task served (say, its
// connection), and is called only when there is something to log.
template <typename Subject>
struct LogFailure {
  Subject subject;
  template <typename... Result>
  void operator()(std::exception_ptr failure, Result&&...) const {
    if (failure) log::line(subject() + ":", "task ended by an exception:", exceptionText(failure));
  }
};

template <typename Subject>
LogFailure<Subject> logFailure(Subject subject) {
  return {std::move(subject)};
}

}  // namespace platform
