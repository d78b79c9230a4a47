#pragma once

// The one shape of a service that an execution context owns until it shuts
// down: one instance a context, made on first use, and a shutdown() of the
// derived class's that lets go of what must not outlive the context (timers,
// handlers whose frames hold its sockets). A service lives as long as its
// context, so whatever keeps a pointer to it may use it until the context
// goes.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

namespace platform {

// Derived declares `void shutdown() override`, and a constructor taking the
// context that it passes on here.
template <typename Derived>
class ContextService : public boost::asio::execution_context::service {
 public:
  using key_type = Derived;
  static inline boost::asio::execution_context::id id;

  explicit ContextService(boost::asio::execution_context& context) : service(context) {}

  // The service of the context that `executor` runs on.
  static Derived& of(const boost::asio::any_io_executor& executor) {
    return boost::asio::use_service<Derived>(boost::asio::query(executor, boost::asio::execution::context));
  }
};

}  // namespace platform
