#pragma once
// The operating system's side of the set-up for unattended access: its own command-line tools
// and the places they touch, the administrator prompt, the settings panes where the user grants
// a permission, and the screen-recording request. The set-up's logic takes a `System`, so tests
// give it one whose tools are small scripts under a temporary root.

#include "core/error.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tovanel::platform {

// The word this system goes by in the introduction a host sends its viewer.
#if defined(__APPLE__)
inline constexpr std::string_view SYSTEM_WORD = "macos";
#else
inline constexpr std::string_view SYSTEM_WORD = "linux";
#endif

// What a child process left behind.
struct ProcessOutput {
  int status = 0;   // the exit status; 128 + the signal's number for a child ended by a signal
  std::string out;  // standard output, as written
  std::string err;  // standard error, as written
};

// What becomes of a child's standard output and standard error.
enum class ChildOutput {
  collect,  // read into ProcessOutput
  discard,  // written to /dev/null: an opener whose output nobody reads gets no pipes
};

// Starts `program` directly, with no shell between and each argument as one word, its standard
// input reading nothing and no descriptor of this process but the three standard streams, and
// waits for that child to end: not for what it leaves running, even where that still holds the
// child's output streams. Collected output is read as it comes, so a child that writes much to
// one stream never blocks on it, and what the child wrote before it ended is kept. Fails only
// when the program cannot be started, with the system's text.
core::Result<ProcessOutput> run_process(const std::filesystem::path& program,
                                        const std::vector<std::string>& args,
                                        ChildOutput output = ChildOutput::collect);

// Runs `program` as `run_process` does and gives its output text: standard output followed by
// standard error, each with ill-formed UTF-8 replaced. An unsuccessful exit is the error
// "{program} {arguments joined by blanks}: {output text trimmed}". Logs nothing.
core::Result<std::string> run_command(const std::filesystem::path& program,
                                      const std::vector<std::string>& args);

// The system's own tools that the set-up runs.
enum class Tool { open, defaults, fdesetup, ditto, chown, chmod, launchctl, osascript };

// "open", "defaults" and so on.
std::string_view tool_name(Tool tool);

// The settings panes where the user grants what unattended access needs.
enum class Pane { screen_recording, accessibility, filevault, users_groups };

// What unattended access can use where the system has it; for the two permissions, whether the
// system asks the user to allow this program to see the screen and to click and type (an error
// then says why nothing needs allowing).
enum class Facility { auto_login, filevault, screen_permission, input_permission };

// How the system opens a program when its user signs in: a launchd property list in the user's
// LaunchAgents folder, or a desktop entry in the user's XDG autostart folder.
enum class SignInForm { launch_agent, xdg_autostart };

// The start-at-sign-in entry's name: its launchd label, and its file's name before the extension.
inline constexpr std::string_view SIGN_IN_LABEL = "com.tovanel.remote-desktop";

struct SignInEntry {
  std::filesystem::path path;
  SignInForm form = SignInForm::launch_agent;
};

// The end of a program run behind the administrator prompt.
struct AdminOutcome {
  enum class Kind { succeeded, cancelled, failed };
  Kind kind = Kind::failed;
  std::string text;  // for `failed`: what went wrong, trimmed: the program's error output, or
                     // what could not be run
};

class System {
 public:
  virtual ~System() = default;

  // The running program's executable.
  virtual core::Result<std::filesystem::path> executable_path() const = 0;
  // The system-wide install folder: the login-window helper's copy of the program, its identity
  // file and its logs.
  virtual std::filesystem::path install_folder() const = 0;
  // The folder of the jobs that the service manager starts in the login window's session. Fails,
  // saying so plainly, on a system that has no login-window session.
  virtual core::Result<std::filesystem::path> login_window_agents_folder() const = 0;
  // Success where the system has `facility`; otherwise an error that says plainly it has not.
  virtual core::Status has(Facility facility) const = 0;
  // The program path of one of the system's tools; an error where the system has no such tool.
  virtual core::Result<std::filesystem::path> tool(Tool tool) const = 0;
  // The current user's start-at-sign-in entry. Fails with "no home folder" without one.
  virtual core::Result<SignInEntry> sign_in_entry() const = 0;
  // The folder of the current user's own files: the window's settings and the host identity
  // file. Fails with "no home folder" without one.
  virtual core::Result<std::filesystem::path> config_folder() const = 0;
  // Runs `program` with `args` as root behind the administrator prompt, which shows `prompt`
  // where the system lets it; blocks until the prompt and the program have ended.
  virtual AdminOutcome run_as_administrator(const std::filesystem::path& program,
                                            const std::vector<std::string>& args,
                                            std::string_view prompt) = 0;
  // Opens a settings pane and waits for the opener to end. Reports nothing; where the system has
  // no such pane nothing happens.
  virtual void open_pane(Pane pane) = 0;
  // Shows `path` in the file manager and waits for the opener to end. Fails, with the reason,
  // when the opener cannot be started or reports that it could not open it.
  virtual core::Status reveal(const std::filesystem::path& path) = 0;
  // The system's request for the screen-recording permission.
  virtual void request_screen_capture() = 0;
  // Whether this program may record the screen, and may post input that controls other programs.
  virtual bool screen_capture_allowed() = 0;
  virtual bool accessibility_allowed() = 0;
};

// The system this program runs on.
System& this_system();

}  // namespace tovanel::platform
