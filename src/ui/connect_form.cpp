#include "ui/connect_form.hpp"

#include "ui/context.hpp"
#include "ui/style.hpp"
#include "ui/viewing.hpp"

namespace tovanel::ui {

namespace {

constexpr float FIELD_TEXT = 18.0f;

// A label over a field; true when Enter ended the field's editing in this frame.
bool labelled_field(std::string_view label, std::string& value, const TextFieldOptions& options) {
  ImGui::BeginGroup();
  text(label, SIZE_FIELD_LABEL, Weight::Regular, TEXT_MUTED);
  const bool enter = text_field(value, options).enter;
  ImGui::EndGroup();
  return enter;
}

}  // namespace

void connect_section(App& app) {
  text("Control a remote computer", SIZE_SECTION_TITLE, Weight::Semibold, TEXT);
  wrapped_text("Enter the ID and password shown on the other computer.", SIZE_BODY, Weight::Regular,
               TEXT_MUTED);
  add_space(4.0f);

  ImGui::BeginGroup();
  bool connect =
      labelled_field("Remote ID", app.form_id,
                     {.id = "##remote-id", .width = 190.0f, .text_size = FIELD_TEXT, .hint = "123 456 789"});
  beside_last(6.0f);
  connect |= labelled_field("Password", app.form_password,
                            {.id = "##remote-password",
                             .width = 150.0f,
                             .text_size = FIELD_TEXT,
                             .kind = FieldKind::Password,
                             .take_focus = app.focus_password});
  app.focus_password = false;
  beside_last(6.0f);
  ImGui::BeginGroup();
  text(" ", SIZE_FIELD_LABEL, Weight::Regular, TEXT_MUTED);
  connect |= primary_button("Connect", ImVec2(120.0f, 40.0f));
  ImGui::EndGroup();
  ImGui::EndGroup();

  if (connect) check_connect_input(app);
  // A message may also come from a session that ended while the page was not shown.
  form_message("connect-message", app.message, {.colour = AMBER, .again = connect});
}

}  // namespace tovanel::ui
