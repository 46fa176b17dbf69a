#include "platform/x11/x_error.hpp"

#include <mutex>

namespace tovanel::platform::x11 {

namespace {

thread_local XErrorTrap* active_trap = nullptr;
XErrorHandler previous_handler = nullptr;
std::once_flag install_once;

int trap_handler(Display* display, XErrorEvent* event) {
  if (active_trap != nullptr) {
    active_trap->record(event->error_code);
    return 0;
  }
  // Errors outside a trap go where they went before we were installed.
  return previous_handler != nullptr ? previous_handler(display, event) : 0;
}

}  // namespace

XErrorTrap::XErrorTrap() : outer_(active_trap) {
  std::call_once(install_once, [] { previous_handler = XSetErrorHandler(trap_handler); });
  active_trap = this;
}

XErrorTrap::~XErrorTrap() {
  active_trap = outer_;
}

}  // namespace tovanel::platform::x11
