#include "ui/chat_window.hpp"

#include "core/utf8.hpp"
#include "ui/context.hpp"
#include "ui/files_window.hpp"
#include "ui/style.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace tovanel::ui {

namespace {

constexpr float MIN_FIELD_WIDTH = 80.0f;
constexpr float SEND_ROOM = 96.0f;  // beside the field: the Send button and the space before it
constexpr float LINE_SPACING = 6.0f;
constexpr float SPEAKER_SIZE = 15.0f;
constexpr float HEADING_SIZE = 17.0f;

void heading(std::string_view value) {
  text(value, HEADING_SIZE, Weight::Semibold, TEXT);
}

float heading_height() {
  return text_size("Chat", HEADING_SIZE, Weight::Semibold).y;
}

// One line: the speaker, then the text, as a row that wraps within the width: a text that does
// not fit beside the speaker goes under it, and wraps there when it is wider still. A speaker too
// long for the line (a name may have 40 wide letters) is cut short with an ellipsis. A secondary
// click on the line offers Copy, which puts the text on the clipboard.
void chat_bubble(const media::ChatLine& line, std::string_view other) {
  const float width = ImGui::GetContentRegionAvail().x;
  const std::string speaker = elided(chat_speaker(line, other), SPEAKER_SIZE, Weight::Semibold,
                                     width - text_width(":", SPEAKER_SIZE, Weight::Semibold)) +
                              ":";
  const RowItem items[] = {{text_size(speaker, SPEAKER_SIZE, Weight::Semibold)},
                           {text_size(line.text, SIZE_BODY, Weight::Regular, width)}};
  const ImVec2 start = ImGui::GetCursorScreenPos();
  {
    const Row row(items, width, 0.0f);
    row.place(0);
    text(speaker, SPEAKER_SIZE, Weight::Semibold, line.mine ? ACCENT_TEXT : AMBER);
    note_control(speaker);
    row.place(1);
    text_within(line.text, SIZE_BODY, Weight::Regular, TEXT, row.rect(1).GetWidth());
    note_control(line.text);
  }
  // The whole line as one item, for its edit menu.
  const ImVec2 size = ImGui::GetItemRectSize();
  ImGui::SetCursorScreenPos(start);
  ImGui::InvisibleButton("line", ImVec2(std::max(size.x, 1.0f), std::max(size.y, 1.0f)));
  if (value_copy_menu(ImGui::GetItemID())) {
    if (const auto& set = ui_context().clipboard.set) set(line.text);
    ImGui::SetClipboardText(line.text.c_str());
  }
}

void chat_messages(const std::vector<media::ChatLine>& lines, std::string_view other) {
  if (lines.empty()) {
    text("No messages yet.", SIZE_BODY, Weight::Regular, TEXT_MUTED);
    return;
  }
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, LINE_SPACING));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ImGui::PushID(static_cast<int>(i));
    chat_bubble(lines[i], other);
    ImGui::PopID();
  }
  ImGui::PopStyleVar();
}

constexpr std::string_view SEND = "Send";

TextFieldOptions chat_field_options(bool take_focus) {
  return {.id = "##chat-input",
          .width = std::max(ImGui::GetContentRegionAvail().x - SEND_ROOM, MIN_FIELD_WIDTH),
          .text_size = SIZE_BODY,
          .hint = "Type a message",
          .take_focus = take_focus};
}

// The field, then Send; in a very narrow panel Send goes under the field.
std::array<RowItem, 2> chat_input_items(const TextFieldOptions& options) {
  return {RowItem{text_field_size(options)}, RowItem{primary_button_size(SEND)}};
}

// The message field and Send. After a message goes out the field asks for the keyboard focus
// again, so that the next one can be typed at once: Enter took the focus from it, and the keys
// that come meanwhile wait in the input queue until it has the focus back.
std::optional<std::string> chat_input(std::string& draft) {
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID focus_again = ImGui::GetID("##chat-focus");
  const bool take_focus = storage->GetBool(focus_again);
  storage->SetBool(focus_again, false);

  const TextFieldOptions options = chat_field_options(take_focus);
  const auto items = chat_input_items(options);
  const Row row(items);
  row.place(0);
  const TextFieldResult field = text_field(draft, options);
  row.place(1);
  const bool send = primary_button(SEND) || field.enter;
  if (!send || !sendable(draft)) return std::nullopt;
  storage->SetBool(focus_again, true);
  ui_context().focus_moving();
  return std::exchange(draft, {});
}

}  // namespace

std::string_view chat_speaker(const media::ChatLine& line, std::string_view other) {
  return line.mine ? "You" : other;
}

bool sendable(std::string_view draft) {
  return !core::utf8::trim_white_space(draft).empty();
}

std::optional<std::string> chat_window(const std::vector<media::ChatLine>& lines, std::string& draft,
                                       std::string_view other, float height) {
  // A list scrolled out of the page's view draws nothing.
  if (ImGui::BeginChild("##chat-list", ImVec2(0.0f, std::max(height, CHAT_LIST_LEAST)), false)) {
    // At the bottom before the new lines: the view follows them.
    const bool at_bottom = ImGui::GetScrollY() >= ImGui::GetScrollMaxY();
    chat_messages(lines, other);
    if (at_bottom) ImGui::SetScrollHereY(1.0f);
  }
  ImGui::EndChild();
  return chat_input(draft);
}

float chat_input_height() {
  const TextFieldOptions options = chat_field_options(false);
  return row_height(chat_input_items(options), ImGui::GetContentRegionAvail().x);
}

float chat_least_height() {
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  return spacing + CHAT_LIST_LEAST + spacing + chat_input_height();
}

void remote_windows(const std::vector<media::TransferEntry>& transfers,
                    const std::vector<media::ChatLine>& lines, session::ViewerHandle& handle,
                    std::string& draft, const std::optional<std::string>& other, WindowHooks& hooks) {
  if (!transfers.empty()) {
    heading("Files");
    // Under the list: the separator, then the "Chat" heading and the chat.
    transfer_list(transfers, hooks, ImGui::GetStyle().ItemSpacing.y + heading_height() + chat_least_height());
    ImGui::Separator();
  }
  heading("Chat");
  const float height = ImGui::GetContentRegionAvail().y - 40.0f;
  if (auto message = chat_window(lines, draft, other.value_or("Remote"), height)) handle.send_chat(*message);
}

}  // namespace tovanel::ui
