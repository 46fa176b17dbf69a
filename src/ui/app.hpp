#pragma once
// The window's whole state, `App`, built once when the window opens and updated once per frame
// on the main thread. Hosting starts when the App is made; a viewing session lives in
// `viewer_session` from Connect until it ends. Everything here is touched by the main thread
// only; the sessions' own state is read through their handles, under their locks, once a frame.

#include "core/runtime.hpp"
#include "platform/system.hpp"
#include "protocol/identity.hpp"
#include "session/host/host.hpp"
#include "session/shared_text.hpp"
#include "session/viewer/viewer.hpp"
#include "ui/context.hpp"
#include "ui/hooks.hpp"
#include "ui/page_state.hpp"
#include "ui/remote_screen.hpp"
#include "ui/self_test_options.hpp"
#include "ui/settings_file.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovanel::ui {

enum class Page { Home, Settings, Help };

// What every hosting and viewing session started by the window receives.
struct SessionContext {
  std::filesystem::path save_dir;
  // The display name the other side sees; the Settings page replaces it while sessions read it.
  std::shared_ptr<session::SharedText> name = std::make_shared<session::SharedText>();
  bool clipboard_off = false;
};

// How the window starts hosting and viewing: on the runtime in the program, by a test's own
// means in the tests.
struct SessionStarters {
  std::function<session::HostHandle(session::HostConfig)> host;
  std::function<session::ViewerHandle(std::string server, std::string id, std::string password,
                                      session::ViewerOptions options, session::Repaint repaint)>
      viewer;
};

// Where to set a signalling server, said after `session::no_server_text` while none is set.
inline constexpr std::string_view NO_SERVER_NEXT =
    "Set one in Settings under Server, or start the program with --server ADDRESS or with the "
    "environment variable TOVANEL_SERVER.";

// The starters that run hosting and viewing on `runtime`; without a server set (see
// `session::server_set`) they try none: hosting is Offline and viewing has ended, saying so.
SessionStarters runtime_starters(core::Runtime& runtime);

// What the window was opened with: the --server and --name overrides and the self-test options;
// and the system and identity file that the set-up works on (none: this computer's).
struct WindowStart {
  std::optional<std::string> server;
  std::optional<std::string> name;
  std::optional<UiTestOptions> ui_test;
  platform::System* system = nullptr;
  protocol::HostIdentity* identity = nullptr;
};

// A pending automatic reconnect.
struct ReconnectPlan {
  std::string id;
  std::string password;
  Clock::time_point deadline;  // 45 s after the first end; kept through all attempts
  Clock::time_point next_try;  // 2 s after the previous end
};

// The record of the one viewing session.
struct ViewerSession {
  RemoteScreen screen;
  std::string remote_id;              // digits only
  std::string password;               // kept for an automatic reconnect
  std::uint64_t newest_transfer = 0;  // the id of the newest transfer row seen; 0: none
  bool panel_open = false;
  std::optional<Clock::time_point> reconnect_deadline = std::nullopt;  // only for an automatic attempt
  bool reached_connected = false;
  bool recorded = false;
  std::string chat_draft = {};
  std::uint64_t chat_seen = 0;  // received chat lines seen while the side panel was open
  bool display_chosen = false;  // the self-test's screen choice has been sent
};

// The last value a Copy button copied, for its "Copied" label.
struct CopyFeedback {
  std::string_view key;  // "id" or "password"
  Clock::time_point copied_at;
};

// Set when the window runs its self-test; read when hosting starts. Never cleared.
inline std::atomic<bool> UI_SELF_TEST{false};

struct App {
  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  // Ends the hosting session as "End session" does (the person closing the window ends it), and
  // the viewing session (releasing what it holds on the other computer); then hosting, then the
  // runtime.
  ~App();

  // Declared first, so it outlives the sessions that run on it.
  std::unique_ptr<core::Runtime> runtime;
  SessionStarters starters;
  SessionContext session_context;
  session::Repaint repaint;

  std::string server;
  std::string server_edit;
  // Why the address last applied in Settings was refused; shown beside the field until it changes.
  std::optional<std::string> server_error;
  std::string display_name;
  std::optional<session::HostHandle> host;
  std::optional<ViewerSession> viewer_session;
  std::optional<ReconnectPlan> reconnect_plan;
  std::optional<std::string> message;
  std::string form_id;
  std::string form_password;
  bool focus_password = false;
  std::vector<RecentPc> recent;
  std::optional<std::filesystem::path> settings_file;
  // The server and name that the settings file keeps. A --server or --name given for this run is
  // used but never written: while one is in use, the file keeps its own value.
  std::optional<std::string> saved_server;
  std::string saved_name;
  bool server_overridden = false;
  bool name_overridden = false;
  Page page = Page::Home;
  std::optional<UiTestOptions> ui_test;
  Clock::time_point opened_at;
  bool was_minimised = false;
  bool fullscreen_on = false;
  bool bar_open = false;
  bool helper_installed = false;
  std::uint64_t host_chat_seen = 0;
  std::optional<Texture> logo;
  std::optional<CopyFeedback> copy_feedback;

  // The recent computers' rename, the unattended-access card and the lasting-password dialog.
  platform::System* system = nullptr;
  protocol::HostIdentity* identity = nullptr;
  std::optional<RenameState> rename_state;
  std::optional<PendingAdmin> service_result;
  std::optional<SetupMessage> setup_message;
  bool changing_password = false;
  // The helper kept an older password: refreshing its copy of the identity file failed.
  bool helper_outdated = false;
  std::optional<AutoLoginCache> auto_login_cache;
  std::string new_password;
  std::string password_again;
  // The session bar and the chat while this computer is controlled; the self-test's picture.
  float tab_offset = 0;                 // the full-screen pull tab's offset from the top centre
  std::uint64_t host_chat_session = 0;  // the hosting session `host_chat_seen` counts for
  std::string host_chat_input;
  // Said under the host's panels when files chosen through "Send file…" did not go out because
  // their session had ended, until the next "Send file…". Shared with the file dialog's answer.
  std::shared_ptr<std::optional<std::string>> host_files_note =
      std::make_shared<std::optional<std::string>>();
  std::shared_ptr<std::atomic<bool>> screenshot_done = std::make_shared<std::atomic<bool>>(false);
  bool screenshot_requested = false;

  // Ends the viewing session: the other computer gets the releases of what this window holds
  // down there, then the session is dropped.
  void end_viewer_session();
};

// Whether the window hosts under this computer's kept ID: always, except in a self-test that was
// not pointed at an identity file of its own (TOVANEL_HOST_FILE), which registers under a new ID.
bool hosts_under_kept_id(bool self_test);

// Starts hosting: `password` when given, else a new one-time password of 6 characters.
session::HostHandle start_hosting(const SessionStarters& starters, const std::string& server,
                                  const session::Repaint& repaint, const SessionContext& context,
                                  std::optional<std::string> password);

// Stops hosting, then starts it again on the App's server with a new one-time password.
void restart_hosting(App& app);

// The server the window uses: the override, else the saved one unless it is the old built-in
// address, else the built-in one.
std::string choose_server(const std::optional<std::string>& override_server,
                          const std::optional<std::string>& saved);

// The old built-in address that a saved settings file may still hold.
inline constexpr std::string_view OLD_BUILT_IN_SERVER = "ws://203.0.113.17:21080";

// Builds the App when the window opens: settings, server, display name, hosting, fonts, style,
// page, and the self-test's connect pair. `settings_file` is where the settings live (none: no
// file is read or written).
std::unique_ptr<App> make_app(std::unique_ptr<core::Runtime> runtime, SessionStarters starters,
                              WindowStart start, session::Repaint repaint,
                              std::optional<std::filesystem::path> settings_file);

// Saves the server, the display name and the recent computers; failures are ignored.
void save_settings(const App& app);

// The window that the start-at-sign-in entry opens is given no --server: a server this run was
// given becomes the saved one, so that that window reaches the same server as this one. A server
// chosen later in Settings replaces it as usual.
void keep_server_for_sign_in(App& app);

// One frame: follows the sessions, lays out the panels and draws the screens.
void update(App& app, WindowHooks& hooks);

}  // namespace tovanel::ui
