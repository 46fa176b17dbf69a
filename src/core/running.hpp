#pragma once
// Counting the tasks and threads that still run, so that whoever owns what they use can wait
// for them to end before letting it go.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>

namespace tovanel::core {

class RunningTasks {
 public:
  // Held by a task or thread while it runs; dropping the last copy counts it as ended. A token
  // keeps the count alive, so one dropped after this object has gone harms nothing.
  using Token = std::shared_ptr<void>;

  Token enter();

  // A completion handler for co_spawn that holds a token until the task has ended, or has been
  // destroyed without ending.
  auto until_done() {
    return [token = enter()](std::exception_ptr, auto&&...) {};
  }

  // Waits until none runs, at most `limit`; false when some still run.
  bool wait_idle(std::chrono::milliseconds limit) const;
  std::size_t count() const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable idle;
    std::size_t running = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tovanel::core
