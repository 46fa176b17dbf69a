#include "setup/admin_command.hpp"

#include "core/escape.hpp"
#include "core/utf8.hpp"

#include <utility>

namespace tovanel::setup {

std::string quote_for_shell(std::string_view text) {
  return "'" + core::escape_bytes(text, {{'\'', "'\\''"}}) + "'";
}

std::string install_arguments(const std::filesystem::path& identity_file) {
  return "service install --identity " + quote_for_shell(core::lossy_utf8(identity_file.native()));
}

void run_with_admin_rights(platform::System& system, AdminJob job) {
  const auto result = [&]() -> ServiceCommandResult {
    auto executable = system.executable_path();
    if (!executable) return ServiceCommandResult::Failed{executable.error().message()};
    const std::string command = quote_for_shell(core::lossy_utf8(executable->native())) + " " + job.arguments;
    auto outcome = system.run_as_administrator(command, ADMIN_PROMPT);
    switch (outcome.kind) {
      case platform::AdminOutcome::Kind::succeeded:
        return ServiceCommandResult::Succeeded{job.install};
      case platform::AdminOutcome::Kind::cancelled:
        return ServiceCommandResult::Failed{std::string(CANCELLED_TEXT)};
      case platform::AdminOutcome::Kind::failed:
        break;
    }
    return ServiceCommandResult::Failed{std::move(outcome.text)};
  }();
  // A window that has stopped listening has moved on; the result is dropped.
  (void)job.results.send(result);
  if (job.repaint) job.repaint();
}

}  // namespace tovanel::setup
