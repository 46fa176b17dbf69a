#include "shell/window_role.hpp"

#include "core/log.hpp"
#include "platform/front_window.hpp"
#include "shell/host_file_lock.hpp"
#include "shell/ui_test.hpp"
#include "ui/app.hpp"
#include "ui/message_dialog.hpp"
#include "ui/window.hpp"

#include <cstdio>
#include <optional>
#include <utility>

namespace tovanel::shell {

namespace {

constexpr std::string_view ALREADY_RUNNING = "Tovanel Remote Desktop is already running.";
constexpr std::string_view ALREADY_RUNNING_DETAIL =
    "Only one copy at a time shares this computer under its ID. Use the one that is running, or quit it "
    "before you start another.";

// A second start with the same identity file: the first one's window comes to the front where the
// window manager can be asked to; otherwise the person is told, in a dialog where one can show.
core::Status show_running_copy(const protocol::HostFileHeld& held) {
  if (held.pid > 0) {
    const auto front = platform::bring_to_front(held.pid);
    if (front) {
      std::fputs("Tovanel Remote Desktop is already running: its window was brought to the front.\n", stderr);
      return {};
    }
    core::logger("tovanel")->debug("the running copy's window stays where it is: {}",
                                   front.error().to_string());
  }
  (void)ui::show_message_dialog(ALREADY_RUNNING, ALREADY_RUNNING_DETAIL);
  return core::Error("Tovanel Remote Desktop is already running" + holder_text(held) +
                     ": only one copy at a time shares this computer under its ID.");
}

}  // namespace

core::Status run_window_role(RoleContext& context) {
  std::optional<ui::UiTestOptions> ui_test;
  if (context.cli.command)
    if (const auto* args = std::get_if<command::UiTest>(&*context.cli.command)) {
      auto options = ui_test_options(*args);
      if (!options) return std::move(options).error();
      ui_test = std::move(*options);
    }
  // Taken before the window opens, and held until it has closed.
  HostFileHold lock;
  if (ui::hosts_under_kept_id(ui_test.has_value())) {
    lock = hold_host_file();
    if (const auto* held = std::get_if<protocol::HostFileHeld>(&lock)) return show_running_copy(*held);
  }
  return ui::run_window(std::move(context.runtime),
                        ui::WindowStart{context.cli.server, context.cli.name, std::move(ui_test)});
}

}  // namespace tovanel::shell
