#pragma once
// One connection to the PulseAudio server: a threaded main loop and a context that is ready.
// Every stream of this layer owns its own connection, so streams can come and go without
// sharing state, and each one's callbacks run on its own main-loop thread.

#include "core/error.hpp"

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/operation.h>
#include <pulse/thread-mainloop.h>

#include <memory>
#include <string>

namespace tovanel::platform::pulse {

class Connection {
 public:
  // Connects to the default server (PULSE_SERVER or the user's runtime folder) and waits until
  // the context is ready or has failed.
  static core::Result<std::unique_ptr<Connection>> open(const std::string& client_name);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  // The server's text for the context's last error.
  std::string last_error() const;
  // Waits (main-loop lock held) until `op` is done, then releases it.
  void wait(pa_operation* op) const;

 private:
  Connection() = default;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

// Holds the main-loop lock for one scope.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// The server's default sink: its name and sample format. An error when there is none.
struct SinkInfo {
  std::string name;
  std::string monitor_source;
  std::uint32_t index = 0;
  pa_sample_spec format{};
};
core::Result<SinkInfo> default_sink(const Connection& c);

}  // namespace tovanel::platform::pulse
