#pragma once
// One remote input event, as the viewer sends it inside a "input" control message.

#include <cstdint>
#include <string>
#include <variant>

namespace tovanel::protocol {

enum class MouseButton : std::uint8_t { Left, Middle, Right };

// A key of a key event: a named key, a typed character (`Char`) or a function key by number (`F`).
struct Key {
  enum class Kind : std::uint8_t {
    Char,
    Shift,
    Control,
    Alt,
    Meta,
    Enter,
    Escape,
    Backspace,
    Tab,
    Space,
    Delete,
    Insert,
    Home,
    End,
    PageUp,
    PageDown,
    Left,
    Right,
    Up,
    Down,
    F,
  };

  Kind kind = Kind::Shift;
  char32_t ch = 0;          // the character of Kind::Char (a Unicode scalar value)
  std::uint8_t number = 0;  // the function-key number of Kind::F

  static constexpr Key named(Kind k) { return Key{k, 0, 0}; }
  static constexpr Key character(char32_t c) { return Key{Kind::Char, c, 0}; }
  static constexpr Key function(std::uint8_t n) { return Key{Kind::F, 0, n}; }

  bool operator==(const Key&) const = default;
};

namespace input_event {
// Pointer position as fractions of the shared display: 0 at the left/top edge, 1 at the right/bottom.
struct MouseMove {
  float x = 0;
  float y = 0;
  bool operator==(const MouseMove&) const = default;
};
// A button pressed (down) or released at the last position sent.
struct MouseButton {
  protocol::MouseButton button = protocol::MouseButton::Left;
  bool down = false;
  bool operator==(const MouseButton&) const = default;
};
// Scroll amounts in lines.
struct Scroll {
  float dx = 0;
  float dy = 0;
  bool operator==(const Scroll&) const = default;
};
struct Key {
  protocol::Key key;
  bool down = false;
  bool operator==(const Key&) const = default;
};
// Text typed as a whole, to be entered unchanged.
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
}  // namespace input_event

// Tagged by "kind" on the wire. Use it like the std::variant it is:
//   InputEvent e = InputEvent::Key{Key::named(Key::Kind::Enter), true};
//   if (auto* k = std::get_if<InputEvent::Key>(&e)) ...
struct InputEvent : std::variant<input_event::MouseMove, input_event::MouseButton, input_event::Scroll,
                                 input_event::Key, input_event::Text> {
  using variant::variant;
  using MouseMove = input_event::MouseMove;
  using MouseButton = input_event::MouseButton;
  using Scroll = input_event::Scroll;
  using Key = input_event::Key;
  using Text = input_event::Text;

  friend bool operator==(const InputEvent& a, const InputEvent& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};

}  // namespace tovanel::protocol
