#pragma once
// Input at the login window. When the program serves the login window (LOGIN_WINDOW_AGENT),
// the input thread posts each event itself, twice: once at the HID level and once as a window
// system event, since before anyone has logged in only the HID level reaches the login window
// and the window system's own stream is what ordinary sessions listen to. When the HID level
// refuses a post as not permitted (the computer has restarted and nobody has logged in yet),
// LOGIN_INPUT_REFUSED tells the host session to explain this to the viewer once.
//
// On Linux there is no separate login-window session to post into: the platform's poster
// sends the window-system events through XTEST to the same X display as ordinary input and
// accepts the HID posts without effect, so every event still arrives once.
//
// Log target: tovanel::macinject.

#include "media/input.hpp"
#include "platform/input.hpp"
#include "protocol/input_event.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace tovanel::media {

// Set when the HID level refused a post as not permitted; never cleared. Read by the host session.
inline std::atomic<bool> LOGIN_INPUT_REFUSED{false};

// Window-system flag bits of the modifier keys.
namespace modifier_flag {
inline constexpr std::uint64_t shift = 0x20000;
inline constexpr std::uint64_t control = 0x40000;
inline constexpr std::uint64_t option = 0x80000;
inline constexpr std::uint64_t command = 0x100000;
}  // namespace modifier_flag

// Posting through one system poster, with its event source and HID connection made once.
class LoginPoster {
 public:
  explicit LoginPoster(platform::SystemEventPoster& system) : system_(system) {}
  // The poster on the process's own system poster.
  static LoginPoster& process();

  // The HID post for the types that have a HID counterpart, then the window-system event.
  void post_mouse_event(std::uint32_t type, std::uint32_t button, double x, double y);
  // One HID post, for key and mouse events alike; x and y are clamped to 16 bits.
  void post_hid_key_event(std::uint32_t type, const platform::HidEventData& data, std::uint32_t flags,
                          std::uint32_t options, double x, double y);
  // The window-system key event.
  void post_keyboard_event(std::uint16_t code, bool down);
  // The event source, made on first use; false when events go without one.
  bool event_source();
  // Opens the HID connection on first use; 0 when it could not be opened.
  std::uint64_t open_hid_event_status();

 private:
  platform::SystemEventPoster& system_;
  std::once_flag source_once_;
  std::once_flag hid_once_;
  bool source_ = false;
  std::uint64_t hid_ = 0;
};

// The login-window path's state, owned by the input thread.
struct InjectState {
  // Posts through `poster` (the process's own when null) and maps pointer fractions onto the
  // rectangle `display_rect` gives (the shared display's when empty).
  explicit InjectState(LoginPoster* poster = nullptr, DisplayRectSource display_rect = {});

  double x = 0;  // last pointer position, global coordinates
  double y = 0;
  std::uint64_t flags = 0;  // `modifier_flag` bits of the modifiers held now
  bool left_held = false;
  bool right_held = false;

  LoginPoster& poster;
  DisplayRectSource display_rect;
};

// Posts one event (scrolls, Insert and function keys post nothing).
void apply_input_event(InjectState& state, const protocol::InputEvent& event);

}  // namespace tovanel::media
