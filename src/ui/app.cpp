/*
 * Builds the window's state at start and advances it once per frame. `make_app` loads the
 * settings, starts hosting through the session starters and prepares the fonts. `update` follows
 * the viewing session, handles dropped files and draws either the reconnect overlay, the home
 * screen or the session view. Panels are cut one after another from a single `PanelLayout`, so the
 * order in which they begin decides where they lie. The viewing session can be dropped in the
 * middle of a frame, so references into it must not be used after `end_viewer_session`.
 */
#include "ui/app.hpp"

#include "core/home.hpp"
#include "protocol/ids.hpp"
#include "protocol/line_protocol.hpp"
#include "protocol/one_time_password.hpp"
#include "session/signal.hpp"
#include "setup/login_window.hpp"
#include "ui/chat_window.hpp"
#include "ui/home.hpp"
#include "ui/recent.hpp"
#include "ui/self_test.hpp"
#include "ui/session_bar.hpp"
#include "ui/session_header.hpp"
#include "ui/settings_page.hpp"
#include "ui/style.hpp"
#include "ui/viewing.hpp"

#include <cstdlib>
#include <thread>

namespace tovanel::ui {

namespace {

using namespace std::chrono_literals;

constexpr float TITLE_STRIP_HEIGHT = 28.0f;
constexpr PanelStyle TITLE_STRIP{SURFACE, 0, 0};
constexpr PanelStyle STATUS_PANEL{BACKGROUND, 26, 12, Edge::Top};
constexpr PanelStyle HOME_PANEL{BACKGROUND, 26, 22};
constexpr PanelStyle SESSION_BAR_PANEL{SURFACE, 14, 8, Edge::Bottom};
constexpr PanelStyle SIDE_PANEL{SURFACE, 14, 14, Edge::Left};
constexpr PanelStyle REMOTE_SCREEN_PANEL{BLACK, 0, 0};
constexpr auto SESSION_END_LIMIT = 10s;
constexpr float SIDE_PANEL_WIDTH = 300.0f;
constexpr float SIDE_PANEL_MIN_WIDTH = 96.0f;

// What the frame copies from the viewing session's shared state, once, under its lock.
struct SessionSnapshot {
  std::optional<std::string> peer;
  bool hello_seen = false;
  bool lasting = false;
  bool pointer = false;
  std::string os;
  std::vector<protocol::DisplayInfo> displays;
  std::uint32_t current_display = 0;
  std::optional<std::string> notice;
  std::vector<media::ChatLine> chat;
  std::uint64_t chat_received = 0;
  media::SharedFlag mute;
  bool sound_present = false;
};

SessionSnapshot take_snapshot(const session::ViewerShared& shared) {
  // The result is built while the lock is held, so its fields belong to the same moment. Values
  // are matched to fields by position: a field added to the struct needs its value at the same
  // place here.
  auto lock = shared.lock();
  return SessionSnapshot{
      shared.peer,     shared.hello_seen,      shared.lasting, shared.pointer, shared.os,
      shared.displays, shared.current_display, shared.notice,  shared.chat,    shared.chat_received,
      shared.mute,     shared.sound_playing};
}

// Step 3: what the session's state means for the window this frame.
void follow_viewer_session(App& app, Clock::time_point now) {
  if (!app.viewer_session) return;
  ViewerSession& viewer = *app.viewer_session;
  const session::SessionState state = viewer.screen.handle.take_update();
  if (state.is_connected()) {
    // Being connected settles a reconnect attempt, so its deadline goes, together with the message
    // shown meanwhile.
    if (viewer.reconnect_deadline) {
      viewer.reconnect_deadline.reset();
      app.message.reset();
    }
    viewer.reached_connected = true;
  } else if (const auto* end = std::get_if<session::SessionState::Ended>(&state)) {
    // The end rules read the viewer, so they must run before the session is dropped; after that
    // `viewer` refers to nothing.
    apply_end_rules(app, viewer, *end, now);
    app.end_viewer_session();
  }
}

void forward_dropped_files(App& app, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (path.empty()) continue;
    // With a viewing session open the file goes to the computer being viewed, else through this
    // computer's own hosting session.
    if (app.viewer_session)
      app.viewer_session->screen.handle.send_file(path);
    else
      app.host->send_file(path);
  }
}

// Takes Control-Command-F out of this frame's input; true when it was pressed.
bool consume_fullscreen_shortcut(FrameInput& input) {
  // Repeats are passed over, or holding the keys down would keep switching full screen. The press
  // is erased so that whatever reads the input later in the frame, such as the remote screen, does
  // not see it.
  const auto found = std::find_if(input.events.begin(), input.events.end(), [](const UiEvent& event) {
    const auto* key = std::get_if<ui_event::Key>(&event);
    return key != nullptr && key->pressed && !key->repeat && is_fullscreen_shortcut(*key);
  });
  if (found == input.events.end()) return false;
  input.events.erase(found);
  return true;
}

// In full screen the pull tab and the open floating bar lie over the top of the side panel: its
// contents begin under those that cross it.
void start_below_overlays(const std::vector<ImRect>& overlays) {
  const ImGuiWindow* panel = ImGui::GetCurrentWindow();
  const ImVec2 cursor = ImGui::GetCursorScreenPos();
  // An overlay ending at 40 moves the contents to 54, given the margin of 14. Only overlays that
  // overlap the panel sideways count, and the start never moves up.
  float top = cursor.y;
  for (const ImRect& r : overlays)
    if (r.Max.x > panel->Pos.x && r.Min.x < panel->Pos.x + panel->Size.x)
      top = std::max(top, r.Max.y + SIDE_PANEL.margin_y);
  ImGui::SetCursorScreenPos(ImVec2(cursor.x, top));
}

void reconnect_overlay(App& app, PanelLayout& layout, const std::string& id) {
  begin_panel("##reconnect", layout.rest(), HOME_PANEL);
  const bool cancel = login_switch_overlay(id);
  end_panel();
  if (cancel) {
    // Cancel covers both stages, the plan that still waits for its time and the attempt already
    // running. `end_viewer_session` does nothing where there is no session.
    app.reconnect_plan.reset();
    app.end_viewer_session();
    app.message.reset();
  }
  // Asks for further frames, so that the overlay keeps moving without any input.
  ui_context().repaint_after(OVERLAY_REPAINT);
}

void home_screen(App& app, WindowHooks& hooks, PanelLayout& layout) {
  const session::HostStatusSnapshot snapshot = app.host->status();
  // The status line is cut off the bottom first, because `rest` gives the home panel whatever is
  // left.
  begin_panel("##status-line", layout.bottom(INTERACT_HEIGHT + 2 * STATUS_PANEL.margin_y), STATUS_PANEL);
  status_line(snapshot.link, snapshot.controlled);
  end_panel();
  begin_panel("##home", layout.rest(), HOME_PANEL);
  home_layout(app, hooks, snapshot);
  end_panel();
}

// Steps 9 to 21: the session view.
void session_screen(App& app, WindowHooks& hooks, PanelLayout& layout) {
  ViewerSession& viewer = *app.viewer_session;
  const session::SessionState state = viewer.screen.handle.take_update();
  const SessionSnapshot snapshot = take_snapshot(*viewer.screen.handle.shared);

  // The recent list is updated at the end of the frame, after a Disconnect may have dropped the
  // session: what it needs is copied now.
  bool remember = false;
  // Runs once per session, at the first connected frame after the hello. `recorded` is set even
  // when the session is not lasting, so `lasting` is looked at only this once.
  if (snapshot.hello_seen && !viewer.recorded && state.is_connected()) {
    viewer.recorded = true;
    remember = snapshot.lasting;
  }
  const std::string remote_id = viewer.remote_id;

  const bool fullscreen = hooks.fullscreen();
  bool fullscreen_toggle = consume_fullscreen_shortcut(hooks.input());
  if (app.ui_test)
    self_test_session_steps(*app.ui_test, viewer, state.is_connected(), snapshot.displays.size(),
                            snapshot.current_display, fullscreen, fullscreen_toggle, app.bar_open);

  // Carries values in and requests out: `panel_open`, `fullscreen_toggle` and
  // `disconnect_requested` are read back after the bar has been drawn, and `fullscreen_toggle` may
  // already be set by the shortcut or the self-test.
  SessionViewInputs inputs{.remote_name = snapshot.peer,
                           .remote_id = viewer.remote_id,
                           .handle = &viewer.screen.handle,
                           .panel_open = viewer.panel_open,
                           .chat_seen = viewer.chat_seen,
                           .chat_received = snapshot.chat_received,
                           .state = state,
                           .notice = snapshot.notice,
                           .picture_shown = viewer.screen.texture.has_value(),
                           .displays = snapshot.displays,
                           .current_display = snapshot.current_display,
                           .sound_present = snapshot.sound_present,
                           .mute = snapshot.mute,
                           .fullscreen = fullscreen,
                           .fullscreen_toggle = fullscreen_toggle};
  std::vector<ImRect> overlays;
  if (!fullscreen) {
    // A self-test's steps are handed this flag, so during a self-test it stays as it is.
    if (!app.ui_test) app.bar_open = false;
    // The bar's height depends on the width its row has, so the width inside the margins must be
    // known before the panel can be cut.
    const float row_width = layout.rest().GetWidth() - 2 * SESSION_BAR_PANEL.margin_x;
    begin_panel("##session-bar",
                layout.top(session_view_height(inputs, row_width) + 2 * SESSION_BAR_PANEL.margin_y),
                SESSION_BAR_PANEL);
    session_view(inputs, hooks);
    end_panel();
  } else {
    fullscreen_session_bar(layout.rest(), app.tab_offset, app.bar_open, inputs, hooks, overlays);
  }
  viewer.panel_open = inputs.panel_open;

  const auto transfers = viewer.screen.handle.transfers();
  // Rows are added at the end with ever larger ids; the list's length alone stops growing once
  // it holds as many rows as it keeps.
  const std::uint64_t newest_transfer = transfers.empty() ? 0 : transfers.back().id;
  // A transfer newer than those of the last frame opens the panel, even if the person had closed
  // it. Older rows leave it as it is.
  if (newest_transfer > viewer.newest_transfer) viewer.panel_open = true;
  viewer.newest_transfer = newest_transfer;

  if (viewer.panel_open) {
    // While the panel is open every received line counts as seen, so unseen lines are counted from
    // here once it closes.
    viewer.chat_seen = snapshot.chat_received;
    begin_resizable_right_panel("##side-panel", layout, SIDE_PANEL_WIDTH, SIDE_PANEL_MIN_WIDTH, SIDE_PANEL);
    start_below_overlays(overlays);
    remote_windows(transfers, snapshot.chat, viewer.screen.handle, viewer.chat_draft, snapshot.peer, hooks);
    end_panel();
  }

  // Comes last because it takes the space that the bar and the side panel have left. It is also
  // told of the overlays, which lie on top of it.
  begin_panel("##remote-screen", layout.rest(), REMOTE_SCREEN_PANEL);
  remote_screen_ui(viewer.screen, hooks, state, overlays, snapshot.pointer);
  end_panel();

  // Acted on only after all panels are drawn, so that the whole frame is laid out for the mode it
  // began in. `fullscreen_on` lets `update` leave full screen once the session is gone.
  if (inputs.fullscreen_toggle) {
    const bool on = !hooks.fullscreen();
    hooks.set_fullscreen(on);
    app.fullscreen_on = on;
    if (!app.ui_test) app.bar_open = false;
  }
  // After this `viewer` and the references held in `inputs` may point into a dropped session, so
  // the code below uses only copies.
  if (inputs.disconnect_requested) app.end_viewer_session();

  if (remember) {
    remember_recent(app.recent, remote_id, snapshot.peer, snapshot.os, seconds_since_epoch());
    // Relies on `remember_recent` having put this computer at the front of the list. A self-test
    // prints the entry instead of saving it, which leaves the settings file alone.
    const RecentPc& entry = app.recent.front();
    if (app.ui_test)
      (void)protocol::print_record(protocol::recent_record(entry.id, entry.os, entry.name));
    else
      save_settings(app);
  }
}

}  // namespace

App::~App() {
  // A viewer controlling this computer learns that its person ended the session and does not come
  // back by itself. Dropping the handle below waits for the session to end.
  if (host) host->end_session();
  // A session that is dropped closes its connection on the runtime and on a thread of its own,
  // which still post to the runtime: the runtime goes only once the session has ended.
  const std::shared_ptr<session::ViewerShared> ending =
      runtime && viewer_session ? viewer_session->screen.handle.shared : nullptr;
  // `ending` keeps the shared state alive after the handle is gone, so the loop below can still
  // ask whether the session has ended.
  end_viewer_session();
  // Without a runtime or a viewing session there is nothing to wait for.
  if (!ending) return;
  // The wait is bounded, so a session that never reports its end delays closing by about ten
  // seconds at most.
  const auto deadline = Clock::now() + SESSION_END_LIMIT;
  const auto ended = [&] {
    auto lock = ending->lock();
    return ending->state.end_text().has_value();
  };
  while (!ended() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
}

void App::end_viewer_session() {
  if (!viewer_session) return;
  // Releasing what is held needs the session, so it must come before the reset.
  viewer_session->screen.release_held();
  viewer_session.reset();
}

// Both starters keep a reference to the runtime, which must outlive them. Without a server they
// still give a handle, one that is offline or already ended and carries the reason as text, so
// callers need no separate path.
SessionStarters runtime_starters(core::Runtime& runtime) {
  return SessionStarters{
      [&runtime](session::HostConfig config) {
        if (!session::server_set(config.server))
          return session::offline_host(std::move(config.password), std::string(session::no_server_text));
        return session::spawn_host_task(runtime, std::move(config));
      },
      [&runtime](std::string server, std::string id, std::string password, session::ViewerOptions options,
                 session::Repaint repaint) {
        if (!session::server_set(server))
          return session::ended_viewer_session(std::string(session::no_server_text) + " " +
                                               std::string(NO_SERVER_NEXT));
        return session::spawn_viewer_session(runtime, std::move(server), std::move(id), std::move(password),
                                             std::move(options), std::move(repaint));
      }};
}

// A normal window always hosts under the kept ID, a self-test only when the environment names a
// host file; a variable set to an empty text counts as well. `run_window_role` asks the same
// question to decide whether to hold the identity file, so that decision and the hosting must keep
// using one rule.
bool hosts_under_kept_id(bool self_test) {
  return !self_test || std::getenv(protocol::host_file_env) != nullptr;
}

session::HostHandle start_hosting(const SessionStarters& starters, const std::string& server,
                                  const session::Repaint& repaint, const SessionContext& context,
                                  std::optional<std::string> password) {
  session::HostConfig config;
  config.server = server;
  // A password that is passed in is used as it is; otherwise each call makes a fresh random one.
  config.password =
      password ? std::move(*password) : protocol::random_password(protocol::ONE_TIME_PASSWORD_LENGTH);
  config.save_dir = context.save_dir;
  config.name = context.name;
  config.no_clipboard = context.clipboard_off;
  config.repaint = repaint;
  config.kept_id = hosts_under_kept_id(UI_SELF_TEST.load());
  return starters.host(std::move(config));
}

void restart_hosting(App& app) {
  // The old link goes first, so that the new one can register under the same kept ID.
  app.host.reset();
  // No password is passed on, so every restart changes it, even where a self-test had set one at
  // the start.
  app.host = start_hosting(app.starters, app.server, app.repaint, app.session_context, std::nullopt);
}

std::string choose_server(const std::optional<std::string>& override_server,
                          const std::optional<std::string>& saved) {
  // The command line wins over the saved server, and that over the default. A saved value equal to
  // the old built-in server counts as none, while a saved empty text is kept as a choice.
  if (override_server) return *override_server;
  if (saved && *saved != OLD_BUILT_IN_SERVER) return *saved;
  return session::default_server_url();
}

std::unique_ptr<App> make_app(std::unique_ptr<core::Runtime> runtime, SessionStarters starters,
                              WindowStart start, session::Repaint repaint,
                              std::optional<std::filesystem::path> settings_file) {
  auto app = std::make_unique<App>();
  app->runtime = std::move(runtime);
  app->starters = std::move(starters);
  app->repaint = std::move(repaint);
  app->settings_file = std::move(settings_file);
  // Only pointers are kept, so a system or identity supplied by the caller must outlive the app.
  app->system = start.system != nullptr ? start.system : &platform::this_system();
  app->identity = start.identity != nullptr ? start.identity : &protocol::host_identity();

  Settings saved = load_settings(app->settings_file);
  app->display_name = protocol::clean_name(start.name ? *start.name : saved.name);
  app->server = choose_server(start.server, saved.server);
  // The saved values are kept beside those in use, so that an override is not written to the file.
  // With A saved and a start with B, hosting uses B and `save_settings` writes A again.
  app->saved_server = saved.server;
  app->saved_name = saved.name;
  app->server_overridden = start.server.has_value();
  app->name_overridden = start.name.has_value();
  app->session_context.name = std::make_shared<session::SharedText>(app->display_name);
  app->session_context.save_dir = core::default_save_folder();
  if (start.ui_test) {
    // Must be set before `start_hosting` below, which reads it to decide about the kept ID.
    UI_SELF_TEST = true;
    app->session_context.clipboard_off = true;
    // With an error code the lookup does not throw when there is no usable temporary folder; /tmp
    // then takes its place.
    std::error_code no_temp;
    std::filesystem::path temp = std::filesystem::temp_directory_path(no_temp);
    if (no_temp) temp = "/tmp";
    app->session_context.save_dir = temp / "tovanel-ui-test";
  }
  const auto host_password = start.ui_test ? start.ui_test->host_password : std::nullopt;
  app->host = start_hosting(app->starters, app->server, app->repaint, app->session_context, host_password);

  ui_context().fonts.load(*ImGui::GetIO().Fonts);
  // The glyphs are laid out here rather than in the first frame: that takes seconds on a slow
  // machine, and the self-test's delay, which counts from the window's opening, is for the
  // session to come up in.
  ImGui::GetIO().Fonts->Build();
  apply_global_style(ImGui::GetStyle());

  app->helper_installed = setup::login_window_helper_status(*app->system);
  app->opened_at = Clock::now();
  if (start.ui_test && start.ui_test->page) {
    const std::string& page = *start.ui_test->page;
    if (page == "settings" || page == "settings-scroll") app->page = Page::Settings;
    if (page == "help") app->page = Page::Help;
  }
  app->recent = std::move(saved.recent);
  app->server_edit = server_field_text(app->server);
  // Moved only here because the lines above still read `start.ui_test`; from here on the settings
  // are in `app->ui_test`.
  app->ui_test = std::move(start.ui_test);
  if (app->ui_test && app->ui_test->connect) {
    app->form_id = app->ui_test->connect->first;
    app->form_password = app->ui_test->connect->second;
    check_connect_input(*app);
  }
  return app;
}

void save_settings(const App& app) {
  // Without a settings file nothing is kept. Where there is one, a failed write is ignored and the
  // app goes on with its values in memory.
  if (!app.settings_file) return;
  const Settings settings{app.server_overridden ? app.saved_server : std::optional<std::string>(app.server),
                          app.name_overridden ? app.saved_name : app.display_name, app.recent};
  (void)store_settings(*app.settings_file, settings);
}

void keep_server_for_sign_in(App& app) {
  if (!app.server_overridden) return;
  // With the override cleared, `save_settings` writes the server in use instead of the one saved
  // before, so a later start without --server finds it.
  app.server_overridden = false;
  save_settings(app);
}

void update(App& app, WindowHooks& hooks) {
  const bool minimised = hooks.minimised();
  // Coming back from minimised asks for a frame at once, so that the window does not wait for
  // input to be redrawn.
  if (!minimised && app.was_minimised) ui_context().repaint_after(0s);
  app.was_minimised = minimised;

  if (const auto item = hooks.poll_menu_item()) store_menu_item(*item);

  // Runs first because it may drop the session: the reconnect timer, the dropped files and the
  // choice of screen below then all go by the same answer.
  follow_viewer_session(app, Clock::now());
  if (!app.viewer_session && app.reconnect_plan) run_reconnect_timer(app, Clock::now());
  forward_dropped_files(app, hooks.take_dropped_files());

  // Full screen that was switched on for a session ends with it, but stays while a reconnect is
  // planned, so the window does not change back and forth between attempts.
  if (app.fullscreen_on && !app.viewer_session && !app.reconnect_plan) {
    app.fullscreen_on = false;
    if (hooks.fullscreen()) hooks.set_fullscreen(false);
  }

  PanelLayout layout(ImGui::GetIO().DisplaySize);
  if (!hooks.fullscreen()) {
    begin_panel("##title-strip", layout.top(TITLE_STRIP_HEIGHT), TITLE_STRIP);
    end_panel();
  }

  // The waiting plan and the running attempt show the same overlay, and once the attempt has
  // connected the session view takes over. A session without a reconnect deadline gets its view at
  // once, even while it is still connecting.
  if (app.reconnect_plan)
    reconnect_overlay(app, layout, app.reconnect_plan->id);
  else if (app.viewer_session && app.viewer_session->reconnect_deadline &&
           !app.viewer_session->reached_connected)
    reconnect_overlay(app, layout, app.viewer_session->remote_id);
  else if (!app.viewer_session)
    home_screen(app, hooks, layout);
  else
    session_screen(app, hooks, layout);
  self_test_frame_end(app, hooks);

  // A menu asked for during drawing is shown only when the frame's panels are complete. Its target
  // is set first, since the choice comes back through `poll_menu_item` at the start of a later
  // `update`.
  if (auto request = take_menu_requests()) {
    set_menu_target(request->widget);
    hooks.show_menu(*request);
  }
}

}  // namespace tovanel::ui
