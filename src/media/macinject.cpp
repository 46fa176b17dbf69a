/*
 * Applies the viewer's input at the login window by posting events through a LoginPoster.
 * apply_input_event turns one event into posts and keeps in InjectState what later events depend
 * on: the pointer position, whether the left or right button is held, and the modifier flags.
 * Button events carry no position and HID key posts need the flags, so events must be applied in
 * the order they arrive. Input threads can share the process's LoginPoster, so its event source
 * and HID connection are each made under a once_flag.
 */
#include "media/macinject.hpp"

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "media/input.hpp"

#include <algorithm>
#include <cmath>

namespace tovanel::media {

namespace {

using protocol::InputEvent;
using protocol::Key;
namespace vk = platform::vk;
namespace cg = platform::cg_event;
namespace hid = platform::hid_event;

auto log() {
  return core::logger("tovanel::macinject");
}

// Only the device-independent upper half of the flag word goes to the HID level.
constexpr std::uint64_t hid_flag_mask = 0xFFFF0000;

double clamp01(double v) {
  return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0);
}

// Cuts off the fraction: 1059.5 becomes 1059, and 40000 is held at 32767. NaN is caught first,
// since converting it to an integer is undefined.
std::int16_t to_hid_coordinate(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<std::int16_t>(std::trunc(std::clamp(v, -32768.0, 32767.0)));
}

std::optional<std::uint64_t> modifier_bit(Key::Kind kind) {
  switch (kind) {
    case Key::Kind::Shift:
      return modifier_flag::shift;
    case Key::Kind::Control:
      return modifier_flag::control;
    case Key::Kind::Alt:
      return modifier_flag::option;
    case Key::Kind::Meta:
      return modifier_flag::command;
    default:
      return std::nullopt;
  }
}

std::optional<std::uint16_t> key_code(const Key& key) {
  if (key.kind == Key::Kind::Char) return key_code_for_char(key.ch);
  return named_key_code(key);
}

// The mask keeps bits 16 to 31, so the cast to 32 bits loses nothing. The flags go only with the
// HID post; the window-system call takes none.
void post_key(LoginPoster& poster, std::uint16_t code, bool down, std::uint64_t flags) {
  poster.post_hid_key_event(down ? hid::key_down : hid::key_up, platform::HidEventData::for_key(code),
                            static_cast<std::uint32_t>(flags & hid_flag_mask), 0, 0, 0);
  poster.post_keyboard_event(code, down);
}

}  // namespace

LoginPoster& LoginPoster::process() {
  static LoginPoster poster(platform::system_event_poster());
  return poster;
}

bool LoginPoster::event_source() {
  // A failed attempt counts as the one attempt, so none stays none for the life of this poster.
  std::call_once(source_once_, [this] {
    source_ = system_.create_event_source();
    log()->info("CoreGraphics event source: {}", source_ ? "combined session" : "none");
  });
  return source_;
}

std::uint64_t LoginPoster::open_hid_event_status() {
  std::call_once(hid_once_, [this] { hid_ = system_.open_hid_connection(); });
  return hid_;
}

void LoginPoster::post_hid_key_event(std::uint32_t type, const platform::HidEventData& data,
                                     std::uint32_t flags, std::uint32_t options, double x, double y) {
  std::uint64_t handle = open_hid_event_status();
  if (handle == 0) {
    log()->warn("IOHIDSystem not available");
    return;
  }
  std::uint32_t result =
      system_.post_hid_event(handle, type, data, flags, options, to_hid_coordinate(x), to_hid_coordinate(y));
  if (result != hid::result_ok) {
    log()->warn("IOHIDPostEvent({}) failed: {:#x}", type, result);
    if (result == hid::result_not_permitted) LOGIN_INPUT_REFUSED.store(true);
  }
}

void LoginPoster::post_mouse_event(std::uint32_t type, std::uint32_t button, double x, double y) {
  // Both tests rely on the event types being numbered in a row. A type outside the two ranges gets
  // only the window-system event.
  if (type >= cg::left_mouse_down && type <= cg::right_mouse_up) {
    // The HID mouse-button types carry the same numbers.
    post_hid_key_event(type, {}, 0, 0, x, y);
  } else if (type >= cg::mouse_moved && type <= cg::right_mouse_dragged) {
    post_hid_key_event(hid::mouse_moved, {}, 0, hid::set_cursor_position, x, y);
  }
  event_source();
  system_.post_mouse_event(type, button, x, y);
}

void LoginPoster::post_keyboard_event(std::uint16_t code, bool down) {
  event_source();
  system_.post_keyboard_event(code, down);
}

InjectState::InjectState(LoginPoster* p, DisplayRectSource source)
    : poster(p != nullptr ? *p : LoginPoster::process()), display_rect(std::move(source)) {
  // apply_input_event calls display_rect without testing it, so it must not stay empty.
  if (!display_rect) display_rect = [] { return shared_display_rect(); };
}

void apply_input_event(InjectState& state, const InputEvent& event) {
  LoginPoster& poster = state.poster;
  if (const auto* move = std::get_if<InputEvent::MouseMove>(&event)) {
    auto rect = state.display_rect();
    // Without a rectangle the old position stays, and later clicks go there.
    if (!rect) return;
    // With x 100 and width 1920, 0.5 gives 1059.5. A width of 0 counts as 1, which leaves just the
    // left edge.
    state.x = rect->x + clamp01(move->x) * (std::max<double>(rect->width, 1) - 1);
    state.y = rect->y + clamp01(move->y) * (std::max<double>(rect->height, 1) - 1);
    // Left wins when both are held; the middle button is not remembered, so moving with it down
    // posts a plain move.
    if (state.left_held)
      poster.post_mouse_event(cg::left_mouse_dragged, 0, state.x, state.y);
    else if (state.right_held)
      poster.post_mouse_event(cg::right_mouse_dragged, 1, state.x, state.y);
    else
      poster.post_mouse_event(cg::mouse_moved, 0, state.x, state.y);
    return;
  }
  if (const auto* b = std::get_if<InputEvent::MouseButton>(&event)) {
    switch (b->button) {
      case protocol::MouseButton::Left:
        state.left_held = b->down;
        poster.post_mouse_event(b->down ? cg::left_mouse_down : cg::left_mouse_up, 0, state.x, state.y);
        break;
      case protocol::MouseButton::Right:
        state.right_held = b->down;
        poster.post_mouse_event(b->down ? cg::right_mouse_down : cg::right_mouse_up, 1, state.x, state.y);
        break;
      case protocol::MouseButton::Middle:
        poster.post_mouse_event(b->down ? cg::other_mouse_down : cg::other_mouse_up, 2, state.x, state.y);
        break;
    }
    return;
  }
  if (std::holds_alternative<InputEvent::Scroll>(event)) return;
  if (const auto* k = std::get_if<InputEvent::Key>(&event)) {
    // Done before the post, so a Shift press already carries its bit and its release no longer
    // does. With Control held (0x40000), Shift gives 0x60000 and then 0x40000 again.
    if (auto bit = modifier_bit(k->key.kind)) {
      // Bits are set and cleared, never added: adding would carry into the next flag.
      if (k->down)
        state.flags |= *bit;
      else
        state.flags &= ~*bit;
    }
    if (auto code = key_code(k->key)) post_key(poster, *code, k->down, state.flags);
    return;
  }
  const std::string& text = std::get<InputEvent::Text>(event).text;
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = core::utf8::next(text, pos);
    bool upper = c >= U'A' && c <= U'Z';
    auto code = key_code_for_char(c);
    if (!code) continue;
    // A copy, so a capital leaves the held modifiers as they were. 'H' with nothing held posts
    // Shift down, h down and h up with 0x20000, then Shift up with 0.
    std::uint64_t flags = state.flags | (upper ? modifier_flag::shift : 0);
    if (upper) post_key(poster, vk::shift, true, flags);
    post_key(poster, *code, true, flags);
    post_key(poster, *code, false, flags);
    if (upper) post_key(poster, vk::shift, false, state.flags);
  }
}

}  // namespace tovanel::media
