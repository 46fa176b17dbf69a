#pragma once
// One costly object kept between sessions for the next one to take, from any thread.

#include <mutex>
#include <optional>
#include <utility>

namespace tovanel::core {

template <typename T>
class Spare {
 public:
  void keep(T value) {
    std::lock_guard lock(mutex_);
    slot_ = std::move(value);
  }

  // Whether the kept one, if any, passes `fits`.
  template <typename Fits>
  bool holds(Fits fits) {
    std::lock_guard lock(mutex_);
    return slot_ && fits(*slot_);
  }

  // The kept one when it passes `fits`, leaving the slot empty; else nothing.
  template <typename Fits>
  std::optional<T> take_if(Fits fits) {
    std::lock_guard lock(mutex_);
    if (!slot_ || !fits(*slot_)) return std::nullopt;
    return std::exchange(slot_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<T> slot_;
};

}  // namespace tovanel::core
