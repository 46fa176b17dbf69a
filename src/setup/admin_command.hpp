#pragma once
// The window's administrator step: this program run as root behind the system's administrator
// prompt, with the arguments that install or remove the login-window helper, on a thread of its
// own; its one result goes back to the window on a queue.

#include "core/queue.hpp"
#include "platform/system.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovanel::setup {

inline constexpr std::string_view ADMIN_PROMPT =
    "Tovanel Remote Desktop wants to change its access at the login window.";
// The whole text of the result of an administrator prompt that the user cancelled.
inline constexpr std::string_view CANCELLED_TEXT = "Cancelled.";

namespace service_result {
// The root command ended with status 0; `install` repeats the job's flag.
struct Succeeded {
  bool install = false;
  bool operator==(const Succeeded&) const = default;
};
// "Cancelled.", the root command's error output, or why it could not be started.
struct Failed {
  std::string text;
  bool operator==(const Failed&) const = default;
};
}  // namespace service_result

// What an administrator command tells the window.
struct ServiceCommandResult : std::variant<service_result::Succeeded, service_result::Failed> {
  using variant::variant;
  using Succeeded = service_result::Succeeded;
  using Failed = service_result::Failed;
  friend bool operator==(const ServiceCommandResult& a, const ServiceCommandResult& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};

// "service install --identity" and the identity file's path, each one argument.
std::vector<std::string> install_arguments(const std::filesystem::path& identity_file);
// "service uninstall".
std::vector<std::string> uninstall_arguments();

struct AdminJob {
  core::Sender<ServiceCommandResult> results;
  // `install_arguments(...)` or `uninstall_arguments()`.
  std::vector<std::string> arguments;
  bool install = false;
  std::function<void()> repaint;
};

// Runs this program with the job's arguments as root behind the administrator prompt and
// blocks until the prompt and the command have ended; then sends exactly one result (dropped when
// the window no longer listens) and calls the repaint callback. The body of a thread of its own.
void run_with_admin_rights(platform::System& system, AdminJob job);

}  // namespace tovanel::setup
