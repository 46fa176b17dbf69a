#include "ui/password_dialog.hpp"

#include "setup/sign_in.hpp"
#include "ui/style.hpp"
#include "ui/unattended.hpp"

namespace tovanel::ui {

namespace {

constexpr float FIELD_WIDTH = 220.0f;

}  // namespace

void password_dialog_host(App& app, bool change, bool registered) {
  ImGui::BeginGroup();
  (void)text_field(app.new_password, {.id = "##new-password",
                                      .width = FIELD_WIDTH,
                                      .text_size = SIZE_BODY,
                                      .kind = FieldKind::Password,
                                      .hint = change ? "New password" : "Password (8+ characters)"});
  beside_last(ImGui::GetStyle().ItemSpacing.x);
  (void)text_field(app.password_again, {.id = "##password-again",
                                        .width = FIELD_WIDTH,
                                        .text_size = SIZE_BODY,
                                        .kind = FieldKind::Password,
                                        .hint = "Type it again"});
  beside_last(ImGui::GetStyle().ItemSpacing.x);
  if (primary_button(change ? "Save" : "Turn on", ImVec2(0, 0), can_save_password(app, registered)))
    save_lasting_password(app, change);
  if (change) {
    beside_last(ImGui::GetStyle().ItemSpacing.x);
    if (secondary_button("Cancel")) {
      app.changing_password = false;
      app.new_password.clear();
      app.password_again.clear();
    }
  }
  ImGui::EndGroup();
}

bool can_save_password(const App& app, bool registered) {
  return !app.new_password.empty() && registered && !admin_pending(app);
}

void save_lasting_password(App& app, bool change) {
  if (app.new_password != app.password_again) {
    app.setup_message = SetupMessage{std::string(PASSWORDS_DIFFER_MESSAGE), false};
    return;
  }
  if (auto saved = app.identity->set_lasting_password(app.new_password); !saved) {
    app.setup_message = SetupMessage{sentence(saved.error().to_string()), false};
    return;
  }
  app.new_password.clear();
  app.password_again.clear();
  app.changing_password = false;

  // An installed helper keeps the old secret until it gets this computer's new identity file.
  const bool refresh = app.helper_installed;
  bool opens_at_sign_in = true;
  if (!setup::open_at_sign_in_enabled(*app.system)) {
    if (auto on = setup::set_open_at_sign_in(*app.system, true); !on) {
      app.setup_message =
          SetupMessage{"Password saved, but opening at sign-in failed: " + on.error().to_string(), false};
      opens_at_sign_in = false;
    }
  }
  if (opens_at_sign_in)
    app.setup_message = SetupMessage{change ? "Password changed." : "Password set.", true};
  if (refresh)
    run_service_command(app, AdminTask::Refresh);
  else if (!change && opens_at_sign_in)
    run_service_command(app, AdminTask::Install);
}

}  // namespace tovanel::ui
