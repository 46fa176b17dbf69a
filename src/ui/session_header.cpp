#include "ui/session_header.hpp"

#include "protocol/ids.hpp"
#include "ui/session_bar.hpp"
#include "ui/style.hpp"

#include <fmt/format.h>

#include <cmath>

namespace tovanel::ui {

namespace {

// What the floating bar's frame takes off its width: its inner margins on both sides.
constexpr float FLOATING_BAR_MARGINS = 28.0f;
// The thin upright line between groups of the row, and how much of the row's height it leaves
// free above and below.
constexpr float SEPARATOR_WIDTH = 1.0f;
constexpr float SEPARATOR_INSET = 6.0f;
constexpr std::string_view NOTICE_LABEL = "\u26A0 Clicks may not work";

struct StateWords {
  std::string_view text;
  Tone tone;
};

StateWords state_words(const session::SessionState& state) {
  if (std::holds_alternative<session::SessionState::Connecting>(state)) return {"Connecting", Tone::Amber};
  if (std::holds_alternative<session::SessionState::Authenticating>(state))
    return {"Checking password", Tone::Amber};
  if (std::holds_alternative<session::SessionState::Connected>(state)) return {"Connected", Tone::Green};
  return {"Ended", Tone::Red};
}

bool shows_notice(const SessionViewInputs& inputs) {
  return inputs.notice && inputs.picture_shown;
}

bool shows_screens(const SessionViewInputs& inputs) {
  return inputs.displays.size() > 1 && inputs.state.is_connected();
}

// The row's items, left to right: the title, the state, the notice, the screen buttons; then the
// session bar's buttons at the row's end. A title wider than the row wraps in it.
std::vector<RowItem> row_items(const SessionViewInputs& inputs, float width) {
  const RowItem separator{ImVec2(SEPARATOR_WIDTH, INTERACT_HEIGHT - 2 * SEPARATOR_INSET), false, true};
  std::vector<RowItem> items;
  items.push_back(
      {text_size(session_title(inputs.remote_name, inputs.remote_id), SIZE_BODY, Weight::Regular, width)});
  items.push_back(separator);
  items.push_back({status_pill_size(state_words(inputs.state).text)});
  if (shows_notice(inputs)) {
    items.push_back(separator);
    items.push_back({text_size(NOTICE_LABEL, SIZE_BODY, Weight::Regular)});
  }
  if (shows_screens(inputs)) {
    items.push_back(separator);
    for (const protocol::DisplayInfo& display : inputs.displays)
      items.push_back({selectable_button_size(fmt::format("Screen {}", display.index + 1))});
  }
  session_bar_items(inputs, items);
  return items;
}

void separator_at(const Row& row, std::size_t i) {
  if (!row.place(i)) return;
  const ImRect at = row.rect(i);
  ImGui::GetWindowDrawList()->AddLine(at.Min, ImVec2(at.Min.x, at.Max.y),
                                      ImGui::GetColorU32(ImGuiCol_Separator));
}

// The row's contents, left to right, ending with the buttons at its right end.
void session_status(SessionViewInputs& inputs, WindowHooks& hooks, float width) {
  const std::vector<RowItem> items = row_items(inputs, width);
  const Row row(items, width, INTERACT_HEIGHT);
  std::size_t i = 0;
  row.place(i);
  text_within(session_title(inputs.remote_name, inputs.remote_id), SIZE_BODY, Weight::Regular, TEXT,
              row.rect(i).GetWidth());
  separator_at(row, ++i);
  const StateWords words = state_words(inputs.state);
  row.place(++i);
  status_pill(words.text, words.tone);
  if (shows_notice(inputs)) {
    separator_at(row, ++i);
    row.place(++i);
    text(NOTICE_LABEL, SIZE_BODY, Weight::Regular, AMBER);
    hover_text(*inputs.notice);
  }
  if (shows_screens(inputs)) {
    separator_at(row, ++i);
    for (const protocol::DisplayInfo& display : inputs.displays) {
      row.place(++i);
      const std::string label = fmt::format("Screen {}", display.index + 1);
      const bool current = display.index == inputs.current_display;
      if (selectable_button(label, label, current) && !current && inputs.handle != nullptr)
        inputs.handle->select_display(display.index);
      hover_text(display_hover(display));
    }
  }
  session_bar(inputs, hooks, row, i + 1);
}

// The row's edges on the toolkit's 1/32-point grid.
float snap(float v) {
  return std::round(v * 32.0f) / 32.0f;
}

// The row, `width` wide from the cursor.
void session_row(SessionViewInputs& inputs, WindowHooks& hooks, float width) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float left = snap(at.x);
  ImGui::SetCursorScreenPos(ImVec2(left, at.y));
  session_status(inputs, hooks, snap(at.x + width) - left);
}

}  // namespace

std::string session_title(const std::optional<std::string>& remote_name, std::string_view remote_id) {
  if (!remote_name) return "Remote computer " + protocol::format_id(remote_id);
  return *remote_name + "'s computer \u00B7 " + protocol::format_id(remote_id);
}

std::string chat_label(std::uint64_t received, std::uint64_t seen) {
  if (received > seen) return fmt::format("Chat ({})", received - seen);
  return "Chat";
}

std::string display_hover(const protocol::DisplayInfo& display) {
  return fmt::format("{}{} \u00B7 {} \u00D7 {}", display.name.empty() ? "Screen" : display.name,
                     display.primary ? " (main screen)" : "", display.width, display.height);
}

void session_view(SessionViewInputs& inputs, WindowHooks& hooks) {
  session_row(inputs, hooks, ImGui::GetContentRegionAvail().x);
}

void session_view_sized(float bar_width, SessionViewInputs& inputs, WindowHooks& hooks) {
  session_row(inputs, hooks, bar_width - FLOATING_BAR_MARGINS);
}

float session_view_height(const SessionViewInputs& inputs, float width) {
  return row_height(row_items(inputs, width), width, INTERACT_HEIGHT);
}

float session_view_sized_height(const SessionViewInputs& inputs, float bar_width) {
  return session_view_height(inputs, bar_width - FLOATING_BAR_MARGINS);
}

}  // namespace tovanel::ui
