#pragma once
// The program's one window: a GLFW window with an OpenGL context, the toolkit drawn into it, the
// native edit menu beside it, and the loop on the main thread that runs a frame only when
// something changed: input, a session's repaint callback (from any thread), or a timer that a
// screen asked for. An idle window waits in the window system and uses no processor time.

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "ui/app.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace tovanel::ui {

inline constexpr const char* WINDOW_SIZE_ENV = "TOVANEL_WINDOW_SIZE";

struct WindowSize {
  float width = 980;
  float height = 680;
  bool operator==(const WindowSize&) const = default;
};

// The first inner size from the value of TOVANEL_WINDOW_SIZE ("width,height", blanks allowed
// around each number); the default for anything else, sizes that are not above zero included.
WindowSize window_size_from(const std::optional<std::string>& value);

// A rectangle on the desktop, in the window system's pixels.
struct DesktopRect {
  int x = 0, y = 0, width = 0, height = 0;
};

// The monitor that full screen goes to: the one that holds the largest part of the window; the
// first (the primary monitor) when the window lies on none. None when there are no monitors.
std::optional<std::size_t> monitor_holding(std::span<const DesktopRect> monitors, const DesktopRect& window);

// Opens the window, hosts this computer at once and runs until the window closes. Fails only
// when the window or its drawing context cannot be made.
core::Status run_window(std::unique_ptr<core::Runtime> runtime, WindowStart start);

}  // namespace tovanel::ui
