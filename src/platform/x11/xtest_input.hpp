#pragma once
// Input posted through the XTEST extension: the X server takes the events as if they came
// from its own pointer and keyboard.
//
// Characters that no key of the current keymap types are typed through spare keycodes (codes
// the keymap leaves empty): the code is given the character's keysym, pressed and released.
// A client looks a key event's keysym up only when it handles the event, which can be after
// the mapping has changed again, so a spare is put back only once it has been idle for a
// while; the spares are used in turn so that a long text rarely waits for one.

#include "platform/input.hpp"
#include "platform/x11/x_connection.hpp"

#include "platform/x11/xlib.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <vector>

namespace tovanel::platform::x11 {

class XTestInput final : public InputInjector {
 public:
  static core::Result<std::unique_ptr<XTestInput>> open();
  ~XTestInput() override;

  core::Status move_pointer(std::int32_t x, std::int32_t y) override;
  core::Status button(PointerButton button, bool down) override;
  core::Status scroll(std::int32_t delta, ScrollAxis axis) override;
  core::Status key(std::uint16_t virtual_key, bool down) override;
  core::Status character_key(char32_t c, bool down) override;
  core::Status type_text(std::string_view utf8) override;
  DisplaySize main_display_size() override;

  // How long a spare keycode keeps its character after its last use.
  static constexpr std::chrono::milliseconds spare_hold_time{300};
  // Wheel clicks posted for one event at most: X11 has no wheel delta, each line is one click.
  static constexpr std::int32_t max_wheel_clicks = 1000;

 private:
  using Clock = std::chrono::steady_clock;
  struct KeyPlace {
    KeyCode code;
    bool shifted;  // the keysym sits on the Shift level of the key
  };
  struct Spare {
    KeyCode code;
    KeySym sym = NoSymbol;
    Clock::time_point last_use{};
    int held = 0;
  };

  explicit XTestInput(std::unique_ptr<XConnection> conn);
  void load_keymap();
  void handle_events();
  std::optional<KeyPlace> find_key(KeySym sym) const;
  Spare* find_spare(KeyCode code);
  core::Result<KeyCode> borrow_spare(KeySym sym);
  void restore_idle_spares(bool all);
  void fake_key(KeyCode code, bool down);
  core::Status type_symbol(KeySym sym);
  core::Status finish();

  std::unique_ptr<XConnection> conn_;
  Display* dpy_;
  int xkb_event_base_ = -1;
  int min_code_ = 0;
  int max_code_ = 0;
  int syms_per_code_ = 0;
  std::vector<KeySym> keymap_;
  std::vector<Spare> spares_;
  std::size_t next_spare_ = 0;
  bool shift_held_ = false;
  std::map<char32_t, KeyCode> held_characters_;
};

}  // namespace tovanel::platform::x11
