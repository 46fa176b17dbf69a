#pragma once
// Posting mouse and keyboard input as if it came from this computer's own devices.
//
// Keys are named by the virtual key codes of the US ANSI keyboard (the codes a Mac gives its
// keys); they are the vocabulary of the input logic, and each implementation maps them onto
// its own keys. Two levels are offered:
// - `InputInjector`, the input-simulation service of an ordinary session: pointer, buttons,
//   wheel, keys, characters and whole texts;
// - `SystemEventPoster`, the low-level posting used at the login window: each event goes to the
//   HID level and to the window system's event stream, with the window system's event types.

#include "core/error.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

namespace tovanel::platform {

// Virtual key codes of the keys the input logic names.
namespace vk {
inline constexpr std::uint16_t return_key = 36;
inline constexpr std::uint16_t tab = 48;
inline constexpr std::uint16_t space = 49;
inline constexpr std::uint16_t backspace = 51;
inline constexpr std::uint16_t escape = 53;
inline constexpr std::uint16_t command = 55;
inline constexpr std::uint16_t shift = 56;
inline constexpr std::uint16_t option = 58;
inline constexpr std::uint16_t control = 59;
inline constexpr std::uint16_t home = 115;
inline constexpr std::uint16_t page_up = 116;
inline constexpr std::uint16_t forward_delete = 117;
inline constexpr std::uint16_t end = 119;
inline constexpr std::uint16_t page_down = 121;
inline constexpr std::uint16_t left = 123;
inline constexpr std::uint16_t right = 124;
inline constexpr std::uint16_t down = 125;
inline constexpr std::uint16_t up = 126;
// F1 to F12, in order.
inline constexpr std::array<std::uint16_t, 12> function_keys = {122, 120, 99,  118, 96,  97,
                                                                98,  100, 101, 109, 103, 111};
}  // namespace vk

enum class PointerButton { left, middle, right };
enum class ScrollAxis { vertical, horizontal };

struct DisplaySize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class InputInjector {
 public:
  virtual ~InputInjector() = default;

  // Moves the pointer to an absolute position in global display coordinates.
  virtual core::Status move_pointer(std::int32_t x, std::int32_t y) = 0;
  virtual core::Status button(PointerButton button, bool down) = 0;
  // Posts a line-unit wheel event with this delta: positive scrolls up (vertical) or left
  // (horizontal), as a wheel turned away from the user or to the left does.
  virtual core::Status scroll(std::int32_t delta, ScrollAxis axis) = 0;
  // Presses or releases the key with this virtual key code.
  virtual core::Status key(std::uint16_t virtual_key, bool down) = 0;
  // Presses or releases whatever key types this character in the current layout, adding no
  // modifier of its own.
  virtual core::Status character_key(char32_t c, bool down) = 0;
  // Types a UTF-8 text as it stands, characters without a key included.
  virtual core::Status type_text(std::string_view utf8) = 0;
  // Pixel size of the main display, whose top-left corner is the origin of global coordinates.
  virtual DisplaySize main_display_size() = 0;
};

struct InjectorSettings {
  // Ask the system to show its permission prompt when input control is not yet allowed.
  bool permission_prompt = true;
};

// Fails when input cannot be posted (no display to post to, permission missing).
core::Result<std::unique_ptr<InputInjector>> create_input_injector(const InjectorSettings& settings);

// Event types of the window system's event stream (CoreGraphics numbering).
namespace cg_event {
inline constexpr std::uint32_t left_mouse_down = 1;
inline constexpr std::uint32_t left_mouse_up = 2;
inline constexpr std::uint32_t right_mouse_down = 3;
inline constexpr std::uint32_t right_mouse_up = 4;
inline constexpr std::uint32_t mouse_moved = 5;
inline constexpr std::uint32_t left_mouse_dragged = 6;
inline constexpr std::uint32_t right_mouse_dragged = 7;
inline constexpr std::uint32_t other_mouse_down = 25;
inline constexpr std::uint32_t other_mouse_up = 26;
}  // namespace cg_event

// Event types, options and results of the HID level (IOKit numbering).
namespace hid_event {
inline constexpr std::uint32_t left_mouse_down = 1;
inline constexpr std::uint32_t left_mouse_up = 2;
inline constexpr std::uint32_t right_mouse_down = 3;
inline constexpr std::uint32_t right_mouse_up = 4;
inline constexpr std::uint32_t mouse_moved = 5;
inline constexpr std::uint32_t key_down = 10;
inline constexpr std::uint32_t key_up = 11;
inline constexpr std::uint32_t set_cursor_position = 2;  // post option
inline constexpr std::uint32_t result_ok = 0;
inline constexpr std::uint32_t result_not_permitted = 0xE00002E2;
}  // namespace hid_event

// The HID level's 48-byte event record: all zero except, for key events, the 16-bit key code
// at offset 8.
struct HidEventData {
  std::array<std::uint8_t, 48> bytes{};
  static HidEventData for_key(std::uint16_t code) {
    HidEventData d;
    d.bytes[8] = static_cast<std::uint8_t>(code & 0xFF);
    d.bytes[9] = static_cast<std::uint8_t>(code >> 8);
    return d;
  }
  std::uint16_t key_code() const { return static_cast<std::uint16_t>(bytes[8] | (bytes[9] << 8)); }
  bool operator==(const HidEventData&) const = default;
};

class SystemEventPoster {
 public:
  virtual ~SystemEventPoster() = default;
  // Creates the event source that posted events carry; false when events go without one.
  virtual bool create_event_source() = 0;
  // Opens the connection to the HID level; 0 when it cannot be opened.
  virtual std::uint64_t open_hid_connection() = 0;
  // One HID post; gives the HID level's result (`hid_event::result_ok` on success).
  virtual std::uint32_t post_hid_event(std::uint64_t connection, std::uint32_t type, const HidEventData& data,
                                       std::uint32_t flags, std::uint32_t options, std::int16_t x,
                                       std::int16_t y) = 0;
  // One mouse event of a `cg_event` type at a global position; skipped when it cannot be made.
  virtual void post_mouse_event(std::uint32_t type, std::uint32_t button, double x, double y) = 0;
  // One key event by virtual key code; skipped when it cannot be made.
  virtual void post_keyboard_event(std::uint16_t virtual_key, bool down) = 0;
};

// The process's own poster, made on first use and kept for the process's life.
SystemEventPoster& system_event_poster();

}  // namespace tovanel::platform
