#pragma once
// One remote input event, as the viewer sends it inside a "input" control message.

#include "protocol/json.hpp"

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

// JSON forms.

inline auto describe(json::Tag<MouseButton>) {
  return json::plain_enum<MouseButton>({"left", "middle", "right"});
}

namespace input_event {
inline auto describe(json::Tag<MouseMove>) {
  return json::variant<MouseMove>("mouse_move", "MouseMove", json::field("x", &MouseMove::x),
                                  json::field("y", &MouseMove::y));
}
inline auto describe(json::Tag<MouseButton>) {
  return json::variant<MouseButton>("mouse_button", "MouseButton",
                                    json::field("button", &MouseButton::button),
                                    json::field("down", &MouseButton::down));
}
inline auto describe(json::Tag<Scroll>) {
  return json::variant<Scroll>("scroll", "Scroll", json::field("dx", &Scroll::dx),
                               json::field("dy", &Scroll::dy));
}
inline auto describe(json::Tag<Key>) {
  return json::variant<Key>("key", "Key", json::field("key", &Key::key), json::field("down", &Key::down));
}
inline auto describe(json::Tag<Text>) {
  return json::variant<Text>("text", "Text", json::field("text", &Text::text));
}
}  // namespace input_event
inline auto describe(json::Tag<InputEvent>) {
  return json::tagged<InputEvent>("InputEvent", "kind");
}

}  // namespace tovanel::protocol

// Key is a plain enumeration whose `char` and `f` values carry data: {"char":"a"}, {"f":5}, "shift".
template <>
struct tovanel::protocol::json::Codec<tovanel::protocol::Key> {
  static void write(Writer& w, const Key& key);
  static bool read(const Value& v, Key& out, Reader& r);
};
