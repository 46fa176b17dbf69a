#include "ui/viewing.hpp"

#include "media/utf8.hpp"
#include "protocol/ids.hpp"
#include "ui/style.hpp"

#include <cmath>

namespace tovanel::ui {

void check_connect_input(App& app) {
  const std::string id = protocol::normalize_id(app.form_id);
  if (!protocol::is_computer_id(id)) {
    app.message = std::string(ENTER_ID_MESSAGE);
    return;
  }
  // The server would pair this window with its own hosting: the picture would show itself, and
  // the pointer sent to this screen would jump out of the window.
  const session::ServerLinkState link = app.host ? app.host->status().link : session::ServerLinkState();
  if (const auto* own = std::get_if<session::ServerLinkState::Ready>(&link); own && own->id == id) {
    app.message = std::string(OWN_ID_MESSAGE);
    return;
  }
  const std::string password(media::utf8::trim_white_space(app.form_password));
  if (password.empty()) {
    app.message = std::string(ENTER_PASSWORD_MESSAGE);
    return;
  }
  app.message.reset();
  app.reconnect_plan.reset();
  start_viewer(app, id, password, std::nullopt);
}

void start_viewer(App& app, const std::string& id, const std::string& password,
                  std::optional<Clock::time_point> deadline) {
  session::ViewerOptions options;
  options.save_dir = app.session_context.save_dir;
  options.name = app.session_context.name;
  options.no_clipboard = app.session_context.clipboard_off;
  session::ViewerHandle handle =
      app.starters.viewer(app.server, id, password, std::move(options), app.repaint);
  app.end_viewer_session();
  app.viewer_session.emplace(ViewerSession{.screen = RemoteScreen(std::move(handle)),
                                           .remote_id = id,
                                           .password = password,
                                           .reconnect_deadline = deadline});
}

void apply_end_rules(App& app, const ViewerSession& ended, const session::SessionState::Ended& end,
                     Clock::time_point now) {
  using session::EndReason;
  // The person at the other computer chose to end it: coming back by itself would undo that. Or
  // the other computer left while it held this side's answer to its challenge: another attempt
  // would hand it one more guess, so only the person tries again, with the end text saying so.
  if (end.reason == EndReason::EndedByHostUser || end.reason == EndReason::LeftDuringCheck) {
    app.reconnect_plan.reset();
    app.message = end.text;
    return;
  }
  // The other computer left without a word, or went silent: it may well be back in a moment.
  if (ended.reached_connected &&
      (end.reason == EndReason::HostLeft || end.reason == EndReason::ConnectionLost)) {
    app.reconnect_plan =
        ReconnectPlan{ended.remote_id, ended.password, now + RECONNECT_PERIOD, now + RECONNECT_PAUSE};
    app.message = std::string(RECONNECTING_MESSAGE);
    return;
  }
  if (ended.reconnect_deadline) {
    // A refused password, or a computer that cannot prove it knows it, will not change by trying
    // again.
    const bool hopeless = end.reason == EndReason::PasswordRefused || end.reason == EndReason::HostUnproven;
    if (now < *ended.reconnect_deadline && !hopeless) {
      app.reconnect_plan =
          ReconnectPlan{ended.remote_id, ended.password, *ended.reconnect_deadline, now + RECONNECT_PAUSE};
      app.message = std::string(RECONNECTING_MESSAGE);
    } else {
      app.reconnect_plan.reset();
      app.message = std::string(RECONNECT_FAILED_MESSAGE);
    }
    return;
  }
  app.message = end.text;
}

void run_reconnect_timer(App& app, Clock::time_point now) {
  if (app.viewer_session || !app.reconnect_plan) return;
  if (now >= app.reconnect_plan->next_try) {
    const ReconnectPlan plan = std::move(*app.reconnect_plan);
    app.reconnect_plan.reset();
    start_viewer(app, plan.id, plan.password, plan.deadline);
    return;
  }
  ui_context().repaint_after(app.reconnect_plan->next_try - now);
}

bool login_switch_overlay(std::string_view id) {
  const float width = ImGui::GetContentRegionAvail().x;
  ImGui::Dummy(ImVec2(0, std::round(ImGui::GetContentRegionAvail().y * 0.35f)));
  const float left = ImGui::GetCursorPosX();
  const auto centred = [&](float item_width) {
    ImGui::SetCursorPosX(left + std::max(0.0f, (width - item_width) / 2));
  };

  centred(INTERACT_HEIGHT);
  spinner();
  const std::string title = "Reconnecting to " + protocol::format_id(id) + "\u2026";
  centred(text_width(title, SIZE_SECTION_TITLE, Weight::Semibold));
  text(title, SIZE_SECTION_TITLE, Weight::Semibold, TEXT);
  constexpr std::string_view EXPLANATION =
      "The connection to the other computer was lost. Trying to connect again for a little while.";
  centred(text_width(EXPLANATION, SIZE_BODY));
  text(EXPLANATION, SIZE_BODY, Weight::Regular, TEXT_MUTED);
  ImGui::Dummy(ImVec2(0, 2));
  const float button = text_width("Cancel", 14.0f, Weight::Semibold) + 2 * ImGui::GetStyle().FramePadding.x;
  centred(button);
  return secondary_button("Cancel");
}

}  // namespace tovanel::ui
