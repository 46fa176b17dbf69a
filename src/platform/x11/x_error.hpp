#pragma once
// Catching X protocol errors around a few requests. Xlib reports errors to one process-wide
// handler, whose default ends the process; a trap turns errors raised on this thread while it
// lives into a value the caller can check (after XSync, since errors arrive with the reply).

#include <X11/Xlib.h>

namespace tovanel::platform::x11 {

class XErrorTrap {
 public:
  XErrorTrap();
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  bool failed() const { return error_code_ != 0; }
  int error_code() const { return error_code_; }
  void record(int code) {
    if (error_code_ == 0) error_code_ = code;
  }
  // The code recorded so far (0 when none), and from now on none.
  int take_error() {
    const int code = error_code_;
    error_code_ = 0;
    return code;
  }

 private:
  XErrorTrap* outer_;
  int error_code_ = 0;
};

}  // namespace tovanel::platform::x11
