#pragma once
// One connection to the X server (from $DISPLAY) that never ends the process: X protocol
// errors are recorded instead of printed and fatal, and a lost connection is marked instead of
// calling exit(). Each connection is used by one thread, which must call `catch_errors_here`
// (opening does so for the opening thread).

#include "core/error.hpp"

#include "platform/x11/xlib.hpp"

#include <atomic>
#include <memory>

namespace tovanel::platform::x11 {

class XConnection {
 public:
  static core::Result<std::unique_ptr<XConnection>> open();
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  Display* get() const { return dpy_; }
  // True once the connection to the server has broken; nothing sent afterwards arrives.
  bool lost() const { return lost_.load(); }
  // Waits until the server has handled every request sent so far and gives the code of the
  // first X error those requests raised since the last call (0 when none).
  int sync();
  // The first X error code recorded on this thread since the last call, without waiting.
  static int take_error();
  // From now on X errors raised on this thread are recorded for `sync` and `take_error`;
  // errors on other threads still go to the handler that was there before.
  static void catch_errors_here();

 private:
  XConnection() = default;
  Display* dpy_ = nullptr;
  std::atomic<bool> lost_{false};
};

}  // namespace tovanel::platform::x11
