/*
 * Draws the recent computers as rows and applies what the user did in them. Drawing leaves the
 * list itself unchanged: recent_section notes clicks, removals and committed names in a
 * RecentResults, and apply_recent_results changes the App afterwards, so no row vanishes while the
 * loop still runs over the list. The rename state is the exception, since the rows start and
 * cancel a rename directly. At most one row is in rename form at a time, because there is a single
 * state for the section.
 */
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

// A text at the cursor, `width` wide at most (it wraps when it is wider), that reacts to the
// primary button like a button; true when clicked.
bool clickable_text(const char* id, std::string_view value, float size, Family family, ImU32 colour,
                    float width) {
  // Measured with the same width limit that the drawing below wraps to, so the clickable box
  // matches the text.
  const ImVec2 shown = text_size(value, size, Weight::Regular, width, family);
  // ImGui does not accept a button of zero width, which an empty text would give.
  const bool clicked = ImGui::InvisibleButton(id, ImVec2(std::max(shown.x, 1.0f), shown.y));
  ImFont* f = font(size, Weight::Regular, family);
  ImGui::GetWindowDrawList()->AddText(f, f->FontSize, ImGui::GetItemRectMin(), colour, value.data(),
                                      value.data() + value.size(),
                                      wrap_for(value, size, Weight::Regular, family, width));
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return clicked;
}

void normal_row(const RecentPc& pc, std::optional<RenameState>& rename, RecentResults& results,
                std::uint64_t now) {
  constexpr std::string_view REMOVE = "Remove", RENAME = "Rename";
  const float width = ImGui::GetContentRegionAvail().x;
  // The spaces belong to the clickable text, so the gap before the ID reacts as well.
  const std::string name = pc.name + "   ";
  const std::string id = protocol::format_id(pc.id);
  const std::string about =
      "\u00B7 " + std::string(system_label(pc.os)) + " \u00B7 " + age_text(pc.last, now);
  const RowItem items[] = {{text_size(name, NAME_SIZE, Weight::Regular, width)},
                           {text_size(id, ID_SIZE, Weight::Regular, width, Family::Monospace)},
                           {text_size(about, SIZE_FIELD_LABEL, Weight::Regular, width)},
                           {secondary_button_size(REMOVE), true},
                           {secondary_button_size(RENAME), true}};
  const Row row(items, INTERACT_HEIGHT);

  row.place(0);
  bool clicked = clickable_text("name", name, NAME_SIZE, Family::Proportional, TEXT, row.rect(0).GetWidth());
  row.place(1);
  // With |= the ID is drawn and handled even when the name was clicked; a short-circuiting ||
  // would skip it.
  clicked |= clickable_text("id", id, ID_SIZE, Family::Monospace, ACCENT_TEXT, row.rect(1).GetWidth());
  row.place(2);
  text_within(about, SIZE_FIELD_LABEL, Weight::Regular, TEXT_MUTED, row.rect(2).GetWidth());
  if (clicked) results.clicked = pc.id;

  row.place(3);
  if (secondary_button(REMOVE)) results.removed = pc.id;
  row.place(4);
  if (secondary_button(RENAME)) {
    // Starting a rename wins over a click noted in the same frame, which would move the focus to
    // the password field.
    results.clicked.reset();
    // This replaces a rename under way in another row, and the text typed there is dropped.
    rename = RenameState{pc.id, pc.name};
  }
}

// `rename` refers to the value held inside `slot`, so it must not be touched once `slot` is reset.
void renaming_row(RenameState& rename, RecentResults& results, std::optional<RenameState>& slot) {
  const TextFieldOptions field{.id = "##rename",
                               .width = RENAME_WIDTH,
                               .text_size = SIZE_BODY,
                               .max_chars = protocol::MAX_NAME_CHARS,
                               .take_focus = rename.take_focus};
  constexpr std::string_view SAVE = "Save", CANCEL = "Cancel";
  const RowItem items[] = {
      {text_field_size(field)}, {secondary_button_size(SAVE)}, {secondary_button_size(CANCEL)}};
  const Row row(items, INTERACT_HEIGHT);
  row.place(0);
  const auto edited = text_field(rename.text, field);
  // Asked for once only, or the field would claim the focus again in each frame.
  rename.take_focus = false;
  bool commit = edited.enter;
  row.place(1);
  commit |= secondary_button(SAVE);
  row.place(2);
  // Cancel returns before the commit is noted, so it wins over Enter in the same frame.
  if (secondary_button(CANCEL)) {
    slot.reset();
    return;
  }
  // The state stays filled here, since apply_recent_results still needs its ID and text.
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

  for (std::size_t i = 0; i < recent.size(); ++i) {
    const RecentPc& pc = recent[i];
    // Widget names such as "name" and "id" repeat in each row; the index keeps them apart.
    ImGui::PushID(static_cast<int>(i));
    if (rename && rename->id == pc.id)
      renaming_row(*rename, results, rename);
    else
      normal_row(pc, rename, results, now);
    ImGui::PopID();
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
    // The state is moved out first, so the ID and text outlive the reset that ends the rename.
    const RenameState rename = std::move(*app.rename_state);
    app.rename_state.reset();
    rename_recent(app.recent, rename.id, rename.text);
    save_settings(app);
  }
  // The entry is named by ID, not by position, so the steps above cannot make it point at another
  // row.
  if (results.removed) {
    remove_recent(app.recent, *results.removed);
    save_settings(app);
  }
}

}  // namespace tovanel::ui
