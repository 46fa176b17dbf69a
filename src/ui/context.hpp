#pragma once
// What the window keeps beside the toolkit's own context, reachable from every widget of a frame
// the way the toolkit's per-window memory is: the loaded fonts, the edit menu's requests and
// actions, and the earliest timed repaint that something drawn in this frame asked for.

#include "ui/edit_menu.hpp"
#include "ui/style.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tovanel::ui {

using Clock = std::chrono::steady_clock;

struct UiContext {
  Fonts fonts;
  MenuMemory menu;
  Clipboard clipboard;
  // When the next frame is due although nothing else happens; none: only on events.
  std::optional<Clock::time_point> repaint_due;
  // Keys and typed text wait in the input queue during the next frame: the keyboard focus is
  // moving to a field, which the toolkit hands over only a frame after it is asked.
  bool typing_waits = false;
  // The controls drawn in this frame (see `note_control`).
  std::vector<DrawnControl> controls;
  // Why the folder of a received file could not be shown, until the next Show.
  std::optional<std::string> reveal_failure;

  // Forgets what the last frame asked for and drew; called before each frame.
  void start_frame();
  // Asks for a frame after `delay` at the latest (a frame before that comes anyway on any event).
  void repaint_after(Clock::duration delay);
  // The keyboard focus moves to another field: the next frames come at once, and what is typed
  // meanwhile waits for the field, so that no key typed right after a click is lost.
  void focus_moving();
};

// Binds a `UiContext` to the current toolkit context for as long as it lives: the toolkit
// context must exist first and be current whenever `ui_context()` is called.
class UiContextBinding {
 public:
  explicit UiContextBinding(UiContext& context);
  ~UiContextBinding();
  UiContextBinding(const UiContextBinding&) = delete;
  UiContextBinding& operator=(const UiContextBinding&) = delete;
};

UiContext& ui_context();

}  // namespace tovanel::ui
