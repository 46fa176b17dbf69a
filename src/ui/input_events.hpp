#pragma once
// The window's input as a list of events in the order they happened, and the step that hands
// them to the toolkit. The toolkit keeps only the current state of each button and key, so a
// press and a release that arrive together would cancel out there: each frame therefore takes
// the events up to the first one that would change a button or key already changed in it, and
// leaves the rest for the next frame. The remote screen reads the same events, in the same order.

#include <imgui.h>

#include <array>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tovanel::ui {

struct Modifiers {
  bool alt = false;
  bool control = false;
  bool shift = false;
  bool command = false;  // the Super key on this platform
  bool operator==(const Modifiers&) const = default;
};

// Pointer buttons in the toolkit's numbering.
inline constexpr int BUTTON_PRIMARY = 0;
inline constexpr int BUTTON_SECONDARY = 1;
inline constexpr int BUTTON_MIDDLE = 2;

namespace ui_event {
struct PointerMoved {
  ImVec2 pos;
};
// The pointer left the window.
struct PointerGone {};
struct PointerButton {
  int button = 0;
  bool pressed = false;
  ImVec2 pos;
};
// In lines: positive dy is away from the user (up), positive dx to the right.
struct Wheel {
  float dx = 0;
  float dy = 0;
};
struct Key {
  int key = 0;  // the window system's key code (its layout-independent name)
  bool pressed = false;
  bool repeat = false;     // an automatic repeat of a press
  Modifiers modifiers;     // held when the event happened
  char32_t character = 0;  // what the key types under the current keyboard layout; 0 for none
};
struct Text {
  std::string text;
};
}  // namespace ui_event

using UiEvent = std::variant<ui_event::PointerMoved, ui_event::PointerGone, ui_event::PointerButton,
                             ui_event::Wheel, ui_event::Key, ui_event::Text>;

// Whether a key code is one of the modifier keys, and which modifier it is.
bool is_modifier_key(int key);
Modifiers with_key(Modifiers modifiers, int key, bool pressed);

// Tells the toolkit which key codes are its editing keys and shortcuts.
void map_toolkit_keys(ImGuiIO& io);

// One frame's input: its events and the state they leave.
struct FrameInput {
  std::vector<UiEvent> events;
  Modifiers modifiers;            // after the frame's events
  std::optional<ImVec2> pointer;  // over the window, after the frame's events
};

class InputQueue {
 public:
  void push(UiEvent event);
  bool empty() const { return pending_.empty(); }

  // Takes the next frame's events and sets the toolkit's input state from them. Keys and typed
  // text wait while `typing_waits`, and after a press or release of a button in the same frame:
  // a field that the click (or the frame before) gives the keyboard focus has it only later.
  FrameInput next_frame(ImGuiIO& io, bool typing_waits = false);

 private:
  std::deque<UiEvent> pending_;
  Modifiers modifiers_;
  std::optional<ImVec2> pointer_;
};

}  // namespace tovanel::ui
