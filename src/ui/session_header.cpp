#include "ui/session_header.hpp"

#include "protocol/ids.hpp"
#include "ui/session_bar.hpp"
#include "ui/style.hpp"

#include <fmt/format.h>

#include <cmath>

namespace tovanel::ui {

namespace {

constexpr float PILL_HEIGHT = 32.0f;
// What the floating bar's frame takes off its width: its inner margins on both sides.
constexpr float FLOATING_BAR_MARGINS = 28.0f;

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

// Items of the row, placed left to right with their middles on the row's middle.
class Row {
 public:
  Row() : min_(ImGui::GetCursorScreenPos()), x_(min_.x) {}

  float top() const { return min_.y; }

  // Moves to the place of the next item of `height`.
  void next(float height) {
    ImGui::SetCursorScreenPos(ImVec2(x_, min_.y + std::round((INTERACT_HEIGHT - height) / 2)));
  }
  // After an item: the next one goes to its right.
  void placed() { x_ = ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x; }

  // A thin upright line between groups of items.
  void separator() {
    ImGui::GetWindowDrawList()->AddLine(ImVec2(x_, min_.y + 6), ImVec2(x_, min_.y + INTERACT_HEIGHT - 6),
                                        ImGui::GetColorU32(ImGuiCol_Separator));
    x_ += 1 + ImGui::GetStyle().ItemSpacing.x;
  }

  // Leaves the cursor under the row.
  void end() const {
    ImGui::SetCursorScreenPos(ImVec2(min_.x, min_.y + INTERACT_HEIGHT));
    ImGui::Dummy(ImVec2(0, 0));
  }

 private:
  ImVec2 min_;
  float x_;
};

void screen_buttons(Row& row, SessionViewInputs& inputs) {
  for (const protocol::DisplayInfo& display : inputs.displays) {
    const std::string label = fmt::format("Screen {}", display.index + 1);
    row.next(SELECTABLE_HEIGHT);
    const bool current = display.index == inputs.current_display;
    if (selectable_button(label, label, current) && !current && inputs.handle != nullptr)
      inputs.handle->select_display(display.index);
    hover_text(display_hover(display));
    row.placed();
  }
}

// The row's contents, left to right, ending with the buttons at its right end.
void session_status(SessionViewInputs& inputs, WindowHooks& hooks, float right) {
  Row row;
  row.next(SIZE_BODY);
  text(session_title(inputs.remote_name, inputs.remote_id), SIZE_BODY, Weight::Regular, TEXT);
  row.placed();
  row.separator();
  const StateWords words = state_words(inputs.state);
  row.next(PILL_HEIGHT);
  status_pill(words.text, words.tone);
  row.placed();
  if (inputs.notice && inputs.picture_shown) {
    row.separator();
    row.next(SIZE_BODY);
    text("\u26A0 Clicks may not work", SIZE_BODY, Weight::Regular, AMBER);
    hover_text(*inputs.notice);
    row.placed();
  }
  if (inputs.displays.size() > 1 && inputs.state.is_connected()) {
    row.separator();
    screen_buttons(row, inputs);
  }
  session_bar(inputs, hooks, right, row.top());
  row.end();
}

// The row, `width` wide from the cursor, its edges on the toolkit's 1/32-point grid.
void session_row(SessionViewInputs& inputs, WindowHooks& hooks, float width) {
  const auto snap = [](float v) { return std::round(v * 32.0f) / 32.0f; };
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(snap(at.x), at.y));
  session_status(inputs, hooks, snap(at.x + width));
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

}  // namespace tovanel::ui
