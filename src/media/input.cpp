/*
 * Runs the thread that takes input events off a queue and turns them into pointer and key actions.
 * spawn_input_thread makes the queue and starts run_input_thread, which picks one way of handling
 * events and keeps it until the queue ends. On the ordinary way each event goes through
 * apply_input_with_library, which makes the injector when first needed, then to apply_with_handle,
 * which maps positions, buttons and keys to the injector's calls. The sets of held keys and
 * buttons live on that thread's stack, so they need no lock.
 */
#include "media/input.hpp"

#include "core/debug_text.hpp"
#include "core/log.hpp"
#include "core/switches.hpp"
#include "core/thread.hpp"
#include "core/utf8.hpp"
#include "media/macinject.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <unordered_set>

namespace tovanel::media {

namespace {

using protocol::InputEvent;
using protocol::Key;
namespace vk = platform::vk;

auto log() {
  return core::logger("tovanel::input");
}

// Slots for code points 39 (the apostrophe) to 122 ('z'); 0xFFFF marks an empty slot.
constexpr std::uint16_t none = 0xFFFF;
constexpr char32_t first_char = 39;
constexpr std::array<std::uint16_t, 84> char_key_table = [] {
  std::array<std::uint16_t, 84> t{};
  // 0 is a real key code (the one for 'a'), so an empty slot needs a value of its own.
  t.fill(none);
  struct Row {
    char c;
    std::uint16_t code;
  };
  constexpr Row rows[] = {
      {'\'', 39}, {',', 43}, {'-', 27},  {'.', 47}, {'/', 44}, {'0', 29}, {'1', 18}, {'2', 19},
      {'3', 20},  {'4', 21}, {'5', 23},  {'6', 22}, {'7', 26}, {'8', 28}, {'9', 25}, {';', 41},
      {'=', 24},  {'[', 33}, {'\\', 42}, {']', 30}, {'`', 50}, {'a', 0},  {'b', 11}, {'c', 8},
      {'d', 2},   {'e', 14}, {'f', 3},   {'g', 5},  {'h', 4},  {'i', 34}, {'j', 38}, {'k', 40},
      {'l', 37},  {'m', 46}, {'n', 45},  {'o', 31}, {'p', 35}, {'q', 12}, {'r', 15}, {'s', 1},
      {'t', 17},  {'u', 32}, {'v', 9},   {'w', 13}, {'x', 7},  {'y', 16}, {'z', 6},
  };
  for (const auto& r : rows) t[static_cast<unsigned char>(r.c) - first_char] = r.code;
  return t;
}();

// Puts the code point from bit 8 and the kind from bit 40 up, to keep the parts of a key apart.
// Two keys with the same hash only cost time, as the set still compares them.
struct KeyHash {
  std::size_t operator()(const Key& k) const {
    return (static_cast<std::size_t>(k.kind) << 40) ^ (static_cast<std::size_t>(k.ch) << 8) ^ k.number;
  }
};

// Round to the nearest whole number, halves away from zero, then convert saturating, NaN as 0.
std::int32_t round_to_i32(float v) {
  if (std::isnan(v)) return 0;
  float r = std::round(v);
  if (r <= static_cast<float>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  // The largest int32 has no exact float and becomes 2147483648 here, so >= is needed: a plain
  // cast of that value would overflow. The next float below, 2147483520, fits.
  if (r >= static_cast<float>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  std::int64_t s = static_cast<std::int64_t>(a) + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(s, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// NaN is passed on as it is, and round_to_i32 then makes it 0, so such a position lands on the
// left or top edge.
float clamp01(float v) {
  return std::isnan(v) ? v : std::clamp(v, 0.0f, 1.0f);
}

std::string debug_float(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  float a = std::fabs(v);
  bool scientific = a != 0 && (a < 1e-4f || a >= 1e16f);
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           scientific ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (scientific) {
    // 1e+20 and 1e-07 are written 1e20 and 1e-7.
    auto e = s.find('e');
    std::string mantissa = s.substr(0, e), exponent = s.substr(e + 1);
    bool negative = exponent[0] == '-';
    exponent.erase(0, exponent[0] == '-' || exponent[0] == '+' ? 1 : 0);
    // At least one digit has to stay: 07 becomes 7, 20 is left alone.
    exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
    return mantissa + "e" + (negative ? "-" : "") + exponent;
  }
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string debug_char(char32_t c) {
  if (c == U'\'') return "'\\''";
  if (c == U'"') return "'\"'";
  std::string utf8;
  core::utf8::append(utf8, c);
  std::string q = core::quoted(utf8);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

std::string debug_key(const Key& k) {
  // Indexed by the value of Key::Kind, so the names must stay in the order of that enum, and a new
  // kind needs its name at the same place.
  static constexpr std::array<const char*, 21> names = {
      "Char",      "Shift",    "Control", "Alt",    "Meta",   "Enter", "Escape",
      "Backspace", "Tab",      "Space",   "Delete", "Insert", "Home",  "End",
      "PageUp",    "PageDown", "Left",    "Right",  "Up",     "Down",  "F"};
  if (k.kind == Key::Kind::Char) return "Char(" + debug_char(k.ch) + ")";
  if (k.kind == Key::Kind::F) return "F(" + std::to_string(k.number) + ")";
  return names[static_cast<std::size_t>(k.kind)];
}

const char* debug_button(protocol::MouseButton b) {
  switch (b) {
    case protocol::MouseButton::Left:
      return "Left";
    case protocol::MouseButton::Middle:
      return "Middle";
    case protocol::MouseButton::Right:
      return "Right";
  }
  return "Left";
}

platform::PointerButton to_pointer_button(protocol::MouseButton b) {
  switch (b) {
    case protocol::MouseButton::Middle:
      return platform::PointerButton::middle;
    case protocol::MouseButton::Right:
      return platform::PointerButton::right;
    case protocol::MouseButton::Left:
      break;
  }
  return platform::PointerButton::left;
}

// The virtual key code of a named key; none for the keys that do nothing.
core::Status apply_with_handle(LibraryState& state, const InputEvent& event) {
  platform::InputInjector& injector = *state.handle;
  if (const auto* move = std::get_if<InputEvent::MouseMove>(&event)) {
    std::optional<DisplayRect> rect =
        state.services.display_rect ? state.services.display_rect() : std::nullopt;
    std::int32_t px = 0, py = 0;
    if (rect && rect->width != 0 && rect->height != 0) {
      // The span is the width less one, so that 1.0 meets the last pixel and not the one past it.
      // For x 100 and width 1920, 0.5 gives 959.5, rounded to 960, so 1060; 1.0 gives 2019.
      px = saturating_add(rect->x, round_to_i32(clamp01(move->x) * (static_cast<float>(rect->width) - 1.0f)));
      py =
          saturating_add(rect->y, round_to_i32(clamp01(move->y) * (static_cast<float>(rect->height) - 1.0f)));
    } else {
      // Without a usable rectangle the position is taken over the main display, counted from 0.
      // The lower bound of 0 keeps a display of size 0 from giving -1.
      auto size = injector.main_display_size();
      px = round_to_i32(clamp01(move->x) * std::max(static_cast<float>(size.width) - 1.0f, 0.0f));
      py = round_to_i32(clamp01(move->y) * std::max(static_cast<float>(size.height) - 1.0f, 0.0f));
    }
    return injector.move_pointer(px, py);
  }
  if (const auto* button = std::get_if<InputEvent::MouseButton>(&event))
    return injector.button(to_pointer_button(button->button), button->down);
  if (const auto* scroll = std::get_if<InputEvent::Scroll>(&event)) {
    // Each event is rounded alone and the rest is not carried over: 0.4 scrolls nothing, 0.5
    // scrolls 1.
    std::int32_t v = round_to_i32(scroll->dy), h = round_to_i32(scroll->dx);
    if (v != 0) {
      if (auto st = injector.scroll(v, platform::ScrollAxis::vertical); !st) return st;
    }
    if (h != 0) return injector.scroll(h, platform::ScrollAxis::horizontal);
    return {};
  }
  if (const auto* key = std::get_if<InputEvent::Key>(&event))
    return to_injector_key(injector, key->key, key->down);
  const auto& text = std::get<InputEvent::Text>(event);
  return injector.type_text(text.text);
}

}  // namespace

std::optional<std::uint16_t> named_key_code(const protocol::Key& key) {
  switch (key.kind) {
    case protocol::Key::Kind::Shift:
      return vk::shift;
    case protocol::Key::Kind::Control:
      return vk::control;
    case protocol::Key::Kind::Alt:
      return vk::option;
    case protocol::Key::Kind::Meta:
      return vk::command;
    case protocol::Key::Kind::Enter:
      return vk::return_key;
    case protocol::Key::Kind::Escape:
      return vk::escape;
    case protocol::Key::Kind::Backspace:
      return vk::backspace;
    case protocol::Key::Kind::Tab:
      return vk::tab;
    case protocol::Key::Kind::Space:
      return vk::space;
    case protocol::Key::Kind::Delete:
      return vk::forward_delete;
    case protocol::Key::Kind::Home:
      return vk::home;
    case protocol::Key::Kind::End:
      return vk::end;
    case protocol::Key::Kind::PageUp:
      return vk::page_up;
    case protocol::Key::Kind::PageDown:
      return vk::page_down;
    case protocol::Key::Kind::Left:
      return vk::left;
    case protocol::Key::Kind::Right:
      return vk::right;
    case protocol::Key::Kind::Up:
      return vk::up;
    case protocol::Key::Kind::Down:
      return vk::down;
    case protocol::Key::Kind::F:
    case protocol::Key::Kind::Insert:
    case protocol::Key::Kind::Char:
      return std::nullopt;
  }
  return std::nullopt;
}


std::optional<std::uint16_t> key_code_for_char(char32_t c) {
  if (c >= U'A' && c <= U'Z') c += 32;
  // The lower bound matters because the subtraction below is unsigned and would wrap. 'A' has
  // become 'a' (97) by now and finds slot 58, which holds 0; '_' (95) is in range but its slot is
  // empty, so it gives none.
  if (c < first_char || c >= first_char + char_key_table.size()) return std::nullopt;
  std::uint16_t code = char_key_table[c - first_char];
  if (code == none) return std::nullopt;
  return code;
}

// Shift is not added here: 'A' presses the same key as 'a', and a capital depends on Shift being
// held by an event of its own. A character with no key in the table goes to the injector as
// itself.
core::Status to_injector_key(platform::InputInjector& injector, const Key& key, bool press) {
  if (key.kind == Key::Kind::Char) {
    if (auto code = key_code_for_char(key.ch)) return injector.key(*code, press);
    return injector.character_key(key.ch, press);
  }
  if (key.kind == Key::Kind::F) {
    // F1 is at index 0; the range test also keeps number 0 from reaching below the table. Other
    // numbers count as done, without an error.
    if (key.number >= 1 && key.number <= 12) return injector.key(vk::function_keys[key.number - 1], press);
    return {};
  }
  if (auto code = named_key_code(key)) return injector.key(*code, press);
  return {};
}

LibraryState::LibraryState(InputServices s)
    : services(std::move(s)), next_attempt(std::chrono::steady_clock::now()) {}

// An event that arrives with no injector and before next_attempt is dropped, not kept for later.
// After a failed round at second 10, events before second 12 are lost and the first one from then
// on tries again.
void apply_input_with_library(LibraryState& state, const InputEvent& event) {
  if (!state.handle) {
    auto now = std::chrono::steady_clock::now();
    if (now < state.next_attempt) return;
    platform::InjectorSettings settings;
    // Read before warned is set below, so only rounds up to the first reported failure ask for the
    // prompt.
    settings.permission_prompt = !state.warned;
    auto first = state.services.create_injector(settings);
    if (!first) {
      // A failure is tried again at once with the same settings; only when both fail does the wait
      // begin, and the first error is the one reported.
      auto second = state.services.create_injector(settings);
      if (!second) {
        if (!state.warned)
          log()->warn("cannot control this computer's mouse and keyboard: {}", first.error().to_string());
        state.warned = true;
        state.next_attempt = now + LibraryState::retry_interval;
        return;
      }
      state.handle = std::move(*second);
    } else {
      state.handle = std::move(*first);
    }
    log()->info("applying the viewer's mouse and keyboard input");
  }
  if (auto st = apply_with_handle(state, event); !st)
    log()->warn("input event failed: {}", st.error().to_string());
}

void run_input_thread(bool log_input, InputReceiver events, InputServices services) {
  if (log_input) {
    while (auto event = events.receive_blocking()) log()->info("input (not applied): {}", debug_form(*event));
    return;
  }

  // Sets, so a key that repeats while held is released once at the end.
  std::unordered_set<Key, KeyHash> held_keys;
  std::unordered_set<protocol::MouseButton> held_buttons;
  auto track = [&](const InputEvent& event) {
    if (const auto* b = std::get_if<InputEvent::MouseButton>(&event)) {
      if (b->down)
        held_buttons.insert(b->button);
      else
        held_buttons.erase(b->button);
    } else if (const auto* k = std::get_if<InputEvent::Key>(&event)) {
      if (k->down)
        held_keys.insert(k->key);
      else
        held_keys.erase(k->key);
    }
  };
  auto run = [&](auto&& apply) {
    while (auto event = events.receive_blocking()) {
      // Noted before it is applied, so a press whose applying fails or is dropped is still
      // released at the end.
      track(*event);
      apply(*event);
    }
    // Every key before any button, so that a drag with a modifier ends with the modifier up.
    for (const Key& key : held_keys) apply(InputEvent(InputEvent::Key{key, false}));
    // The releases go to apply and not to track, which would erase from the set being walked.
    for (protocol::MouseButton b : held_buttons) apply(InputEvent(InputEvent::MouseButton{b, false}));
  };

  if (core::LOGIN_WINDOW_AGENT.load()) {
    InjectState state(services.login_poster, services.display_rect);
    run([&](const InputEvent& e) { apply_input_event(state, e); });
  } else {
    LibraryState state(std::move(services));
    run([&](const InputEvent& e) { apply_input_with_library(state, e); });
  }
}

core::Result<InputSender> spawn_input_thread(bool log_input, InputServices services) {
  auto [sender, receiver] = core::make_queue<InputEvent>();
  try {
    // The shared_ptr can be copied even if the receiver cannot, which keeps this part of the
    // closure copyable. The body moves both the receiver and the services out, so it may run only
    // once.
    core::spawn_named("tovanel-input", [log_input, r = std::make_shared<InputReceiver>(std::move(receiver)),
                                        s = std::move(services)]() mutable {
      run_input_thread(log_input, std::move(*r), std::move(s));
    });
  } catch (const std::system_error& e) {
    return core::Error(e.what()).context("spawn input thread");
  }
  return std::move(sender);
}

void send_input(InputSender& sender, InputEvent event) {
  (void)sender.send(std::move(event));
}

// The chain ends in a std::get, so Text has to be the one alternative left untested. A scroll of 0
// and -3 is written Scroll { dx: 0.0, dy: -3.0 }.
std::string debug_form(const InputEvent& event) {
  if (const auto* m = std::get_if<InputEvent::MouseMove>(&event))
    return "MouseMove { x: " + debug_float(m->x) + ", y: " + debug_float(m->y) + " }";
  if (const auto* b = std::get_if<InputEvent::MouseButton>(&event))
    return std::string("MouseButton { button: ") + debug_button(b->button) +
           ", down: " + std::string(core::debug_bool(b->down)) + " }";
  if (const auto* s = std::get_if<InputEvent::Scroll>(&event))
    return "Scroll { dx: " + debug_float(s->dx) + ", dy: " + debug_float(s->dy) + " }";
  if (const auto* k = std::get_if<InputEvent::Key>(&event))
    return "Key { key: " + debug_key(k->key) + ", down: " + std::string(core::debug_bool(k->down)) + " }";
  return "Text { text: " + core::quoted(std::get<InputEvent::Text>(event).text) + " }";
}

}  // namespace tovanel::media
