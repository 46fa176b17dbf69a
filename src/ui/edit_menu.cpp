/*
 * Draws single-line text fields and carries a native menu's choice back to the widget that was
 * clicked. A secondary click in `text_field` or `value_copy_menu` stores a request; once a target
 * is recorded for it, `store_menu_item` pairs the chosen action with that target, and the widget
 * takes it when next drawn. `apply_menu_action` then edits a copy of the text, which goes into the
 * caller's string or, while the field is being edited, through the `live_edit` callback into the
 * toolkit's buffer. The shared state is the `MenuMemory` behind `ui_context()`, so a
 * `UiContextBinding` must be alive.
 */
#include "ui/edit_menu.hpp"

#include "core/utf8.hpp"
#include "ui/context.hpp"
#include "ui/style.hpp"

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>

namespace tovanel::ui {

namespace {

struct ActionInfo {
  MenuAction action;
  std::string_view text;
  std::string_view id;
  char key;
};

// Rows stand in the order of the `MenuAction` values, because `info` uses the value as an index
// without checking it.
constexpr ActionInfo ACTIONS[] = {
    {MenuAction::Cut, "Cut", "tovanel-cut", 'X'},
    {MenuAction::Copy, "Copy", "tovanel-copy", 'C'},
    {MenuAction::Paste, "Paste", "tovanel-paste", 'V'},
    {MenuAction::Delete, "Delete", "tovanel-delete", 0},
    {MenuAction::SelectAll, "Select All", "tovanel-select-all", 'A'},
};

const ActionInfo& info(MenuAction action) {
  return ACTIONS[static_cast<std::size_t>(action)];
}

// Takes in 0x80 to 0x9F as well, which Unicode also counts as control characters.
bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) core::utf8::next(text, pos);
  return n;
}

// The first `max_chars` characters of `text`.
std::string_view first_chars(std::string_view text, std::size_t max_chars) {
  return text.substr(0, byte_offset(text, max_chars));
}

// The selection a field's edit state holds: the selected range, or the caret twice.
std::optional<Selection> field_selection(ImGuiID id) {
  const ImGuiInputTextState* state = ImGui::GetInputTextState(id);
  if (state == nullptr) return std::nullopt;
  const int a = state->HasSelection() ? state->GetSelectionStart() : state->GetCursorPos();
  const int b = state->HasSelection() ? state->GetSelectionEnd() : state->GetCursorPos();
  // A selection dragged leftwards ends before it starts, so the two ends are sorted to keep first
  // ≤ second.
  return Selection(static_cast<std::size_t>(std::min(a, b)), static_cast<std::size_t>(std::max(a, b)));
}

// Hands an action out once and only to its own widget; one addressed to another widget stays
// waiting.
std::optional<MenuAction> take_action_for(ImGuiID id, MenuMemory& memory) {
  if (!memory.action || memory.action->first != id) return std::nullopt;
  const MenuAction action = memory.action->second;
  memory.action.reset();
  return action;
}

// Carries an action into the active field's own edit buffer, which the field shows instead of
// the text it was given while it has the keyboard focus.
struct LiveEdit {
  const std::string* replacement = nullptr;  // the whole new text, or none
  bool select_all = false;
  std::optional<std::size_t> max_chars;
};

// Runs inside the toolkit's input call and reads the `LiveEdit` on `text_field`'s stack. The
// replacement goes in first, so that selecting all and the length limit work on the new text.
int live_edit(ImGuiInputTextCallbackData* data) {
  auto* edit = static_cast<LiveEdit*>(data->UserData);
  if (edit->replacement != nullptr) {
    const int caret = data->CursorPos;
    data->DeleteChars(0, data->BufTextLen);
    data->InsertChars(0, edit->replacement->data(), edit->replacement->data() + edit->replacement->size());
    // The caret stays at its old byte position unless the new text is shorter, and then moves to
    // its end.
    data->CursorPos = std::min(caret, data->BufTextLen);
    data->SelectionStart = data->SelectionEnd = data->CursorPos;
    // Clearing the pointer tells `text_field` that the edit has reached the buffer and need not be
    // written to the caller's string.
    edit->replacement = nullptr;
  }
  if (edit->select_all) {
    data->SelectAll();
    data->CursorPos = data->BufTextLen;
    edit->select_all = false;
  }
  // Cuts typed and pasted text alike, at a character boundary: with a limit of 3, "éabc" is 5
  // bytes, `keep` is 4 and the last byte goes.
  if (edit->max_chars) {
    const std::string_view now(data->Buf, static_cast<std::size_t>(data->BufTextLen));
    const std::size_t keep = byte_offset(now, *edit->max_chars);
    if (keep < now.size())
      data->DeleteChars(static_cast<int>(keep), data->BufTextLen - static_cast<int>(keep));
  }
  return 0;
}

// The field's margin above and below its text: at least 9, and enough to make the field as high
// as the other controls.
float field_margin_y(float text_size) {
  return std::max(9.0f, (INTERACT_HEIGHT - text_size) / 2);
}

// Copy needs no selection, since `apply_menu_action` then copies the whole text; Cut does need
// one.
std::vector<MenuItem> field_items(FieldKind kind, std::string_view text, std::optional<Selection> selection) {
  const bool selected = selection && selection->first < selection->second;
  const bool plain = kind == FieldKind::Plain;
  return {{MenuAction::Cut, plain && selected},
          {MenuAction::Copy, plain && !text.empty()},
          {MenuAction::Paste, true},
          {MenuAction::SelectAll, !text.empty()}};
}

}  // namespace

std::string_view menu_text(MenuAction action) {
  return info(action).text;
}

std::string_view menu_item_id(MenuAction action) {
  return info(action).id;
}

char menu_shortcut_key(MenuAction action) {
  return info(action).key;
}

std::optional<MenuAction> menu_action_for_id(std::string_view id) {
  for (const ActionInfo& a : ACTIONS)
    if (a.id == id) return a.action;
  return std::nullopt;
}

void push_menu_request(MenuRequest request) {
  ui_context().menu.request = std::move(request);
}

std::optional<MenuRequest> take_menu_requests() {
  return std::exchange(ui_context().menu.request, std::nullopt);
}

void store_menu_item(std::string_view item_id) {
  MenuMemory& memory = ui_context().menu;
  const auto action = menu_action_for_id(item_id);
  if (!action || !memory.target) return;
  memory.action = std::make_pair(*memory.target, *action);
}

void set_menu_target(ImGuiID widget) {
  ui_context().menu.target = widget;
}

std::string paste_line(std::string_view clipboard) {
  // Without a newline, `find` gives npos and the whole text is the line. "a\tb\r\nc" becomes "ab":
  // the tab is dropped as a control character.
  std::string_view line = clipboard.substr(0, clipboard.find('\n'));
  if (line.size() < clipboard.size() && line.ends_with('\r')) line.remove_suffix(1);
  std::string out;
  for (std::size_t pos = 0; pos < line.size();) {
    const char32_t c = core::utf8::next(line, pos);
    if (!is_control(c)) core::utf8::append(out, c);
  }
  return out;
}

// The callbacks are plain function pointers and can capture nothing, so they look the clipboard up
// through `ui_context()` at each call.
void connect_toolkit_clipboard(ImGuiIO& io) {
  io.SetClipboardTextFn = [](void*, const char* text) {
    const Clipboard& clipboard = ui_context().clipboard;
    if (clipboard.set) (void)clipboard.set(text != nullptr ? text : "");
  };
  io.GetClipboardTextFn = [](void*) -> const char* {
    const Clipboard& clipboard = ui_context().clipboard;
    const auto text = clipboard.get ? clipboard.get() : std::nullopt;
    // The toolkit gets a bare pointer, so the string is kept in the menu's memory, where it
    // outlives the call until the next read replaces it.
    std::string& pasted = ui_context().menu.pasted;
    pasted = text ? paste_line(*text) : std::string();
    return pasted.c_str();
  };
}

std::size_t byte_offset(std::string_view text, std::size_t index) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < index && pos < text.size(); ++i) core::utf8::next(text, pos);
  return pos;
}

bool apply_menu_action(MenuAction action, std::string& text, std::optional<Selection> selection,
                       std::optional<std::size_t> max_chars, const Clipboard& clipboard) {
  const std::size_t n = char_count(text);
  // The text may have become shorter since the selection was remembered, so both ends are limited
  // to its length. Without a selection both are the end: Paste appends there and Cut removes
  // nothing.
  const std::size_t start = selection ? std::min(selection->first, n) : n;
  const std::size_t end = selection ? std::min(selection->second, n) : n;
  // Keeps `e - s` from wrapping around if a selection's second end lies before its first.
  const std::size_t s = byte_offset(text, start), e = std::max(s, byte_offset(text, end));
  const std::string_view selected = std::string_view(text).substr(s, e - s);
  switch (action) {
    case MenuAction::Cut:
      // `selected` is a view into `text`, so it must be handed over before the erase.
      if (clipboard.set) clipboard.set(selected);
      text.erase(s, e - s);
      return true;
    case MenuAction::Copy:
      if (clipboard.set) clipboard.set(start >= end ? std::string_view(text) : selected);
      return false;
    case MenuAction::Paste: {
      const auto pasted = clipboard.get ? clipboard.get() : std::nullopt;
      if (!pasted) return false;
      std::string line = paste_line(*pasted);
      if (max_chars) {
        // The selected characters are about to go, so they free room. With "hello", 1 to 3
        // selected and a limit of 6, 3 are kept and 3 fit: pasting "wxyz" gives "hwxylo".
        const std::size_t kept = n - char_count(selected);
        line = std::string(first_chars(line, *max_chars > kept ? *max_chars - kept : 0));
      }
      text.replace(s, e - s, line);
      return true;
    }
    case MenuAction::Delete:
      text.erase(s, e - s);
      return true;
    case MenuAction::SelectAll:
      return false;
  }
  return false;
}

ImVec2 text_field_size(const TextFieldOptions& options) {
  return ImVec2(options.width, options.text_size + 2 * field_margin_y(options.text_size));
}

TextFieldResult text_field(std::string& text, const TextFieldOptions& options) {
  MenuMemory& memory = ui_context().menu;
  const ImGuiID id = ImGui::GetID(options.id);
  TextFieldResult result;

  // While active, the field shows the toolkit's edit buffer, so a change to `text` alone would not
  // appear.
  const bool active = ImGui::GetActiveID() == id && ImGui::GetInputTextState(id) != nullptr;
  LiveEdit live{nullptr, false, options.max_chars};
  // Declared out here because `live.replacement` points to it until the input call below has run.
  std::string replaced;
  if (const auto action = take_action_for(id, memory)) {
    // A copy, since the stored selection is reset once the action has changed the text it was
    // measured in.
    const auto remembered = memory.selections[id];
    if (*action == MenuAction::SelectAll) {
      memory.select_all.insert(id);
      memory.selections[id] = Selection(0, char_count(text));
    } else {
      replaced = text;
      if (apply_menu_action(*action, replaced, remembered, options.max_chars, ui_context().clipboard)) {
        memory.selections[id].reset();
        // Compared, because Cut and Paste return true even when the text comes out the same.
        result.changed = replaced != text;
        if (active)
          live.replacement = &replaced;
        else
          text = replaced;
      }
    }
  }

  // Has `live_edit` run in each frame in which the field is active, which also enforces
  // `max_chars` on typed text.
  ImGuiInputTextFlags flags = ImGuiInputTextFlags_CallbackAlways;
  if (options.kind == FieldKind::Password) flags |= ImGuiInputTextFlags_Password;
  // The request stays in the set until the field is active. An inactive field asks for the focus
  // with its text selected; an active one is selected by the callback.
  if (memory.select_all.contains(id)) {
    if (active) {
      live.select_all = true;
    } else {
      flags |= ImGuiInputTextFlags_AutoSelectAll;
      ImGui::SetKeyboardFocusHere(0);
    }
  }
  // Callers ask in one frame only, so typing is never held back for long.
  if (options.take_focus) {
    // Offset 0 means the next widget, so this has to come before the input call.
    ImGui::SetKeyboardFocusHere(0);
    ui_context().focus_moving();
  }

  // An empty field starts at its left edge. The toolkit keeps a field's horizontal scroll while
  // it has the keyboard, so one that was sent a line longer than itself and then took the
  // keyboard back would show its hint scrolled as that line was, cut at its start.
  if (text.empty() && live.replacement == nullptr)
    if (ImGuiInputTextState* state = ImGui::GetInputTextState(id)) state->ScrollX = 0.0f;

  ImGui::PushFont(font(options.text_size));
  ImGui::PushStyleColor(ImGuiCol_Text, TEXT);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(12.0f, field_margin_y(options.text_size)));
  ImGui::SetNextItemWidth(options.width);
  if (options.hint != nullptr)
    result.changed |= ImGui::InputTextWithHint(options.id, options.hint, &text, flags, live_edit, &live);
  else
    result.changed |= ImGui::InputText(options.id, &text, flags, live_edit, &live);
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
  ImGui::PopFont();
  note_control(options.id);

  // The item queries from here on refer to the last item drawn, so no other widget may come
  // between the field and them.
  if (ImGui::IsItemHovered() || ImGui::IsItemActive())
    ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), ACCENT,
                                        ImGui::GetStyle().FrameRounding, 0, 1.0f);
  if (ImGui::IsItemActive()) memory.select_all.erase(id);
  // The field lost its edit state before its callback ran: the text it was given is the text.
  if (live.replacement != nullptr) text = replaced;

  result.lost_focus = ImGui::IsItemDeactivated();
  // Losing the focus by a click or Tab is not Enter, so the key must go down in the same frame;
  // false leaves out key repeats.
  result.enter = result.lost_focus && (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
                                       ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false));

  if (ImGui::IsItemHovered() && ImGui::IsMouseClicked(ImGuiMouseButton_Right)) {
    // Remembered now, because the action comes back in a later frame, when the toolkit's edit
    // state may have changed or gone to another field.
    memory.selections[id] = field_selection(id);
    push_menu_request({field_items(options.kind, text, memory.selections[id]), id});
  }
  return result;
}

bool value_copy_menu(ImGuiID widget) {
  MenuMemory& memory = ui_context().menu;
  if (ImGui::IsItemHovered() && ImGui::IsMouseClicked(ImGuiMouseButton_Right))
    push_menu_request({{{MenuAction::Copy, true}}, widget});
  // Only reports the choice; putting the value on the clipboard is up to the caller. No waiting
  // action compares unequal to Copy.
  const auto action = take_action_for(widget, memory);
  return action == MenuAction::Copy;
}

}  // namespace tovanel::ui
