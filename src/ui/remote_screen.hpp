#pragma once
// The other computer's screen while viewing: the newest picture as a texture, scaled to fit the
// central panel, and this window's pointer, buttons, wheel and keys turned into input events for
// the other computer.
//
// Every key and button sent as pressed is released there again: when it goes up here, when the
// modifier it was sent with goes up first, when a text field of the window takes the keys, and
// when the session ends; otherwise it would stay held on the other computer.

#include "protocol/input_event.hpp"
#include "session/viewer/viewer.hpp"
#include "ui/hooks.hpp"
#include "ui/input_events.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tovanel::ui {

// One frame's input as the remote screen sees it.
struct ScreenInput {
  const std::vector<UiEvent>& events;
  Modifiers modifiers;               // after the frame's events
  std::optional<ImVec2> pointer;     // the pointer over the window now, if known
  bool keys_blocked = false;         // a text field of the window has the keyboard focus
  ImRect picture;                    // where the picture is drawn, in window points
  std::span<const ImRect> overlays;  // controls drawn over the picture
};

// The translation's state from frame to frame.
class InputTranslator {
 public:
  std::vector<protocol::InputEvent> translate(const ScreenInput& input);
  // The releases of everything the other computer believes held, and a fresh state.
  std::vector<protocol::InputEvent> release_all();

 private:
  struct HeldKey {
    int local;           // the key code here
    protocol::Key sent;  // what the other computer got
    bool with_shortcut;  // sent only because Control or Command was held
  };
  void release_keys(bool only_shortcuts, std::vector<protocol::InputEvent>& out);

  std::vector<protocol::MouseButton> held_buttons_;
  std::vector<HeldKey> held_keys_;
  ImVec2 wheel_remainder_{0, 0};
  Modifiers last_modifiers_;
};

// The key of the other computer that a key here stands for, or none: named keys always, keys
// that type a character only while Control or Command is held (`shortcut`).
std::optional<protocol::Key> remote_key(const ui_event::Key& key, bool shortcut);

// Whether this key event is the full-screen shortcut Control-Command-F.
bool is_fullscreen_shortcut(const ui_event::Key& key);

// The rectangle of a picture of `picture` pixels scaled to fit `area` and centred in it.
ImRect fit_picture(ImVec2 picture, const ImRect& area);

struct RemoteScreen {
  explicit RemoteScreen(session::ViewerHandle viewer) : handle(std::move(viewer)) {}

  session::ViewerHandle handle;
  std::optional<Texture> texture;
  std::uint64_t last_frame_seq = 0;
  InputTranslator input;

  // Sends the releases of every key, button and modifier still held on the other computer.
  void release_held();
};

// Uploads the session's newest picture when it is new; true when it did.
bool take_new_picture(RemoteScreen& screen, WindowHooks& hooks);

// The widget, inside the central panel: picture (or the placeholder before the first one),
// input while connected, and the hidden cursor over a picture that shows the other pointer.
void remote_screen_ui(RemoteScreen& screen, WindowHooks& hooks, const session::SessionState& state,
                      std::span<const ImRect> overlays, bool host_pointer);

}  // namespace tovanel::ui
