#pragma once
// Applying the viewer's mouse and keyboard to this computer.
//
// The host session starts one input thread per authenticated viewer and hands it every input
// event in arrival order. The thread applies them through one of three paths, chosen when it
// starts: log-only (the host's log-input switch: events are logged, nothing is applied), the
// login-window path (LOGIN_WINDOW_AGENT: see macinject.hpp), or the input-simulation service of
// the platform. It remembers which keys and buttons are held and releases them when the session
// ends, so a viewer who leaves while holding Shift or a button leaves nothing stuck.
//
// Log target: tovanel::input.

#include "core/error.hpp"
#include "core/queue.hpp"
#include "media/capture.hpp"
#include "platform/input.hpp"
#include "protocol/input_event.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tovanel::media {

class LoginPoster;

using InputSender = core::Sender<protocol::InputEvent>;
using InputReceiver = core::Receiver<protocol::InputEvent>;
using DisplayRectSource = std::function<std::optional<DisplayRect>()>;
using InjectorFactory =
    std::function<core::Result<std::unique_ptr<platform::InputInjector>>(const platform::InjectorSettings&)>;

// What the input thread reaches outside itself. The defaults are this computer's own; tests
// give fakes.
struct InputServices {
  InjectorFactory create_injector = platform::create_input_injector;
  DisplayRectSource display_rect = [] { return shared_display_rect(); };
  // The login-window path's poster; the process's own when null.
  LoginPoster* login_poster = nullptr;
};

// The virtual key code of the US ANSI key that types `c` without Shift ('A' to 'Z' count as
// 'a' to 'z'), for the 47 characters of that keyboard; none for any other character.
std::optional<std::uint16_t> key_code_for_char(char32_t c);

// The virtual key code of a named key (modifiers, editing and arrow keys); none for function
// keys, Insert and characters, which each injection path treats in its own way.
std::optional<std::uint16_t> named_key_code(const protocol::Key& key);

// Starts the detached thread `tovanel-input` and gives the sending end of its queue. Fails
// with "spawn input thread" when the system refuses the thread.
core::Result<InputSender> spawn_input_thread(bool log_input, InputServices services = {});

// Queues one event; dropped silently when the thread has ended. Never blocks.
void send_input(InputSender& sender, protocol::InputEvent event);

// The thread body: applies events until every sender is gone, then releases what is held.
void run_input_thread(bool log_input, InputReceiver events, InputServices services = {});

// The input-simulation path's state, owned by the input thread.
struct LibraryState {
  explicit LibraryState(InputServices services = {});
  InputServices services;
  std::unique_ptr<platform::InputInjector> handle;
  // No new attempt to create the handle before this.
  std::chrono::steady_clock::time_point next_attempt;
  // The first failure has been reported (and the permission prompt shown).
  bool warned = false;

  static constexpr std::chrono::seconds retry_interval{2};
};

// Applies one event through the input-simulation service; failures are logged, not returned.
void apply_input_with_library(LibraryState& state, const protocol::InputEvent& event);

// Presses or releases the injector's key for `key`. Insert and function keys other than F1 to
// F12 do nothing.
core::Status to_injector_key(platform::InputInjector& injector, const protocol::Key& key, bool press);

// The event as the log-only mode writes it: MouseMove { x: 0.5, y: 0.25 }, Key { key: Char('a'),
// down: true }, Text { text: "hi" } and so on.
std::string debug_form(const protocol::InputEvent& event);

}  // namespace tovanel::media
