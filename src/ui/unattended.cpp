/*
 * Draws the card for access with a lasting password and runs the administrator steps that install,
 * refresh or remove the login-window helper. unattended_section reads the facts, then shows the
 * password form or the checklist with its buttons. run_service_command starts a step on a thread
 * of its own and keeps the receiving end of its queue in app.service_result; while that is set, no
 * other step starts. take_admin_result has to be called repeatedly: it collects the result, reads
 * again whether the helper is installed, lets act_on choose the outcome and restarts hosting.
 * Outcomes reach the user through app.setup_message at the card's foot.
 */
#include "ui/unattended.hpp"

#include "protocol/ids.hpp"
#include "setup/admin_command.hpp"
#include "setup/login_window.hpp"
#include "setup/sign_in.hpp"
#include "setup/system_settings.hpp"
#include "ui/password_dialog.hpp"
#include "ui/style.hpp"
#include "ui/this_computer.hpp"

#include <system_error>
#include <thread>

namespace tovanel::ui {

namespace {

using namespace std::chrono_literals;
using setup::ServiceCommandResult;

// While a permission or automatic login is missing, the card looks again this often, so that a
// change made in the system's settings shows without any input.
constexpr auto PERMISSION_REPAINT = 2s;
constexpr auto AUTO_LOGIN_REPAINT = 5s;
// Reading the automatic-login status runs two programs: it is read again only when older.
constexpr auto AUTO_LOGIN_MAX_AGE = 5s;

constexpr float ICON_SIZE = 22.0f;
constexpr float TEXT_INDENT = ICON_SIZE + 10.0f;

constexpr std::string_view DESCRIPTION =
    "Choose a password and you can connect to this computer from anywhere, even when nobody is in front "
    "of it: signed in, locked, or at the login screen. The one-time password on the home screen keeps "
    "working too.";
constexpr std::string_view DESCRIPTION_SIGNED_IN =
    "Choose a password and you can connect to this computer from anywhere, even when nobody is in front "
    "of it, as long as you are signed in. The one-time password on the home screen keeps working too.";
constexpr std::string_view AUTO_LOGIN_TITLE = "Starts without anyone at it";
constexpr std::string_view HELPER_TITLE = "Works at the login screen";

// A row's state: met, still to do, or not to be had on this system.
enum class Mark { Met, Missing, Unavailable };

// Draws only, without placing an item: the caller has to reserve the space. The three marks differ
// in shape as well as in colour.
void state_icon(Mark mark, ImVec2 min) {
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 c(min.x + ICON_SIZE / 2, min.y + ICON_SIZE / 2);
  switch (mark) {
    case Mark::Met: {
      draw->AddCircleFilled(c, 10.0f, GREEN);
      const ImVec2 tick[] = {ImVec2(c.x - 4.5f, c.y + 0.5f), ImVec2(c.x - 1.2f, c.y + 3.8f),
                             ImVec2(c.x + 5.0f, c.y - 3.5f)};
      draw->AddPolyline(tick, 3, GREEN_BG, ImDrawFlags_None, 2.2f);
      break;
    }
    case Mark::Missing:
      draw->AddCircle(c, 9.0f, AMBER, 0, 2.0f);
      break;
    case Mark::Unavailable:
      draw->AddCircle(c, 9.0f, TEXT_MUTED, 0, 2.0f);
      draw->AddLine(ImVec2(c.x - 4.5f, c.y), ImVec2(c.x + 4.5f, c.y), TEXT_MUTED, 2.0f);
      break;
  }
}

// The state icon, then the title over the detail.
void checklist_row(Mark mark, std::string_view title, std::string_view detail) {
  // Taken before Dummy moves the cursor; Dummy keeps the icon's space in the layout.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(ICON_SIZE, ICON_SIZE));
  state_icon(mark, at);
  ImGui::SetCursorScreenPos(ImVec2(at.x + TEXT_INDENT, at.y + 2.0f));
  // The group makes the detail start under the title rather than at the panel's left edge, and
  // lets the next row start at that edge again.
  ImGui::BeginGroup();
  // Narrows the gap between title and detail alone; it is popped before EndGroup, so that the gap
  // to the next row stays the usual one.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 3.0f));
  text(title, 15.0f, Weight::Semibold, TEXT);
  wrapped_text(detail, 13.0f, Weight::Regular, TEXT_MUTED);
  ImGui::PopStyleVar();
  ImGui::EndGroup();
}

// A row that is met or still to do; gives `met` back.
bool checklist_row(bool met, std::string_view title, std::string_view detail) {
  // Giving met back lets callers write !checklist_row(...) && row_button(...): the row is drawn in
  // either case, the button only while something is missing.
  checklist_row(met ? Mark::Met : Mark::Missing, title, detail);
  return met;
}

// A row's button, under the row's text.
bool row_button(std::string_view label, bool primary) {
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + TEXT_INDENT);
  return primary ? primary_button(label) : secondary_button(label);
}

// A permission's row: met, with the reason, on a system that asks for no such permission;
// otherwise its state, with a button that opens where it is given while it is missing.
void permission_row(platform::System& system, platform::Facility facility, bool allowed,
                    std::string_view title, std::string_view how, std::string_view button,
                    void (*open_pane)(platform::System&)) {
  // A system without this permission has nothing to allow, so the row counts as met and the
  // error's message tells why.
  if (const core::Status asked = system.has(facility); !asked) {
    checklist_row(Mark::Met, title, asked.error().message());
    return;
  }
  if (!checklist_row(allowed, title, how) && row_button(button, true)) open_pane(system);
}

// Stands in place of the row's button while a step runs, with the same indent. The text is lowered
// by (36 - 15) / 2 = 10.5 to the middle of the spinner.
void waiting_for_approval_note() {
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + TEXT_INDENT);
  const float top = ImGui::GetCursorPosY();
  spinner();
  ImGui::SameLine();
  ImGui::SetCursorPosY(top + (INTERACT_HEIGHT - SIZE_BODY) / 2);
  text("Waiting for the administrator approval\u2026", SIZE_BODY, Weight::Regular, TEXT_MUTED);
}

// The pill says "Ready" only while this computer is online: only then does the password open it.
void setup_state_label(SetupState state, bool online) {
  constexpr std::string_view TITLE = "Access this computer any time";
  if (state == SetupState::NoPassword) {
    text(TITLE, SIZE_SECTION_TITLE, Weight::Semibold, TEXT);
    return;
  }
  const bool ready = state == SetupState::Ready && online;
  // Offline goes before unfinished: a computer with steps left to do shows "Setup not finished"
  // only while it is online.
  const std::string_view pill = ready ? "Ready" : !online ? "Offline" : "Setup not finished";
  const RowItem items[] = {{text_size(TITLE, SIZE_SECTION_TITLE, Weight::Semibold)},
                           {status_pill_size(pill)}};
  const Row row(items);
  row.place(0);
  text(TITLE, SIZE_SECTION_TITLE, Weight::Semibold, TEXT);
  row.place(1);
  status_pill(pill, ready ? Tone::Green : Tone::Amber);
}

void auto_login_row(App& app) {
  platform::System& system = *app.system;
  if (const core::Status facility = system.has(platform::Facility::auto_login); !facility) {
    checklist_row(Mark::Unavailable, AUTO_LOGIN_TITLE, facility.error().message());
    return;
  }
  const auto now = Clock::now();
  // The status is read when there is none yet and again once it is more than 5 s old, so frames
  // drawn in quick succession do not start the two programs each time.
  if (!app.auto_login_cache || now - app.auto_login_cache->second > AUTO_LOGIN_MAX_AGE)
    app.auto_login_cache = AutoLoginCache{setup::auto_login_status(system), now};
  const setup::AutoLoginStatus status = app.auto_login_cache->first;
  // Tested before FileVault: once a user is set, the row is met and returns without asking for
  // further frames.
  if (status.auto_login_user) {
    checklist_row(true, AUTO_LOGIN_TITLE,
                  "Optional. On: after a restart or power cut this Mac logs in as " +
                      *status.auto_login_user + " by itself, so you can connect right away.");
    return;
  }
  if (status.filevault_on) {
    checklist_row(
        false, AUTO_LOGIN_TITLE,
        "Optional, for a Mac nobody sits at (like a headless Mac mini): after a restart it would log "
        "in by itself, so you can connect right away. Not possible while FileVault is on; turning "
        "FileVault off means anyone with a keyboard at this Mac can use it.");
    if (row_button("Open FileVault settings", false)) setup::open_filevault_pane(system);
  } else {
    checklist_row(
        false, AUTO_LOGIN_TITLE,
        "Optional, for a Mac nobody sits at (like a headless Mac mini): after a restart or power cut "
        "it logs in by itself, so you can connect right away. Without it, someone must log in on "
        "this Mac once after every restart. Trade-off: anyone with a keyboard at this Mac can use "
        "it.");
    if (row_button("Open Users & Groups", false)) setup::open_users_groups_pane(system);
    hover_text("Turn on \"Automatically log in as\" there");
  }
  ui_context().repaint_after(AUTO_LOGIN_REPAINT);
}

void helper_row(App& app, const AccessFacts& facts, bool pending) {
  if (!facts.login_window) {
    const auto plist = setup::login_window_plist_path(*app.system);
    checklist_row(Mark::Unavailable, HELPER_TITLE, plist ? std::string() : plist.error().message());
    return;
  }
  checklist_row(facts.helper_installed && !facts.helper_outdated, HELPER_TITLE,
                "Also when the screen is locked or nobody is logged in. Asks for your Mac's administrator "
                "password once.");
  // A running step comes first and hides the buttons. After that the two buttons exclude each
  // other: not installed gives "Set up", installed but outdated gives "Update it", installed and
  // current gives none.
  if (pending)
    waiting_for_approval_note();
  else if (!facts.helper_installed && row_button("Set up", true))
    run_service_command(app, AdminTask::Install);
  else if (facts.helper_installed && facts.helper_outdated && row_button("Update it", true))
    run_service_command(app, AdminTask::Refresh);
}

// Without a lasting password, a helper left installed still takes the old one at the login screen.
void leftover_helper(App& app, bool pending) {
  checklist_row(false, "Old password still works at the login screen",
                "The login-window helper is still installed and accepts the old password there. Removing it "
                "asks for your Mac's administrator password.");
  if (pending)
    waiting_for_approval_note();
  else if (row_button("Remove it", true))
    run_service_command(app, AdminTask::Uninstall);
}

// The lasting password belongs to an ID this computer no longer has: the user sets it up again
// below, or turns access any time off.
void id_changed(App& app, const std::string& lost_id, bool pending) {
  wrapped_text(id_changed_notice(lost_id, app.identity->kept_identity().id), SIZE_BODY, Weight::Regular,
               AMBER);
  if (secondary_button("Turn off", ImVec2(0, 0), !pending)) turn_off_lasting_password(app);
  add_space(6.0f);
}

void unattended_controls(App& app, bool pending) {
  constexpr std::string_view CHANGE = "Change password", TURN_OFF = "Turn off";
  const RowItem items[] = {{secondary_button_size(CHANGE)}, {secondary_button_size(TURN_OFF)}};
  const Row row(items);
  row.place(0);
  if (secondary_button(CHANGE)) {
    // From the next frame set_state shows the password form instead of these buttons; the old
    // message goes so that it does not stand under the new form.
    app.changing_password = true;
    app.setup_message.reset();
  }
  row.place(1);
  if (secondary_button(TURN_OFF, ImVec2(0, 0), !pending)) turn_off_lasting_password(app);
}

// The facts were read at the start of the frame, so what a button here changes gets its tick in a
// later frame. Called only when there is a lasting password, so state is Ready or NotFinished.
void set_state(App& app, const AccessFacts& facts, SetupState state, bool pending, bool registered) {
  platform::System& system = *app.system;
  add_space(2.0f);
  checklist_row(true, "Password set", "Anyone with this computer's ID and the password can connect.");

  if (!checklist_row(facts.open_at_sign_in, "Opens when you sign in",
                     "So it is ready again after every sign-in.") &&
      row_button("Turn it on", false)) {
    if (auto on = setup::set_open_at_sign_in(system, true); !on)
      app.setup_message = SetupMessage{"Could not change it: " + on.error().to_string(), false};
    else
      keep_server_for_sign_in(app);
  }
  // What follows ## tells the two "Allow" buttons apart, by the toolkit's convention for labels.
  permission_row(
      system, platform::Facility::screen_permission, facts.screen_recording, "See the screen",
      "macOS: Privacy & Security \u2192 Screen & System Audio Recording \u2192 Tovanel Remote Desktop "
      "on. Without it the other computer sees no picture and hears no sound.",
      "Allow##screen", setup::open_screen_recording_pane);
  permission_row(system, platform::Facility::input_permission, facts.accessibility, "Click and type",
                 "macOS: Privacy & Security \u2192 Accessibility \u2192 Tovanel Remote Desktop on. Without "
                 "it the pointer moves but clicks and typing do nothing.",
                 "Allow##input", setup::open_accessibility_pane);
  if (!facts.screen_recording || !facts.accessibility) ui_context().repaint_after(PERMISSION_REPAINT);

  auto_login_row(app);
  helper_row(app, facts, pending);
  if (facts.helper_installed &&
      !checklist_row(
          facts.accessibility, "Allow typing at the login screen",
          "In the Accessibility list, click +, choose the \"Tovanel Remote Desktop\" in the Finder "
          "window that opens, and switch it on.") &&
      row_button("Open Settings", true))
    setup::open_accessibility_and_reveal_app(system);

  add_space(6.0f);
  // Being offline outweighs the stage: the steps may all be done, yet the password opens nothing
  // until this computer is online under the kept ID. Without a kept ID the line is left out.
  if (const auto id = app.identity->kept_identity().id) {
    const std::string shown = protocol::format_id(*id);
    if (!facts.online)
      wrapped_text("Offline: ID " + shown + " and your password work once this computer is online again.",
                   14.5f, Weight::Semibold, AMBER);
    else if (state == SetupState::Ready)
      wrapped_text("Ready. Connect with ID " + shown + " and your password.", 14.5f, Weight::Semibold, GREEN);
    else
      wrapped_text("Works while you are signed in: ID " + shown +
                       " and your password. Finish the steps above for the rest.",
                   14.5f, Weight::Semibold, AMBER);
  }
  if (facts.helper_installed)
    wrapped_text(
        "After this Mac restarts, log in once before you can type remotely. macOS allows it from then "
        "on (or turn on automatic login in System Settings \u2192 Users & Groups).",
        SIZE_BODY, Weight::Regular, TEXT_MUTED);
  add_space(6.0f);
  if (app.changing_password)
    password_dialog_host(app, true, registered);
  else
    unattended_controls(app, pending);
}

// A cancelled approval is recognised by its text alone, so the side that reports it has to use
// CANCELLED_TEXT unchanged.
bool is_cancelled(const ServiceCommandResult::Failed& failed) {
  return failed.text == setup::CANCELLED_TEXT;
}

// The reason a command failed, as the end of a message.
std::string failure_reason(const ServiceCommandResult::Failed& failed) {
  // Stands between a colon and a further sentence, so it has to end like a sentence itself:
  // "access denied" gives ": access denied. Use Remove it to try again."
  return is_cancelled(failed) ? "the administrator approval was cancelled." : sentence(failed.text);
}

// Without announce, the message already there is left as it is.
void removal_done(App& app, const PendingAdmin& pending) {
  app.helper_outdated = false;
  if (pending.announce) app.setup_message = SetupMessage{std::string(TURNED_OFF_MESSAGE), true};
}

// Relies on app.helper_installed having been read again after the command: together with the
// reported result, it decides what an uninstall or a failed refresh says.
void act_on(App& app, const PendingAdmin& pending, const ServiceCommandResult& result) {
  if (const auto* failed = std::get_if<ServiceCommandResult::Failed>(&result)) {
    switch (pending.task) {
      case AdminTask::Uninstall:
        // The helper may be gone although the command reported a failure.
        if (!app.helper_installed) return removal_done(app, pending);
        app.setup_message = SetupMessage{
            std::string(HELPER_NOT_REMOVED) + ": " + failure_reason(*failed) + " Use Remove it to try again.",
            false};
        return;
      // After a failed refresh the helper still has the older password, so it is marked outdated
      // and its row offers "Update it". If the helper turns out to be missing, this is treated
      // like a failed installation.
      case AdminTask::Refresh:
        if (app.helper_installed) {
          app.helper_outdated = true;
          app.setup_message = SetupMessage{
              std::string(HELPER_OUTDATED) + ": " + failure_reason(*failed) + " Use Update it to try again.",
              false};
          return;
        }
        break;
      case AdminTask::Install:
        break;
    }
    // Nothing is installed: "Set up" is there to try again.
    app.setup_message =
        SetupMessage{is_cancelled(*failed) ? std::string(SET_UP_CANCELLED_MESSAGE) : failed->text, false};
    return;
  }
  if (pending.task == AdminTask::Uninstall) {
    // A command that reported success with the helper still there counts as not removed.
    if (!app.helper_installed) return removal_done(app, pending);
    app.setup_message = SetupMessage{
        std::string(HELPER_NOT_REMOVED) + ": it is still installed. Use Remove it to try again.", false};
    return;
  }
  // Reached after a successful Install or Refresh, so the helper no longer counts as outdated. If
  // the accessibility permission is still missing, the place to give it is opened at once.
  app.helper_outdated = false;
  if (!app.system->accessibility_allowed()) setup::open_accessibility_and_reveal_app(*app.system);
  app.setup_message.reset();
}

}  // namespace

// Empty text stays empty, and is tested first because back() needs a character. "Denied" becomes
// "Denied."; "Denied!" stays.
std::string sentence(std::string text) {
  if (text.empty() || text.back() == '.' || text.back() == '!' || text.back() == '?') return text;
  return text + ".";
}

bool admin_pending(const App& app) {
  return app.service_result.has_value();
}

// Starts one step without waiting for it. With a step already running, no login window, or no
// identity path for Install and Refresh, it returns without a message.
void run_service_command(App& app, AdminTask task, bool announce) {
  if (admin_pending(app) || !setup::login_window_plist_path(*app.system)) return;
  std::vector<std::string> arguments = setup::uninstall_arguments();
  if (task != AdminTask::Uninstall) {
    const auto& identity = app.identity->path();
    if (!identity) return;
    arguments = setup::install_arguments(*identity);
  }
  // The sending end goes with the job to the thread; the receiving end stays in app.service_result
  // for take_admin_result to poll.
  auto [results, receiver] = core::make_queue<ServiceCommandResult>();
  setup::AdminJob job{std::move(results), std::move(arguments), task != AdminTask::Uninstall, app.repaint};
  try {
    // The thread is detached, so nothing joins it. std::ref hands it the system itself, not a
    // copy, so the object behind app.system has to outlive the step; the job is moved in and
    // belongs to the thread.
    std::thread(setup::run_with_admin_rights, std::ref(*app.system), std::move(job)).detach();
  } catch (const std::system_error& error) {
    // std::thread throws when no thread can be started. service_result is not set then, so the
    // buttons stay usable.
    app.setup_message =
        SetupMessage{"Could not start the administrator step: " + sentence(error.what()), false};
    return;
  }
  app.service_result = PendingAdmin{std::move(receiver), task, announce};
}

void take_admin_result(App& app) {
  if (!app.service_result) return;
  auto result = app.service_result->results.try_receive();
  if (!result) {
    // A queue closed without a result ends the pending state here, which gives the buttons back.
    if (app.service_result->results.is_closed()) app.service_result.reset();
    return;
  }
  // Moved out and cleared before acting: a moved-from optional still has a value, so without the
  // reset admin_pending would stay true.
  const PendingAdmin pending = std::move(*app.service_result);
  app.service_result.reset();
  // Read from the system, because a command can report failure with the helper gone or success
  // with it still there; act_on needs the fresh value.
  app.helper_installed = setup::login_window_helper_status(*app.system);
  act_on(app, pending, *result);
  // Hosting restarts after a failed or cancelled step as well as after a successful one.
  restart_hosting(app);
}

void turn_off_lasting_password(App& app) {
  if (admin_pending(app)) return;
  // A password that could not be cleared still opens this computer, at the login screen too:
  // the helper stays with it.
  if (auto cleared = app.identity->set_lasting_password(std::nullopt); !cleared) {
    app.setup_message = SetupMessage{sentence(cleared.error().to_string()), false};
    return;
  }
  std::optional<std::string> error;
  // A failure here does not stop the rest: the password is already cleared, so the helper still
  // has to go.
  if (auto off = setup::set_open_at_sign_in(*app.system, false); !off) error = off.error().to_string();

  if (error)
    app.setup_message = SetupMessage{*error, false};
  else if (app.helper_installed)
    app.setup_message.reset();  // "Turned off" waits until the helper is gone too
  else
    app.setup_message = SetupMessage{std::string(TURNED_OFF_MESSAGE), true};
  // The removal announces "Turned off" only when there was no error before it. If opening at
  // sign-in could not be switched off but the helper is removed, the message about the former
  // stays up.
  if (app.helper_installed) run_service_command(app, AdminTask::Uninstall, !error);
}

void unattended_section(App& app) {
  const AccessFacts facts = access_facts(app);
  const SetupState state = setup_state(facts);
  const session::ServerLinkState link = app.host->status().link;
  const bool registered = std::holds_alternative<session::ServerLinkState::Ready>(link);
  // Fixed before the buttons are drawn: a step started in this frame shows its spinner from the
  // next one.
  const bool pending = admin_pending(app);

  // The ID changed under the lasting password: what was done for it no longer holds, so a success
  // said before ("Password set.") goes when the warning comes.
  if (facts.lost_id && app.setup_message && app.setup_message->ok) app.setup_message.reset();

  setup_state_label(state, facts.online);
  if (state == SetupState::NoPassword) {
    if (facts.lost_id) id_changed(app, *facts.lost_id, pending);
    wrapped_text(facts.login_window ? DESCRIPTION : DESCRIPTION_SIGNED_IN, SIZE_BODY, Weight::Regular,
                 TEXT_MUTED);
    add_space(6.0f);
    password_dialog_host(app, false, registered);
    if (facts.helper_installed) leftover_helper(app, pending);
  } else {
    set_state(app, facts, state, pending, registered);
  }
  // What keeps "Turn on" and "Save" waiting: while the cause is known, the same words as Home's.
  if (const auto* offline = std::get_if<session::ServerLinkState::Offline>(&link))
    offline_lines(offline_words(app.server, *offline));
  else if (!registered)
    wrapped_text("Waiting to connect to the server\u2026", SIZE_BODY, Weight::Regular, TEXT_MUTED);
  // At the card's foot, which may lie below the visible part of the page once the card has taken
  // its other form; the Name and Server sections below stay where they are when it goes.
  form_message("setup-message", app.setup_message ? std::optional(app.setup_message->text) : std::nullopt,
               {.colour = app.setup_message && app.setup_message->ok ? GREEN : RED, .keep_room = true});
}

}  // namespace tovanel::ui
