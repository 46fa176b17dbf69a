/*
 * Draws the lasting-password row and carries out its save. The typed texts live in the App from
 * frame to frame, and a click on the primary button runs the whole save within that frame. The
 * save goes in stages: compare the texts, store the password, write the start-at-sign-in entry,
 * start a helper command. A failure in the first two stages returns with the fields still filled;
 * a failure in the third leaves the password saved.
 */
#include "ui/password_dialog.hpp"

#include "setup/sign_in.hpp"
#include "ui/style.hpp"
#include "ui/unattended.hpp"

#include <vector>

namespace tovanel::ui {

namespace {

constexpr float FIELD_WIDTH = 220.0f;

}  // namespace

void password_dialog_host(App& app, bool change, bool registered) {
  const TextFieldOptions first{.id = "##new-password",
                               .width = FIELD_WIDTH,
                               .text_size = SIZE_BODY,
                               .kind = FieldKind::Password,
                               .hint = change ? "New password" : "Password (8+ characters)"};
  const TextFieldOptions again{.id = "##password-again",
                               .width = FIELD_WIDTH,
                               .text_size = SIZE_BODY,
                               .kind = FieldKind::Password,
                               .hint = "Type it again"};
  const std::string_view save = change ? "Save" : "Turn on";
  constexpr std::string_view CANCEL = "Cancel";
  // The order here gives the indexes that place() takes below; index 3 exists only in the change
  // form.
  std::vector<RowItem> items = {
      {text_field_size(first)}, {text_field_size(again)}, {primary_button_size(save)}};
  if (change) items.push_back({secondary_button_size(CANCEL)});
  const Row row(items);
  row.place(0);
  (void)text_field(app.new_password, first);
  row.place(1);
  (void)text_field(app.password_again, again);
  row.place(2);
  if (primary_button(save, ImVec2(0, 0), can_save_password(app, registered)))
    save_lasting_password(app, change);
  if (change) {
    row.place(3);
    if (secondary_button(CANCEL)) {
      app.changing_password = false;
      app.new_password.clear();
      app.password_again.clear();
    }
  }
}

// The two texts are not compared here, so a mismatch leaves the button enabled and is reported
// after the click.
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

  keep_server_for_sign_in(app);

  // An installed helper keeps the old secret until it gets this computer's new identity file.
  const bool refresh = app.helper_installed;
  bool opens_at_sign_in = true;
  std::string done = change ? "Password changed." : "Password set.";
  // An entry already in place is left alone, and the message then stays "Password changed." or
  // "Password set."
  if (!setup::open_at_sign_in_enabled(*app.system)) {
    if (auto on = setup::set_open_at_sign_in(*app.system, true); !on) {
      app.setup_message =
          SetupMessage{"Password saved, but opening at sign-in failed: " + on.error().to_string(), false};
      opens_at_sign_in = false;
    } else {
      done += " " + std::string(OPENS_AT_SIGN_IN_NOW);
    }
  }
  // Skipped after a failed sign-in entry, whose red message would otherwise be overwritten.
  if (opens_at_sign_in) app.setup_message = SetupMessage{std::move(done), true};
  // An installed helper is refreshed even when the sign-in entry failed, since the secret has
  // changed either way. A first installation also needs that entry to be in place, and a change
  // without a helper starts no command.
  if (refresh)
    run_service_command(app, AdminTask::Refresh);
  else if (!change && opens_at_sign_in)
    run_service_command(app, AdminTask::Install);
}

}  // namespace tovanel::ui
