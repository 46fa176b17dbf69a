/*
 * Carries one administrator job from prompt to result on the calling thread: an argument builder
 * supplies the command line, the prompt call blocks until the command ends, and each outcome, a
 * missing executable path included, is folded into a single result for the window's queue.
 */
#include "setup/admin_command.hpp"

#include <utility>

namespace tovanel::setup {

std::vector<std::string> install_arguments(const std::filesystem::path& identity_file) {
  return {"service", "install", "--identity", identity_file.native()};
}

std::vector<std::string> uninstall_arguments() {
  return {"service", "uninstall"};
}

void run_with_admin_rights(platform::System& system, AdminJob job) {
  const auto result = [&]() -> ServiceCommandResult {
    auto executable = system.executable_path();
    if (!executable) return ServiceCommandResult::Failed{executable.error().message()};
    auto outcome = system.run_as_administrator(*executable, job.arguments, ADMIN_PROMPT);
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
  // The result is queued before this call, so a repaint that reads the queue can find it; an empty
  // callback would throw if called.
  if (job.repaint) job.repaint();
}

}  // namespace tovanel::setup
