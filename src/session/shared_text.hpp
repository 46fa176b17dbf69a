#pragma once
// A text that its owner may replace at any time while sessions read it, each under its lock:
// the display name that a session sends in its hello.

#include <mutex>
#include <string>
#include <utility>

namespace tovanel::session {

class SharedText {
 public:
  explicit SharedText(std::string value = {}) : value_(std::move(value)) {}
  std::string get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(std::string value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  std::string value_;
};

}  // namespace tovanel::session
