#include "ui/recent_list.hpp"

#include "protocol/ids.hpp"
#include "ui/context.hpp"
#include "ui/recent.hpp"
#include "ui/style.hpp"

#include <algorithm>

namespace tovanel::ui {

namespace {

constexpr float NAME_SIZE = 15.5f;
constexpr float ID_SIZE = 15.0f;
constexpr float RENAME_WIDTH = 220.0f;

// The natural width of a secondary button with this label.
float button_width(std::string_view label) {
  return text_width(label, 14.0f, Weight::Semibold) + 2 * ImGui::GetStyle().FramePadding.x;
}

// A text at `x`, centred on the row, that reacts to the primary button like a button; true when
// clicked.
bool clickable_text(const char* id, std::string_view value, ImFont* f, ImU32 colour, float x, float row_top) {
  const ImVec2 size = f->CalcTextSizeA(f->FontSize, FLT_MAX, 0.0f, value.data(), value.data() + value.size());
  ImGui::SetCursorScreenPos(ImVec2(x, row_top + (INTERACT_HEIGHT - size.y) / 2));
  const bool clicked = ImGui::InvisibleButton(id, ImVec2(std::max(size.x, 1.0f), size.y));
  ImGui::GetWindowDrawList()->AddText(f, f->FontSize, ImGui::GetItemRectMin(), colour, value.data(),
                                      value.data() + value.size());
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return clicked;
}

void normal_row(const RecentPc& pc, std::optional<RenameState>& rename, RecentResults& results, float left,
                float right, float top, std::uint64_t now) {
  constexpr std::string_view REMOVE = "Remove", RENAME = "Rename";
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const float remove_x = right - button_width(REMOVE);
  const float rename_x = remove_x - spacing - button_width(RENAME);

  // A long name never runs under the buttons.
  ImGui::PushClipRect(ImVec2(left, top), ImVec2(rename_x - spacing, top + INTERACT_HEIGHT), true);
  const std::string name = pc.name + "   ";
  bool clicked = clickable_text("name", name, font(NAME_SIZE), TEXT, left, top);
  const float id_x = ImGui::GetItemRectMax().x;
  clicked |= clickable_text("id", protocol::format_id(pc.id),
                            font(ID_SIZE, Weight::Regular, Family::Monospace), ACCENT_TEXT, id_x, top);
  const std::string about =
      "\u00B7 " + std::string(system_label(pc.os)) + " \u00B7 " + age_text(pc.last, now);
  const float about_x = ImGui::GetItemRectMax().x + spacing;
  ImGui::SetCursorScreenPos(ImVec2(about_x, top + (INTERACT_HEIGHT - SIZE_FIELD_LABEL) / 2));
  text(about, SIZE_FIELD_LABEL, Weight::Regular, TEXT_MUTED);
  ImGui::PopClipRect();
  if (clicked) results.clicked = pc.id;

  ImGui::SetCursorScreenPos(ImVec2(rename_x, top));
  if (secondary_button(RENAME)) {
    results.clicked.reset();
    rename = RenameState{pc.id, pc.name};
  }
  ImGui::SetCursorScreenPos(ImVec2(remove_x, top));
  if (secondary_button(REMOVE)) results.removed = pc.id;
}

void renaming_row(RenameState& rename, RecentResults& results, std::optional<RenameState>& slot, float left,
                  float top) {
  ImGui::SetCursorScreenPos(ImVec2(left, top));
  const auto field = text_field(rename.text, {.id = "##rename",
                                              .width = RENAME_WIDTH,
                                              .text_size = SIZE_BODY,
                                              .max_chars = protocol::MAX_NAME_CHARS,
                                              .take_focus = rename.take_focus});
  rename.take_focus = false;
  bool commit = field.enter;
  beside_last(ImGui::GetStyle().ItemSpacing.x);
  commit |= secondary_button("Save");
  beside_last(ImGui::GetStyle().ItemSpacing.x);
  if (secondary_button("Cancel")) {
    slot.reset();
    return;
  }
  if (commit) results.rename_committed = true;
}

}  // namespace

RecentResults recent_section(const std::vector<RecentPc>& recent, std::optional<RenameState>& rename,
                             std::uint64_t now) {
  RecentResults results;
  text("Recent", SIZE_SECTION_TITLE, Weight::Semibold, TEXT);
  wrapped_text("Computers you reached with their own password. Click one, then type its password.", SIZE_BODY,
               Weight::Regular, TEXT_MUTED);
  add_space(4.0f);

  const float left = ImGui::GetCursorScreenPos().x;
  const float width = ImGui::GetContentRegionAvail().x;
  for (std::size_t i = 0; i < recent.size(); ++i) {
    const RecentPc& pc = recent[i];
    const float top = ImGui::GetCursorScreenPos().y;
    ImGui::PushID(static_cast<int>(i));
    if (rename && rename->id == pc.id)
      renaming_row(*rename, results, rename, left, top);
    else
      normal_row(pc, rename, results, left, left + width, top, now);
    ImGui::PopID();
    // The row's whole height, for the card and the next row.
    ImGui::SetCursorScreenPos(ImVec2(left, top));
    ImGui::Dummy(ImVec2(width, INTERACT_HEIGHT));
  }
  return results;
}

void apply_recent_results(App& app, const RecentResults& results) {
  if (results.clicked) {
    app.form_id = protocol::format_id(*results.clicked);
    app.form_password.clear();
    app.message.reset();
    // The password field asks for the focus when it is drawn next, in the next frame.
    app.focus_password = true;
    ui_context().focus_moving();
  }
  if (results.rename_committed && app.rename_state) {
    const RenameState rename = std::move(*app.rename_state);
    app.rename_state.reset();
    rename_recent(app.recent, rename.id, rename.text);
    save_settings(app);
  }
  if (results.removed) {
    remove_recent(app.recent, *results.removed);
    save_settings(app);
  }
}

}  // namespace tovanel::ui
