#pragma once
// A system for the unattended-access set-up whose places lie in a test's folder and whose
// administrator prompt waits until the test answers it. The login window, automatic login and
// the permissions are switches; the start-at-sign-in entry is a real file.

#include "platform/system.hpp"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace tovanel::uitest {

class FakeSystem final : public platform::System {
 public:
  explicit FakeSystem(std::filesystem::path root);
  // Cancels the prompts still waiting and waits until no thread is inside one.
  ~FakeSystem() override;

  // The helper's property list, where the set-up looks for it: written by `install_helper`,
  // removed by `remove_helper`, as the root command would.
  std::filesystem::path helper_plist() const {
    return root_ / "LaunchAgents/com.tovanel.remote-desktop.loginwindow.plist";
  }
  void install_helper() const;
  void remove_helper() const;
  // Puts a file where the sign-in entry's folder belongs, so writing the entry fails.
  void block_sign_in() const;

  // Ends the oldest prompt (or the next one to come) with `outcome`.
  void answer(platform::AdminOutcome outcome);
  // The programs asked for behind the prompt so far, each with its arguments as a shell would
  // take them.
  std::vector<std::string> admin_commands() const;

  bool login_window = true;
  bool auto_login = true;
  bool screen = true;
  bool input = true;
  // Panes opened and paths revealed, in order, on the window's thread.
  std::vector<std::string> opened;

  core::Result<std::filesystem::path> executable_path() const override { return root_ / "bin/tovanel"; }
  std::filesystem::path install_folder() const override { return root_ / "install"; }
  core::Result<std::filesystem::path> login_window_agents_folder() const override;
  core::Status has(platform::Facility facility) const override;
  core::Result<std::filesystem::path> tool(platform::Tool tool) const override;
  core::Result<platform::SignInEntry> sign_in_entry() const override;
  core::Result<std::filesystem::path> config_folder() const override { return root_ / "config/tovanel"; }
  platform::AdminOutcome run_as_administrator(const std::filesystem::path& program,
                                              const std::vector<std::string>& args,
                                              std::string_view prompt) override;
  void open_pane(platform::Pane pane) override;
  core::Status reveal(const std::filesystem::path& path) override {
    opened.push_back("reveal " + path.string());
    return {};
  }
  void request_screen_capture() override { opened.push_back("request screen capture"); }
  bool screen_capture_allowed() override { return screen; }
  bool accessibility_allowed() override { return input; }

 private:
  std::filesystem::path root_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<platform::AdminOutcome> answers_;
  std::vector<std::string> commands_;
  int inside_ = 0;
  bool closing_ = false;
};

}  // namespace tovanel::uitest
