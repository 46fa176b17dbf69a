/*
 * Turns pointer, wheel, key and text requests into XTEST events on an XConnection. The posting
 * methods first run handle_events, so that keymap_ follows the server's map, then queue fake
 * events and normally end in finish(), which syncs and turns the outcome into a Status. A keysym
 * goes through find_key first; for characters that no ordinary key carries, borrow_spare lends a
 * keycode and restore_idle_spares takes it back later. XTestInput takes no lock over this state,
 * so the system poster at the end guards its own instance with a mutex.
 */
#include "platform/x11/xtest_input.hpp"

#include "platform/x11/keysyms.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <thread>

namespace tovanel::platform::x11 {

namespace {

// Decodes UTF-8, skipping bytes that do not form a character.
std::vector<char32_t> decode_utf8(std::string_view s) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte tells how many continuation bytes follow; 4 marks a byte that cannot start a
    // character, such as a stray 0x80.
    std::size_t extra = b < 0x80             ? 0
                        : (b & 0xE0) == 0xC0 ? 1
                        : (b & 0xF0) == 0xE0 ? 2
                        : (b & 0xF8) == 0xF0 ? 3
                                             : 4;
    // i + extra is the index of the sequence's last byte, so this also drops a sequence cut off by
    // the end of the text and keeps the reads below in range.
    if (extra == 4 || i + extra >= s.size()) {
      ++i;
      continue;
    }
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for 1, 2 or 3 more
    // bytes. For C3 A9 that gives 3, then 3 << 6 | 0x29 = 0xE9.
    char32_t c = extra == 0 ? b : (b & (0x3F >> extra));
    bool ok = true;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto n = static_cast<unsigned char>(s[i + k]);
      if ((n & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (n & 0x3F);
    }
    if (!ok) {
      // Only the lead byte is skipped, so the bytes after it get their own chance: C3 41 still
      // yields 'A'.
      ++i;
      continue;
    }
    out.push_back(c);
    i += 1 + extra;
  }
  return out;
}

// Used in error texts only; a keysym Xlib has no name for is shown as its hex value.
std::string keysym_name(KeySym sym) {
  const char* name = XKeysymToString(sym);
  if (name != nullptr) return name;
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%lx", sym);
  return buf;
}

}  // namespace

core::Result<std::unique_ptr<XTestInput>> XTestInput::open() {
  auto conn = XConnection::open();
  if (!conn) return std::move(conn).error();
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension((*conn)->get(), &event_base, &error_base, &major, &minor))
    return core::Error("the X server does not offer the XTEST extension");
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<XTestInput> input(new XTestInput(std::move(*conn)));
  return input;
}

// dpy_ is read from conn_, not from the moved-from parameter, which works because conn_ is
// declared first and so initialized first.
XTestInput::XTestInput(std::unique_ptr<XConnection> conn) : conn_(std::move(conn)), dpy_(conn_->get()) {
  // An XKB-aware client hears of keymap changes only through XKB events, once it asks for them.
  int opcode = 0, error_base = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (XkbQueryExtension(dpy_, &opcode, &xkb_event_base_, &error_base, &major, &minor)) {
    // The mask is passed twice: once for which event bits to change and once for their new values,
    // which turns both on.
    unsigned int mask = XkbMapNotifyMask | XkbNewKeyboardNotifyMask;
    XkbSelectEvents(dpy_, XkbUseCoreKbd, mask, mask);
  } else {
    // No X event has type -1, so the comparison in handle_events then never matches.
    xkb_event_base_ = -1;
  }
  load_keymap();
  // Codes with no keysym at all are free to borrow.
  for (int code = min_code_; code <= max_code_ && !keymap_.empty(); ++code) {
    bool empty = true;
    for (int col = 0; col < syms_per_code_; ++col)
      if (keymap_[(code - min_code_) * syms_per_code_ + col] != NoSymbol) empty = false;
    // The spares are collected only here. A later load_keymap refreshes keymap_ but leaves this
    // list alone, so pointers and indexes into it stay valid.
    if (empty) spares_.push_back(Spare{static_cast<KeyCode>(code)});
  }
}

// Releases held characters, then waits, then empties the borrowed keycodes; the mapping belongs to
// the server and would otherwise outlive this client. On a lost connection there is nothing to
// undo.
XTestInput::~XTestInput() {
  XConnection::catch_errors_here();
  if (!conn_->lost()) {
    for (const auto& [c, code] : held_characters_) XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
    held_characters_.clear();
    // restore_idle_spares passes over spares that count as held, so the counts must be cleared
    // first.
    for (auto& s : spares_) s.held = 0;
    // Give clients time to look up the last borrowed characters before taking them back.
    auto last = Clock::time_point{};
    for (const auto& s : spares_)
      if (s.sym != NoSymbol) last = std::max(last, s.last_use);
    // last stays at its default when nothing is borrowed, and then there is no wait.
    if (last != Clock::time_point{}) std::this_thread::sleep_until(last + spare_hold_time);
    restore_idle_spares(true);
    conn_->sync();
  }
}

// keymap_ is a flat table with syms_per_code_ entries per keycode, starting at min_code_. With
// min_code_ 8 and 7 keysyms per code, keycode 38 starts at (38 - 8) * 7 = 210.
void XTestInput::load_keymap() {
  XDisplayKeycodes(dpy_, &min_code_, &max_code_);
  int per = 0;
  KeySym* syms = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(min_code_), max_code_ - min_code_ + 1, &per);
  if (syms == nullptr) {
    // Only a broken connection gives no map; nothing can be typed through it anyway.
    keymap_.clear();
    syms_per_code_ = 0;
    return;
  }
  syms_per_code_ = per;
  keymap_.assign(syms, syms + static_cast<std::size_t>(per) * (max_code_ - min_code_ + 1));
  XFree(syms);
}

// The keymap can change under us (our own borrowing, or a new layout); every change sends a
// MappingNotify, which also keeps the queue of unread events from growing.
void XTestInput::handle_events() {
  XConnection::catch_errors_here();
  bool reload = false;
  while (!conn_->lost() && XPending(dpy_) > 0) {
    XEvent ev;
    XNextEvent(dpy_, &ev);
    // XKB events share a single type number, and only the two map-related kinds were selected, so
    // each one means a reload.
    if (ev.type == xkb_event_base_) {
      reload = true;
    } else if (ev.type == MappingNotify && ev.xmapping.request != MappingPointer) {
      // This refreshes Xlib's own cached mapping; keymap_ is a separate copy and needs
      // load_keymap, which runs once after the queue is drained however many changes were in it.
      XRefreshKeyboardMapping(&ev.xmapping);
      if (ev.xmapping.request == MappingKeyboard) reload = true;
    }
  }
  if (reload) load_keymap();
}

// Looks for an ordinary key carrying sym. An unshifted match wins at once, while the first shifted
// one is only remembered, so a later key that needs no Shift is preferred.
std::optional<XTestInput::KeyPlace> XTestInput::find_key(KeySym sym) const {
  if (keymap_.empty()) return std::nullopt;
  std::optional<KeyPlace> shifted;
  for (int code = min_code_; code <= max_code_; ++code) {
    // Spares are left out even when keymap_ shows their borrowed keysym: they must go through
    // borrow_spare and its bookkeeping, and may be emptied again soon.
    if (std::any_of(spares_.begin(), spares_.end(), [&](const Spare& s) { return s.code == code; })) continue;
    const KeySym* row = &keymap_[(code - min_code_) * syms_per_code_];
    KeySym plain = syms_per_code_ > 0 ? row[0] : NoSymbol;
    KeySym upper = syms_per_code_ > 1 ? row[1] : NoSymbol;
    if (upper == NoSymbol && plain != NoSymbol) {
      // A lone alphabetic keysym stands for its lower and upper case.
      KeySym lower_case = NoSymbol, upper_case = NoSymbol;
      XConvertCase(plain, &lower_case, &upper_case);
      plain = lower_case;
      upper = upper_case;
    }
    if (plain == sym) return KeyPlace{static_cast<KeyCode>(code), false};
    if (upper == sym && !shifted) shifted = KeyPlace{static_cast<KeyCode>(code), true};
  }
  return shifted;
}

// Null means that code is an ordinary key, which callers use to tell whether there is a hold count
// or last use to update.
XTestInput::Spare* XTestInput::find_spare(KeyCode code) {
  for (auto& s : spares_)
    if (s.code == code) return &s;
  return nullptr;
}

// Empties borrowed keycodes that are not held and have been idle for spare_hold_time; all drops
// the idle condition but not the held one.
void XTestInput::restore_idle_spares(bool all) {
  auto now = Clock::now();
  for (auto& s : spares_) {
    if (s.sym == NoSymbol || s.held > 0) continue;
    if (!all && now - s.last_use < spare_hold_time) continue;
    KeySym none[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(dpy_, s.code, 2, none, 1);
    s.sym = NoSymbol;
  }
}

// Gives a keycode that types sym, reusing a spare that already carries it without any wait or
// remapping. Pressing the key and updating held or last_use afterwards is left to the caller.
core::Result<KeyCode> XTestInput::borrow_spare(KeySym sym) {
  for (auto& s : spares_)
    if (s.sym == sym) return s.code;
  if (spares_.empty())
    return core::Error("the keymap has no spare key to type " + keysym_name(sym) + " with");
  // Take the spares in turn, skipping held ones; wait if the one due was used a moment ago.
  Spare* pick = nullptr;
  for (std::size_t n = 0; n < spares_.size() && pick == nullptr; ++n) {
    Spare& s = spares_[(next_spare_ + n) % spares_.size()];
    if (s.held == 0) {
      pick = &s;
      // The next search starts after the spare just taken. With 3 spares, next_spare_ 2 and spare
      // 2 held, n = 1 picks spare 0 and next_spare_ becomes 1.
      next_spare_ = (next_spare_ + n + 1) % spares_.size();
    }
  }
  if (pick == nullptr) return core::Error("every spare key is held down");
  // A spare last used 100 ms ago is waited for another 200 ms; a time already past returns at
  // once.
  if (pick->sym != NoSymbol) std::this_thread::sleep_until(pick->last_use + spare_hold_time);
  // The same keysym on both levels, so a held Shift does not matter.
  KeySym syms[2] = {sym, sym};
  XChangeKeyboardMapping(dpy_, pick->code, 2, syms, 1);
  // The round trip makes sure the server has applied the new mapping before the time is noted and
  // the key is pressed.
  XSync(dpy_, False);
  pick->sym = sym;
  pick->last_use = Clock::now();
  return pick->code;
}

// Only queues the request in Xlib's output buffer; an error shows up at a later sync, which is why
// finish() follows.
void XTestInput::fake_key(KeyCode code, bool down) {
  XTestFakeKeyEvent(dpy_, code, down ? True : False, CurrentTime);
}

core::Status XTestInput::finish() {
  if (conn_->lost()) return core::Error("the connection to the X display is lost");
  int error = conn_->sync();
  // The connection can also break during the sync itself, so it is checked again before the error
  // code is believed.
  if (conn_->lost()) return core::Error("the connection to the X display is lost");
  if (error != 0)
    return core::Error("the X server refused the input (X error " + std::to_string(error) + ")");
  return {};
}

core::Status XTestInput::move_pointer(std::int32_t x, std::int32_t y) {
  handle_events();
  // Screen -1 means the screen the pointer is currently on.
  XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime);
  return finish();
}

core::Status XTestInput::button(PointerButton b, bool down) {
  handle_events();
  unsigned int number = b == PointerButton::left ? 1 : b == PointerButton::middle ? 2 : 3;
  XTestFakeButtonEvent(dpy_, number, down ? True : False, CurrentTime);
  return finish();
}

core::Status XTestInput::scroll(std::int32_t delta, ScrollAxis axis) {
  handle_events();
  // Buttons 4 and 5 turn the wheel up and down, 6 and 7 left and right.
  unsigned int number = axis == ScrollAxis::vertical ? (delta > 0 ? 4 : 5) : (delta > 0 ? 6 : 7);
  // Widened to 64 bits before std::abs, since the smallest 32-bit value has no positive
  // counterpart. A vertical delta of -3 gives three clicks of button 5; a delta of 0 gives none.
  std::int64_t clicks = std::min<std::int64_t>(std::abs(static_cast<std::int64_t>(delta)), max_wheel_clicks);
  for (std::int64_t i = 0; i < clicks; ++i) {
    XTestFakeButtonEvent(dpy_, number, True, CurrentTime);
    XTestFakeButtonEvent(dpy_, number, False, CurrentTime);
  }
  return finish();
}

core::Status XTestInput::key(std::uint16_t virtual_key, bool down) {
  handle_events();
  restore_idle_spares(false);
  KeySym sym = keysym_for_virtual_key(virtual_key);
  if (sym == NoSymbol) return core::Error("no key has the virtual key code " + std::to_string(virtual_key));
  auto place = find_key(sym);
  if (!place) return core::Error("the keyboard has no key for " + keysym_name(sym));
  fake_key(place->code, down);
  // type_symbol reads this to decide whether it must press or lift Shift around a symbol.
  if (virtual_key == vk::shift) shift_held_ = down;
  return finish();
}

// Presses or releases the key for one character and remembers the keycode of each press in
// held_characters_.
core::Status XTestInput::character_key(char32_t c, bool down) {
  handle_events();
  if (!down) {
    // The release goes to the keycode that was pressed, not to a fresh lookup, because the keymap
    // may have changed in between and the old key would stay down.
    auto it = held_characters_.find(c);
    if (it != held_characters_.end()) {
      fake_key(it->second, false);
      if (Spare* s = find_spare(it->second)) {
        --s->held;
        // The hold time counts from the release, since clients still have to look that event up.
        s->last_use = Clock::now();
      }
      held_characters_.erase(it);
      return finish();
    }
  }
  restore_idle_spares(false);
  KeySym sym = keysym_for_char(c);
  if (sym == NoSymbol) return core::Error("no key types the character U+" + std::to_string(c));
  KeyCode code = 0;
  if (auto place = find_key(sym)) {
    code = place->code;
  } else {
    auto spare = borrow_spare(sym);
    if (!spare) return std::move(spare).error();
    code = *spare;
  }
  fake_key(code, down);
  // emplace fails for a character that is already held, so repeated presses count once: press,
  // press, release brings held back to 0.
  if (down && held_characters_.emplace(c, code).second) {
    if (Spare* s = find_spare(code)) ++s->held;
  }
  return finish();
}

core::Status XTestInput::type_symbol(KeySym sym) {
  if (auto place = find_key(sym)) {
    auto shift = find_key(XK_Shift_L);
    // Shift is touched only when its state differs from what the symbol needs. For 'A' with Shift
    // up it is pressed and lifted again; for 'a' with Shift held it is lifted and pressed again.
    bool toggle = place->shifted != shift_held_ && shift;
    if (toggle) fake_key(shift->code, place->shifted);
    fake_key(place->code, true);
    fake_key(place->code, false);
    if (toggle) fake_key(shift->code, shift_held_);
    return {};
  }
  // No Shift handling is needed here, as a spare carries the symbol on both levels.
  auto spare = borrow_spare(sym);
  if (!spare) return std::move(spare).error();
  fake_key(*spare, true);
  fake_key(*spare, false);
  if (Spare* s = find_spare(*spare)) s->last_use = Clock::now();
  return {};
}

core::Status XTestInput::type_text(std::string_view utf8) {
  handle_events();
  restore_idle_spares(false);
  auto chars = decode_utf8(utf8);
  for (std::size_t i = 0; i < chars.size(); ++i) {
    // A Windows line break is one Return.
    if (chars[i] == U'\n' && i > 0 && chars[i - 1] == U'\r') continue;
    KeySym sym = keysym_for_char(chars[i]);
    // Characters without a keysym are left out and the rest of the text is still typed.
    if (sym == NoSymbol) continue;
    if (auto st = type_symbol(sym); !st) return st;
    // Each borrowing changes the mapping and so brings events back; reading them per character
    // keeps the queue short in a long text.
    handle_events();
  }
  return finish();
}

DisplaySize XTestInput::main_display_size() {
  // These sizes come from the Screen record Xlib holds on the client side, so no request is sent.
  Screen* screen = DefaultScreenOfDisplay(dpy_);
  return {static_cast<std::uint32_t>(WidthOfScreen(screen)),
          static_cast<std::uint32_t>(HeightOfScreen(screen))};
}

}  // namespace tovanel::platform::x11

namespace tovanel::platform {

core::Result<std::unique_ptr<InputInjector>> create_input_injector(const InjectorSettings&) {
  // X11 asks no permission of its clients: there is no prompt to show.
  auto input = x11::XTestInput::open();
  if (!input) return std::move(input).error().context("cannot post input through XTEST");
  return std::unique_ptr<InputInjector>(std::move(*input));
}

namespace {

// At the login window the system posts each event twice, at the HID level and as a window-system
// event. An X server has one input stream, so here the HID post is accepted without effect and
// the window-system post goes through XTEST; posting both would double every event.
class XTestSystemPoster final : public SystemEventPoster {
  using XTestInput = x11::XTestInput;

 public:
  // Opens the connection on the first call and keeps it. After a failure input_ stays null, posts
  // are dropped, and the next call tries again.
  bool create_event_source() override {
    std::lock_guard lock(mutex_);
    if (!input_) {
      auto input = XTestInput::open();
      if (input) input_ = std::move(*input);
    }
    return input_ != nullptr;
  }
  std::uint64_t open_hid_connection() override { return 1; }
  std::uint32_t post_hid_event(std::uint64_t, std::uint32_t, const HidEventData&, std::uint32_t,
                               std::uint32_t, std::int16_t, std::int16_t) override {
    return hid_event::result_ok;
  }
  // Drags are plain motion here, because the server itself keeps track of which buttons are down.
  void post_mouse_event(std::uint32_t type, std::uint32_t button, double x, double y) override {
    std::lock_guard lock(mutex_);
    if (!input_) return;
    switch (type) {
      case cg_event::mouse_moved:
      case cg_event::left_mouse_dragged:
      case cg_event::right_mouse_dragged:
        (void)input_->move_pointer(to_int(x), to_int(y));
        break;
      case cg_event::left_mouse_down:
      case cg_event::left_mouse_up:
        (void)input_->button(PointerButton::left, type == cg_event::left_mouse_down);
        break;
      case cg_event::right_mouse_down:
      case cg_event::right_mouse_up:
        (void)input_->button(PointerButton::right, type == cg_event::right_mouse_down);
        break;
      case cg_event::other_mouse_down:
      case cg_event::other_mouse_up:
        // Only button number 2 is passed on, as the middle button; other extra buttons are
        // ignored.
        if (button == 2) (void)input_->button(PointerButton::middle, type == cg_event::other_mouse_down);
        break;
      default:
        break;
    }
  }
  void post_keyboard_event(std::uint16_t virtual_key, bool down) override {
    std::lock_guard lock(mutex_);
    if (input_) (void)input_->key(virtual_key, down);
  }

 private:
  static std::int32_t to_int(double v) {
    // std::clamp does not bound NaN, and casting it or an out-of-range double to an integer is
    // undefined. 12.6 becomes 13 and 1e12 becomes 2147483647.
    if (std::isnan(v)) return 0;
    v = std::clamp(std::round(v), double(std::numeric_limits<std::int32_t>::min()),
                   double(std::numeric_limits<std::int32_t>::max()));
    return static_cast<std::int32_t>(v);
  }
  std::mutex mutex_;
  std::unique_ptr<XTestInput> input_;
};

}  // namespace

SystemEventPoster& system_event_poster() {
  // Built on the first call, which C++ makes thread-safe, and destroyed at normal process exit,
  // when the XTestInput destructor may still wait to take spares back.
  static XTestSystemPoster poster;
  return poster;
}

}  // namespace tovanel::platform
