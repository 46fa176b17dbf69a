/*
 * Starts the io threads and, at the end, waits for counted tasks before stopping them.
 */
#include "core/runtime.hpp"

#include "core/log.hpp"
#include "core/thread.hpp"

#include <algorithm>
#include <string>

namespace tovanel::core {

Runtime::Runtime(unsigned io_threads, unsigned blocking_threads)
    : guard_(asio::make_work_guard(io_)), pool_(std::max(1u, blocking_threads)) {
  // An unknown core count (0) gives 2 threads, 16 cores give 4.
  if (io_threads == 0) io_threads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  for (unsigned i = 0; i < io_threads; ++i) {
    threads_.push_back(start_named("tovanel-rt-" + std::to_string(i), [this] { io_.run(); }));
  }
}

void Runtime::shutdown() {
  guard_.reset();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  pool_.join();
}

Runtime::~Runtime() {
  if (!running_.wait_idle(teardown_wait))
    logger("tovanel")->warn("{} tasks of the sessions did not end in time", running_.count());
  // Stopped before the joins, which could otherwise wait on tasks that outlasted the limit.
  io_.stop();
  shutdown();
}

}  // namespace tovanel::core
