/*
 * Measures and draws the session's buttons at the end of a row, and in full screen the tab and the
 * floating bar around that row. One list of buttons serves both measuring and drawing, so
 * session_bar_items must have filled the row before session_bar places its widgets by index.
 * Clicks either act at once or set fields of the inputs for the caller to read. In full screen the
 * tab is handled first, then the bar under it, and presses are checked last against the rectangles
 * of both.
 */
#include "ui/session_bar.hpp"

#include "ui/style.hpp"

#include <algorithm>
#include <cmath>

namespace tovanel::ui {

namespace {

constexpr float TAB_WIDTH = 120.0f;
constexpr float TAB_HEIGHT = 14.0f;
constexpr float TAB_ROUNDING = 7.0f;
constexpr float EDGE_ROOM = 8.0f;  // between the tab or the bar and the screen's edges
constexpr float BAR_MAX_WIDTH = 1100.0f;
// Twice the horizontal margin, 28, is what session_header.cpp takes off the bar's width, so the
// two must change together.
constexpr float BAR_MARGIN_X = 14.0f, BAR_MARGIN_Y = 8.0f;
constexpr float BAR_ROUNDING = 10.0f;
constexpr float HOVER_GAP = 6.0f;  // between the tab or the open bar and the tab's hover text

constexpr ImGuiWindowFlags FLOATING = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                      ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
                                      ImGuiWindowFlags_NoNav;

// An area that floats over the panels, drawn above them whatever was drawn first.
void begin_floating(const char* id, const ImRect& area, ImU32 fill, ImU32 outline, float rounding,
                    ImVec2 margin) {
  ImGui::SetNextWindowPos(area.Min);
  ImGui::SetNextWindowSize(area.GetSize());
  ImGui::PushStyleColor(ImGuiCol_WindowBg, fill);
  ImGui::PushStyleColor(ImGuiCol_Border, outline);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, margin);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, rounding);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, (outline & IM_COL32_A_MASK) != 0 ? 1.0f : 0.0f);
  ImGui::Begin(id, nullptr, FLOATING);
  // Begin has already used these values; dropping them here leaves the window's contents in the
  // usual style.
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(2);
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
}

// The tab: a click opens or closes the bar, a drag moves the tab. Its hover text comes under the
// bar while the bar is open (`bar_bottom`), under the tab otherwise: near the pointer it would lie
// over the bar's top edge.
void pull_tab(const ImRect& tab, const ImRect& screen, float bar_bottom, float& offset, bool& bar_open) {
  begin_floating("##pull-tab", tab, IM_COL32(0, 0, 0, 0), IM_COL32(0, 0, 0, 0), 0.0f, ImVec2(0, 0));
  const bool clicked = ImGui::InvisibleButton("tab", tab.GetSize());
  const bool hovered = ImGui::IsItemHovered();
  // Held and moved past the threshold, the tab follows the pointer. Letting go over the tab after
  // such a drag still counts as a click, so the second check keeps it from toggling the bar.
  if (ImGui::IsItemActive() && ImGui::IsMouseDragPastThreshold(ImGuiMouseButton_Left))
    offset = limit_tab_offset(offset + ImGui::GetIO().MouseDelta.x, screen.GetWidth());
  else if (clicked && !ImGui::IsMouseDragPastThreshold(ImGuiMouseButton_Left))
    bar_open = !bar_open;
  hover_text("Session bar", ImVec2(tab.GetCenter().x, (bar_open ? bar_bottom : tab.Max.y) + HOVER_GAP));

  const int alpha = bar_open || hovered ? 255 : static_cast<int>(std::lround(255 * 0.85));
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // Only the alpha byte of the surface colour is replaced: 217 at rest, 255 when hovered or open.
  draw->AddRectFilled(tab.Min, tab.Max,
                      (SURFACE & ~IM_COL32_A_MASK) | (static_cast<ImU32>(alpha) << IM_COL32_A_SHIFT),
                      TAB_ROUNDING, ImDrawFlags_RoundCornersBottom);
  const ImVec2 c = tab.GetCenter();
  // y grows downwards, so 2 puts the middle point below the ends and the chevron points down; -2
  // turns it up.
  const float d = bar_open ? -2.0f : 2.0f;
  const ImVec2 chevron[] = {ImVec2(c.x - 6, c.y - d), ImVec2(c.x, c.y + d), ImVec2(c.x + 6, c.y - d)};
  draw->AddPolyline(chevron, 3, TEXT_MUTED, ImDrawFlags_None, 1.6f);
  ImGui::End();
}

}  // namespace

namespace {

enum class BarButton { Disconnect, Sound, FullScreen, SendFile };

struct BarButtonLook {
  BarButton which;
  std::string_view label;
  std::string_view hover;  // none when empty
};

// The outlined buttons of the bar, from the right; the Chat button comes after them.
std::vector<BarButtonLook> bar_buttons(const SessionViewInputs& inputs) {
  std::vector<BarButtonLook> buttons = {{BarButton::Disconnect, "Disconnect", {}}};
  // The Sound case in session_bar dereferences mute without a check of its own and relies on this
  // condition.
  if (inputs.sound_present && inputs.mute) {
    const bool muted = inputs.mute->load();
    buttons.push_back({BarButton::Sound, muted ? "Sound off" : "Sound on",
                       muted ? "Play the other computer's sound" : "Mute the other computer's sound"});
  }
  buttons.push_back({BarButton::FullScreen, inputs.fullscreen ? "Exit full screen" : "Full screen",
                     inputs.fullscreen_hint});
  buttons.push_back({BarButton::SendFile, "Send file\u2026", {}});
  return buttons;
}

}  // namespace

void session_bar_items(const SessionViewInputs& inputs, std::vector<RowItem>& items) {
  for (const BarButtonLook& button : bar_buttons(inputs))
    items.push_back({secondary_button_size(button.label), true});
  items.push_back({selectable_button_size(chat_label(inputs.chat_received, inputs.chat_seen)), true});
}

void session_bar(SessionViewInputs& inputs, WindowHooks& hooks, const Row& row, std::size_t first) {
  std::size_t i = first;
  for (const BarButtonLook& button : bar_buttons(inputs)) {
    row.place(i++);
    const bool clicked = secondary_button(button.label);
    if (!button.hover.empty()) hover_text(button.hover);
    if (!clicked) continue;
    switch (button.which) {
      case BarButton::Disconnect:
        inputs.disconnect_requested = true;
        break;
      case BarButton::Sound:
        inputs.mute->store(!inputs.mute->load());
        break;
      case BarButton::FullScreen:
        inputs.fullscreen_toggle = true;
        break;
      case BarButton::SendFile:
        // The files go to this session, also when the dialog closes after it has ended (its
        // queue then drops them).
        if (inputs.handle != nullptr)
          hooks.choose_files("Send to the remote computer",
                             [files = inputs.handle->file_queue](std::vector<std::string> paths) mutable {
                               for (std::string& path : paths) files.send(std::move(path));
                             });
        break;
    }
  }
  // The loop leaves i just past the outlined buttons, at the Chat item that session_bar_items
  // added last.
  row.place(i);
  if (selectable_button(chat_label(inputs.chat_received, inputs.chat_seen), "chat", inputs.panel_open))
    inputs.panel_open = !inputs.panel_open;
}

float limit_tab_offset(float offset, float screen_width) {
  // On a screen 1440 wide the limit is 720 - 68 = 652, which puts the tab's right edge at 1432.
  // Below 136 it would turn negative and clamp's bounds would cross, so it stops at 0 and the tab
  // stays centred.
  const float limit = std::max(0.0f, screen_width / 2 - (TAB_WIDTH / 2 + EDGE_ROOM));
  return std::clamp(offset, -limit, limit);
}

ImRect pull_tab_rect(const ImRect& screen, float offset) {
  const float left = (screen.Min.x + screen.Max.x) / 2 + offset - TAB_WIDTH / 2;
  return ImRect(ImVec2(left, screen.Min.y), ImVec2(left + TAB_WIDTH, screen.Min.y + TAB_HEIGHT));
}

float floating_bar_width(const ImRect& screen) {
  return std::min(screen.GetWidth() - 40.0f, BAR_MAX_WIDTH);
}

ImRect floating_bar_rect(const ImRect& screen, const ImRect& tab, float row_height) {
  const float width = floating_bar_width(screen);
  // The bar is centred under the tab until it would come closer than 8 to an edge. On a screen
  // from 0 to 1440 with the tab centred at 1372, a bar 1100 wide would start at 822 but is held at
  // 332, ending at 1432.
  const float left = std::clamp(tab.GetCenter().x - width / 2, screen.Min.x + EDGE_ROOM,
                                std::max(screen.Min.x + EDGE_ROOM, screen.Max.x - EDGE_ROOM - width));
  const float top = screen.Min.y + TAB_HEIGHT;
  return ImRect(ImVec2(left, top), ImVec2(left + width, top + row_height + 2 * BAR_MARGIN_Y));
}

void fullscreen_session_bar(const ImRect& screen, float& tab_offset, bool& bar_open,
                            SessionViewInputs& inputs, WindowHooks& hooks, std::vector<ImRect>& overlays) {
  // The offset may have been set on a wider screen, so it is limited again before use.
  tab_offset = limit_tab_offset(tab_offset, screen.GetWidth());
  const ImRect tab = pull_tab_rect(screen, tab_offset);
  const float row_height = session_view_sized_height(inputs, floating_bar_width(screen));
  pull_tab(tab, screen, floating_bar_rect(screen, tab, row_height).Max.y, tab_offset, bar_open);
  overlays.push_back(tab);

  if (bar_open) {
    // Taken from the offset after a drag, so the bar moves in the same frame. row_height still
    // holds, as the bar's width depends on the screen alone.
    const ImRect bar = floating_bar_rect(screen, pull_tab_rect(screen, tab_offset), row_height);
    begin_floating("##floating-bar", bar, SURFACE, BORDER, BAR_ROUNDING, ImVec2(BAR_MARGIN_X, BAR_MARGIN_Y));
    session_view_sized(bar.GetWidth(), inputs, hooks);
    ImGui::End();
    overlays.push_back(bar);
  }

  // Comes after the rectangles are added, so a press on the tab or the open bar does not close it.
  // Releases are ignored, which lets a drag of the tab end anywhere. The bar is already drawn by
  // now, so closing shows from the next frame.
  for (const UiEvent& event : hooks.input().events) {
    const auto* button = std::get_if<ui_event::PointerButton>(&event);
    if (button == nullptr || !button->pressed) continue;
    if (std::none_of(overlays.begin(), overlays.end(),
                     [&](const ImRect& r) { return r.Contains(button->pos); }))
      bar_open = false;
  }
}

}  // namespace tovanel::ui
