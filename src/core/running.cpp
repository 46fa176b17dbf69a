/*
 * Counts running work with tokens whose pointer is null and whose deleter does the job: it lowers
 * the count and wakes the waiters at zero.
 */
#include "core/running.hpp"

namespace tovanel::core {

RunningTasks::Token RunningTasks::enter() {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->running;
  }
  // A shared pointer given a deleter calls it even for null.
  return Token(nullptr, [state = state_](void*) {
    std::lock_guard lock(state->mutex);
    if (--state->running == 0) state->idle.notify_all();
  });
}

bool RunningTasks::wait_idle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->idle.wait_for(lock, limit, [this] { return state_->running == 0; });
}

std::size_t RunningTasks::count() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

}  // namespace tovanel::core
