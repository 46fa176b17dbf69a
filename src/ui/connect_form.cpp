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
  // A message that has just come (from this form, or from a session that ended while the page was
  // not shown) is brought into view: at the window's smallest size it lies below the visible part
  // of the page, and nothing else would show that anything happened.
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID shown_key = ImGui::GetID("shown-message");
  const ImGuiID shown = app.message ? ImHashStr(app.message->c_str()) : 0;
  const bool fresh = app.message && (connect || storage->GetInt(shown_key) != static_cast<int>(shown));
  storage->SetInt(shown_key, static_cast<int>(shown));
  if (!app.message) return;
  wrapped_text(*app.message, SIZE_BODY, Weight::Regular, AMBER);
  note_control(*app.message);
  if (fresh) {
    ImGui::ScrollToItem(ImGuiScrollFlags_KeepVisibleEdgeY);
    ui_context().repaint_after(Clock::duration::zero());
  }
}

}  // namespace tovanel::ui
