#pragma once
// The token for a wait on a queue or a wake signal that a task races in a parallel group.

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>

namespace tovanel::core {

// A deferred token whose operation completes on `ex`: the group hands each operation a handler
// without an executor of its own, and the wait's completion would otherwise run on the system
// executor's threads, beside the task's own, racing the group's cancellation of the other waits.
template <class Executor>
auto deferred_on(const Executor& ex) {
  return boost::asio::bind_executor(ex, boost::asio::deferred);
}

}  // namespace tovanel::core
