/*
 * Shows the remote computer's picture and turns the window's events into input for that computer.
 * In each frame remote_screen_ui uploads a new picture if there is one, fits it into the free area
 * and, while connected, passes the frame's events through InputTranslator::translate and sends the
 * results in order. The translator remembers between frames which keys, buttons and modifiers it
 * reported as down, so that a release matches what was pressed even if the state has changed
 * since. release_all empties that memory. What the session shares is read under its lock and used
 * after the lock is released.
 */
#include "ui/remote_screen.hpp"

#include "ui/style.hpp"

#include <GLFW/glfw3.h>

#include <algorithm>
#include <cmath>
#include <string_view>

namespace tovanel::ui {

namespace {

using protocol::InputEvent;
using protocol::Key;
using Kind = protocol::Key::Kind;

// All four edges count as inside; a NaN coordinate fails the comparisons and is outside.
bool inside(ImVec2 p, const ImRect& r) {
  return p.x >= r.Min.x && p.x <= r.Max.x && p.y >= r.Min.y && p.y <= r.Max.y;
}

bool over_any(ImVec2 p, std::span<const ImRect> rects) {
  return std::any_of(rects.begin(), rects.end(), [&](const ImRect& r) { return inside(p, r); });
}

// The position as fractions of the picture, each within 0 and 1.
InputEvent fraction(ImVec2 p, const ImRect& picture) {
  // With a picture from x = 100 to 500, x = 200 gives 100 / 400 = 0.25, and a drag released at x =
  // 600 gives 1.25, held to 1.
  const float x = std::clamp((p.x - picture.Min.x) / picture.GetWidth(), 0.0f, 1.0f);
  const float y = std::clamp((p.y - picture.Min.y) / picture.GetHeight(), 0.0f, 1.0f);
  // A picture without width or height can give 0 / 0, and a NaN passes through the clamp, so it
  // becomes 0 here.
  return InputEvent::MouseMove{std::isnan(x) ? 0.0f : x, std::isnan(y) ? 0.0f : y};
}

std::optional<protocol::MouseButton> remote_button(int button) {
  switch (button) {
    case BUTTON_PRIMARY:
      return protocol::MouseButton::Left;
    case BUTTON_SECONDARY:
      return protocol::MouseButton::Right;
    case BUTTON_MIDDLE:
      return protocol::MouseButton::Middle;
    default:
      return std::nullopt;
  }
}

std::optional<Key> named_key(int key) {
  switch (key) {
    case GLFW_KEY_DOWN:
      return Key::named(Kind::Down);
    case GLFW_KEY_LEFT:
      return Key::named(Kind::Left);
    case GLFW_KEY_RIGHT:
      return Key::named(Kind::Right);
    case GLFW_KEY_UP:
      return Key::named(Kind::Up);
    case GLFW_KEY_ESCAPE:
      return Key::named(Kind::Escape);
    case GLFW_KEY_TAB:
      return Key::named(Kind::Tab);
    case GLFW_KEY_BACKSPACE:
      return Key::named(Kind::Backspace);
    case GLFW_KEY_ENTER:
    case GLFW_KEY_KP_ENTER:
      return Key::named(Kind::Enter);
    case GLFW_KEY_INSERT:
      return Key::named(Kind::Insert);
    case GLFW_KEY_DELETE:
      return Key::named(Kind::Delete);
    case GLFW_KEY_HOME:
      return Key::named(Kind::Home);
    case GLFW_KEY_END:
      return Key::named(Kind::End);
    case GLFW_KEY_PAGE_UP:
      return Key::named(Kind::PageUp);
    case GLFW_KEY_PAGE_DOWN:
      return Key::named(Kind::PageDown);
    default:
      break;
  }
  // GLFW numbers these keys in sequence, so F5 gives 5. Keys above F12 are not sent.
  if (key >= GLFW_KEY_F1 && key <= GLFW_KEY_F12)
    return Key::function(static_cast<std::uint8_t>(key - GLFW_KEY_F1 + 1));
  return std::nullopt;
}

// What a key types: the layout's character when the window system gave one, else the
// character printed on that key of a US keyboard.
char32_t typed_character(const ui_event::Key& key) {
  if (key.character != 0) return key.character;
  if (key.key >= GLFW_KEY_A && key.key <= GLFW_KEY_Z)
    return static_cast<char32_t>('a' + (key.key - GLFW_KEY_A));
  if (key.key >= GLFW_KEY_0 && key.key <= GLFW_KEY_9)
    return static_cast<char32_t>('0' + (key.key - GLFW_KEY_0));
  switch (key.key) {
    case GLFW_KEY_COMMA:
      return ',';
    case GLFW_KEY_BACKSLASH:
      return '\\';
    case GLFW_KEY_SLASH:
      return '/';
    case GLFW_KEY_LEFT_BRACKET:
      return '[';
    case GLFW_KEY_RIGHT_BRACKET:
      return ']';
    case GLFW_KEY_GRAVE_ACCENT:
      return '`';
    case GLFW_KEY_MINUS:
      return '-';
    case GLFW_KEY_PERIOD:
      return '.';
    case GLFW_KEY_EQUAL:
      return '=';
    case GLFW_KEY_SEMICOLON:
      return ';';
    case GLFW_KEY_APOSTROPHE:
      return '\'';
    default:
      return 0;
  }
}

}  // namespace

// Named keys translate with or without a shortcut. A character key translates only while Control
// or Command is held; otherwise its Text event carries the character, and sending both would type
// it twice.
std::optional<Key> remote_key(const ui_event::Key& key, bool shortcut) {
  if (auto named = named_key(key.key)) return named;
  if (!shortcut) return std::nullopt;
  if (key.key == GLFW_KEY_SPACE) return Key::named(Kind::Space);
  char32_t c = typed_character(key);
  // Capitals become small letters because Shift is reported as a key of its own.
  if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
  // A layout character outside this set gives no key, even when the same key on a US keyboard
  // would.
  constexpr std::u32string_view PUNCTUATION = U",\\/[]`-.=;'";
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
      (c != 0 && PUNCTUATION.find(c) != std::u32string_view::npos))
    return Key::character(c);
  return std::nullopt;
}

// Shift and Alt are not looked at. translate drops the press and the release of this combination,
// so it stays local.
bool is_fullscreen_shortcut(const ui_event::Key& key) {
  const char32_t c = typed_character(key);
  return (c == 'f' || c == 'F') && key.modifiers.control && key.modifiers.command;
}

ImRect fit_picture(ImVec2 picture, const ImRect& area) {
  const float aw = area.GetWidth(), ah = area.GetHeight();
  // The smaller ratio keeps the whole picture visible in its own proportions: 1920 x 1080 in an
  // area of 960 x 1000 gives min(0.5, 0.93) = 0.5, so 960 x 540 with 230 left free above and
  // below.
  float scale = std::min(aw / picture.x, ah / picture.y);
  if (std::isnan(scale)) scale = aw / picture.x;
  const ImVec2 size(picture.x * scale, picture.y * scale);
  const ImVec2 centre = area.GetCenter();
  return ImRect(ImVec2(centre.x - size.x / 2, centre.y - size.y / 2),
                ImVec2(centre.x + size.x / 2, centre.y + size.y / 2));
}

// Sends a release for each key it drops from the list, using the key that was sent at the press.
// With `only_shortcuts`, keys that also translate without a shortcut stay held.
void InputTranslator::release_keys(bool only_shortcuts, std::vector<InputEvent>& out) {
  std::erase_if(held_keys_, [&](const HeldKey& held) {
    if (only_shortcuts && !held.with_shortcut) return false;
    out.push_back(InputEvent::Key{held.sent, false});
    return true;
  });
}

std::vector<InputEvent> InputTranslator::translate(const ScreenInput& input) {
  std::vector<InputEvent> out;
  // Blocked keys count as no modifiers at all, so a Shift held when a local text field takes the
  // keyboard is released on the other side.
  const Modifiers now = input.keys_blocked ? Modifiers{} : input.modifiers;
  const bool shortcut = now.control || now.command;
  // Keys go up before the modifier they were pressed with: with Control and C held, letting
  // Control go sends C up, then Control up. The later release of C finds no entry and no longer
  // translates, so it is not sent twice.
  if (input.keys_blocked)
    release_keys(false, out);
  else if ((last_modifiers_.control || last_modifiers_.command) && !shortcut)
    release_keys(true, out);

  // Only a change is sent, and ahead of the frame's events, so Control is already down when the C
  // pressed with it arrives.
  const auto sync = [&](bool before, bool after, Kind kind) {
    if (before != after) out.push_back(InputEvent::Key{Key::named(kind), after});
  };
  sync(last_modifiers_.shift, now.shift, Kind::Shift);
  sync(last_modifiers_.control, now.control, Kind::Control);
  sync(last_modifiers_.alt, now.alt, Kind::Alt);
  sync(last_modifiers_.command, now.command, Kind::Meta);
  last_modifiers_ = now;

  const ImRect& picture = input.picture;
  const auto usable = [&](ImVec2 p) { return inside(p, picture) && !over_any(p, input.overlays); };
  // Moves are merged: only the last usable position goes out, after the other events. A button
  // event carries its own position and cancels an earlier move, so move A, move B, press at C,
  // move D sends C, the press, then D.
  std::optional<ImVec2> pending_move;
  for (const UiEvent& event : input.events) {
    if (const auto* m = std::get_if<ui_event::PointerMoved>(&event)) {
      if (usable(m->pos)) pending_move = m->pos;
    } else if (const auto* b = std::get_if<ui_event::PointerButton>(&event)) {
      const auto button = remote_button(b->button);
      if (!button) continue;
      if (b->pressed) {
        // Only a press must be on the picture and off the overlays. A release is taken anywhere,
        // so a drag that ends outside does not leave the button down.
        if (!usable(b->pos)) continue;
        held_buttons_.push_back(*button);
      } else {
        const auto held = std::find(held_buttons_.begin(), held_buttons_.end(), *button);
        // The press was not sent, for example because it fell on an overlay, so its release is not
        // sent either.
        if (held == held_buttons_.end()) continue;
        held_buttons_.erase(held);
      }
      // The position goes first, so that the button acts at the right place.
      out.push_back(fraction(b->pos, picture));
      out.push_back(InputEvent::MouseButton{*button, b->pressed});
      pending_move.reset();
    } else if (const auto* w = std::get_if<ui_event::Wheel>(&event)) {
      // When the pointer's position is not known, the wheel is let through.
      if (input.pointer && !usable(*input.pointer)) continue;
      wheel_remainder_.x += w->dx;
      wheel_remainder_.y += w->dy;
      // Only whole steps are sent and the rest is kept: three turns of 0.4 add up to 1.2, which
      // sends 1 and leaves 0.2. Truncation treats both directions alike.
      const float dx = std::trunc(wheel_remainder_.x), dy = std::trunc(wheel_remainder_.y);
      wheel_remainder_.x -= dx;
      wheel_remainder_.y -= dy;
      if (dx != 0 || dy != 0) out.push_back(InputEvent::Scroll{dx, dy});
    } else if (const auto* k = std::get_if<ui_event::Key>(&event)) {
      if (input.keys_blocked || is_fullscreen_shortcut(*k)) continue;
      if (!k->pressed) {
        // Looked up by the local key, since its character may translate differently now than at
        // the press.
        const auto held = std::find_if(held_keys_.begin(), held_keys_.end(),
                                       [&](const HeldKey& h) { return h.local == k->key; });
        if (held != held_keys_.end()) {
          out.push_back(InputEvent::Key{held->sent, false});
          held_keys_.erase(held);
        } else if (const auto key = remote_key(*k, shortcut)) {
          // A release without a listed press still goes out if the key translates now.
          out.push_back(InputEvent::Key{*key, false});
        }
        continue;
      }
      const auto key = remote_key(*k, shortcut);
      if (!key) continue;
      out.push_back(InputEvent::Key{*key, true});
      // A repeated press is sent again but listed once, so one release ends it.
      const bool listed = std::any_of(held_keys_.begin(), held_keys_.end(),
                                      [&](const HeldKey& h) { return h.local == k->key; });
      // The last value marks a key that translates only with a shortcut: true for C, false for
      // Enter or F5, which stay held when Control is let go.
      if (!listed) held_keys_.push_back({k->key, *key, !remote_key(*k, false).has_value()});
    } else if (const auto* t = std::get_if<ui_event::Text>(&event)) {
      // With Control or Command held, the key event has already carried the character.
      if (input.keys_blocked || shortcut) continue;
      out.push_back(InputEvent::Text{t->text});
    }
  }
  if (pending_move) out.push_back(fraction(*pending_move, picture));
  return out;
}

// Keys and buttons go up before the modifiers. Everything remembered is cleared, so a second call
// in a row returns nothing.
std::vector<InputEvent> InputTranslator::release_all() {
  std::vector<InputEvent> out;
  release_keys(false, out);
  for (protocol::MouseButton b : held_buttons_) out.push_back(InputEvent::MouseButton{b, false});
  held_buttons_.clear();
  const auto up = [&](bool held, Kind kind) {
    if (held) out.push_back(InputEvent::Key{Key::named(kind), false});
  };
  up(last_modifiers_.shift, Kind::Shift);
  up(last_modifiers_.control, Kind::Control);
  up(last_modifiers_.alt, Kind::Alt);
  up(last_modifiers_.command, Kind::Meta);
  last_modifiers_ = {};
  wheel_remainder_ = {0, 0};
  return out;
}

void RemoteScreen::release_held() {
  for (auto& event : input.release_all()) handle.send_input(std::move(event));
}

bool take_new_picture(RemoteScreen& screen, WindowHooks& hooks) {
  std::shared_ptr<const session::RemoteFrame> frame;
  std::uint64_t seq = 0;
  {
    auto lock = screen.handle.shared->lock();
    seq = screen.handle.shared->frame_seq;
    // Only the pointer is copied under the lock; it keeps the pixels alive for the upload, which
    // then does not hold up the session.
    if (seq != screen.last_frame_seq) frame = screen.handle.shared->frame;
  }
  // Also taken when the number has changed but no frame is set; last_frame_seq then stays as it
  // was, and the next call tries again.
  if (!frame) return false;
  const int w = static_cast<int>(frame->width), h = static_cast<int>(frame->height);
  if (screen.texture)
    screen.texture->replace(w, h, frame->rgba.data());
  else
    screen.texture.emplace(hooks, w, h, frame->rgba.data());
  screen.last_frame_seq = seq;
  return true;
}

void remote_screen_ui(RemoteScreen& screen, WindowHooks& hooks, const session::SessionState& state,
                      std::span<const ImRect> overlays, bool host_pointer) {
  take_new_picture(screen, hooks);

  // Rounds to steps of 1/32: 10.02 * 32 = 320.64 becomes 321, which gives 10.03125.
  const auto snap = [](float v) { return std::round(v * 32.0f) / 32.0f; };
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const ImRect area(ImVec2(snap(min.x), snap(min.y)), ImVec2(snap(min.x + avail.x), snap(min.y + avail.y)));
  ImDrawList* draw = ImGui::GetWindowDrawList();

  // Until the first picture arrives, the area shows the notice or a spinner, and the frame's
  // events are not translated.
  if (!screen.texture) {
    std::optional<std::string> notice;
    {
      auto lock = screen.handle.shared->lock();
      notice = screen.handle.shared->notice;
    }
    if (!notice) {
      spinner_at(area.GetCenter());
      return;
    }
    ImFont* f = font(16.0f);
    const float width = std::min(area.GetWidth(), 520.0f) - 40.0f;
    const ImVec2 size =
        f->CalcTextSizeA(f->FontSize, FLT_MAX, width, notice->data(), notice->data() + notice->size());
    const ImVec2 centre = area.GetCenter();
    // Each line centred within the box, the block centred on the area.
    float y = centre.y - size.y / 2;
    for (std::string_view rest = *notice; !rest.empty();) {
      const char* end = f->CalcWordWrapPositionA(1.0f, rest.data(), rest.data() + rest.size(), width);
      // If not even one character fits, the wrap point can be the start itself; taking one byte
      // keeps the loop moving to its end.
      if (end == rest.data()) end = rest.data() + 1;
      std::string_view line = rest.substr(0, static_cast<std::size_t>(end - rest.data()));
      // Spaces and newlines after the break are dropped too, so blank lines in the notice
      // collapse.
      rest.remove_prefix(line.size());
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n')) rest.remove_prefix(1);
      while (!line.empty() && (line.back() == ' ' || line.back() == '\n')) line.remove_suffix(1);
      const float lw = f->CalcTextSizeA(f->FontSize, FLT_MAX, 0.0f, line.data(), line.data() + line.size()).x;
      draw->AddText(f, f->FontSize, ImVec2(centre.x - lw / 2, y), WHITE, line.data(),
                    line.data() + line.size());
      y += f->FontSize;
    }
    return;
  }

  const ImRect picture = fit_picture(screen.texture->size(), area);
  draw->AddImage(screen.texture->id(), picture.Min, picture.Max, ImVec2(0, 0), ImVec2(1, 1), WHITE);

  const FrameInput& frame = hooks.input();
  // In other states the events are dropped, not kept for later.
  if (std::holds_alternative<session::SessionState::Connected>(state)) {
    const ImGuiID active = ImGui::GetActiveID();
    // An active ImGui item with text-input state is a local field being typed in, and its keys
    // must not reach the remote computer as well.
    const bool keys_blocked = active != 0 && ImGui::GetInputTextState(active) != nullptr;
    const ScreenInput input{frame.events, frame.modifiers, frame.pointer, keys_blocked, picture, overlays};
    for (auto& event : screen.input.translate(input)) screen.handle.send_input(std::move(event));
  }
  // The local cursor is hidden over the bare picture only; it stays visible over overlays and
  // beside the picture.
  if (host_pointer && frame.pointer && inside(*frame.pointer, picture) && !over_any(*frame.pointer, overlays))
    ImGui::SetMouseCursor(ImGuiMouseCursor_None);
}

}  // namespace tovanel::ui
