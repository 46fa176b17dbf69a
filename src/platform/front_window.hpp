#pragma once
// Bringing another process's window to the front, as the desktop's window manager does when the
// person picks it in a task bar: for a second start of the program, which shows the first one's
// window instead of opening one of its own.

#include "core/error.hpp"

namespace tovanel::platform {

// Asks the window manager to bring the window of process `pid` to the front (and back from the
// task bar when it is minimised). Fails, saying why, where that cannot be asked: no display, no
// window manager that takes the request, or no window of that process among those it manages.
core::Status bring_to_front(long pid);

}  // namespace tovanel::platform
