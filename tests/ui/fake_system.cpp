/*
 * Stands in for the operating system with files under one root folder and a queue of prompt
 * answers. A thread in run_as_administrator records its command, then sleeps until answer queues
 * an outcome or the destructor sets closing_. One mutex guards the queue, the commands and the
 * count of threads inside, and one condition variable wakes both the prompts and the destructor.
 */
#include "fake_system.hpp"

#include "core/escape.hpp"

#include <fstream>

namespace tovanel::uitest {

namespace fs = std::filesystem;

FakeSystem::FakeSystem(fs::path root) : root_(std::move(root)) {
  // A file stream creates no missing folders, so install_helper needs this one to exist.
  fs::create_directories(root_ / "LaunchAgents");
}

FakeSystem::~FakeSystem() {
  std::unique_lock lock(mutex_);
  closing_ = true;
  changed_.notify_all();
  // Waiting releases the mutex so the prompts can leave; returning sooner would destroy the mutex
  // and condition variable under them.
  changed_.wait(lock, [&] { return inside_ == 0; });
}

void FakeSystem::install_helper() const {
  std::ofstream(helper_plist()) << "plist\n";
}

void FakeSystem::remove_helper() const {
  fs::remove(helper_plist());
}

void FakeSystem::block_sign_in() const {
  fs::remove_all(root_ / "config");
  std::ofstream(root_ / "config") << "not a folder\n";
}

void FakeSystem::answer(platform::AdminOutcome outcome) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(outcome));
  changed_.notify_all();
}

std::vector<std::string> FakeSystem::admin_commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

core::Result<fs::path> FakeSystem::login_window_agents_folder() const {
  if (!login_window) return core::Error("This test system has no login window.");
  return root_ / "LaunchAgents";
}

core::Status FakeSystem::has(platform::Facility facility) const {
  if (facility == platform::Facility::auto_login && !auto_login)
    return core::Error("This test system has no automatic login.");
  return {};
}

core::Result<fs::path> FakeSystem::tool(platform::Tool tool) const {
  return core::Error("This test system has no " + std::string(platform::tool_name(tool)) + " tool.");
}

core::Result<platform::SignInEntry> FakeSystem::sign_in_entry() const {
  return platform::SignInEntry{root_ / "config/autostart/tovanel.desktop",
                               platform::SignInForm::xdg_autostart};
}

platform::AdminOutcome FakeSystem::run_as_administrator(const fs::path& program,
                                                        const std::vector<std::string>& args,
                                                        std::string_view) {
  std::unique_lock lock(mutex_);
  // Recorded before the wait, so admin_commands shows it while the prompt is still open.
  commands_.push_back(core::shell_command(program.native(), args));
  ++inside_;
  changed_.wait(lock, [&] { return closing_ || !answers_.empty(); });
  platform::AdminOutcome outcome{platform::AdminOutcome::Kind::cancelled, {}};
  // A queued answer wins even while closing; with an empty queue the outcome stays cancelled.
  // Given one answer and two waiting prompts, one takes it and the other sleeps on.
  if (!answers_.empty()) {
    outcome = std::move(answers_.front());
    answers_.pop_front();
  }
  --inside_;
  changed_.notify_all();
  return outcome;
}

void FakeSystem::open_pane(platform::Pane pane) {
  switch (pane) {
    case platform::Pane::screen_recording:
      opened.emplace_back("screen recording pane");
      return;
    case platform::Pane::accessibility:
      opened.emplace_back("accessibility pane");
      return;
    case platform::Pane::filevault:
      opened.emplace_back("filevault pane");
      return;
    case platform::Pane::users_groups:
      opened.emplace_back("users and groups pane");
      return;
  }
}

}  // namespace tovanel::uitest
