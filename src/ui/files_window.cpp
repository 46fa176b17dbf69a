/*
 * Measures and draws the session's file transfers as rows of name, status and a bar or Show
 * button. `transfer_list` sizes a scrolling area with `files_height` and fills it through
 * `files_window`. Measuring and drawing both build their rows with `row_items`, so a change to a
 * row's contents has to go there as well as into `transfer_row`. The reason for a failed Show is
 * read from `ui_context()`.
 */
#include "ui/files_window.hpp"

#include "ui/context.hpp"
#include "ui/style.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tovanel::ui {

namespace {

using Kind = media::TransferState::Kind;

// Used both to measure the row and to draw the bar, so the two agree.
constexpr float BAR_WIDTH = 60.0f;
constexpr std::string_view SHOW = "Show";
// The most of the height left under its top that the list of transfers takes.
constexpr float FILES_SHARE = 0.4f;

bool shows_button(const media::TransferEntry& entry) {
  return entry.state.kind == Kind::Done && entry.incoming;
}

// What a row holds, in a row `width` wide: the name, the status, and the bar or the Show button.
std::vector<RowItem> row_items(const media::TransferEntry& entry, float width) {
  std::vector<RowItem> items = {{text_size(entry.name, SIZE_BODY, Weight::Regular, width)},
                                {text_size(transfer_status(entry), SIZE_BODY, Weight::Regular, width)}};
  // Active and Done exclude each other, so a row has at most one third item, and `transfer_row`
  // finds either at index 2.
  if (entry.state.kind == Kind::Active) items.push_back({ImVec2(BAR_WIDTH, INTERACT_HEIGHT)});
  if (shows_button(entry)) items.push_back({small_button_size(SHOW)});
  return items;
}

void transfer_row(const media::TransferEntry& entry, WindowHooks& hooks) {
  const std::string status = transfer_status(entry);
  const bool failed = entry.state.kind == Kind::Failed;
  const bool active = entry.state.kind == Kind::Active;
  const bool shown = shows_button(entry);
  const std::vector<RowItem> items = row_items(entry, ImGui::GetContentRegionAvail().x);
  const Row row(items);
  row.place(0);
  text_within(entry.name, SIZE_BODY, Weight::Regular, TEXT, row.rect(0).GetWidth());
  row.place(1);
  text_within(status, SIZE_BODY, Weight::Regular, failed ? RED : TEXT_MUTED, row.rect(1).GetWidth());
  if (active) {
    row.place(2);
    ImGui::PushStyleColor(ImGuiCol_PlotHistogram, ACCENT);
    ImGui::ProgressBar(std::min(transfer_fraction(entry), 1.0f), ImVec2(BAR_WIDTH, INTERACT_HEIGHT), "");
    ImGui::PopStyleColor();
  } else if (shown) {
    row.place(2);
    // Every button has the same label, so the transfer's id keeps their toolkit ids apart.
    ImGui::PushID(static_cast<int>(entry.id));
    if (small_button(SHOW)) {
      // Cleared before the hook runs, so that a failure recorded during the call is not wiped.
      ui_context().reveal_failure.reset();
      hooks.reveal(entry.path);
    }
    ImGui::PopID();
  }
}

}  // namespace

std::string size_text(std::uint64_t bytes) {
  // 1536 bytes give "1.5 KB"; 1572864 are 1536 KB and so "1.5 MB". From GB on the number just
  // grows: 2048 GB stays "2048.0 GB".
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  double value = static_cast<double>(bytes) / 1024;
  std::string_view unit = "KB";
  if (value >= 1024) {
    value /= 1024;
    unit = "MB";
    if (value >= 1024) {
      value /= 1024;
      unit = "GB";
    }
  }
  return fmt::format("{:.1f} {}", value, unit);
}

float transfer_fraction(const media::TransferEntry& entry) {
  // Avoids dividing zero by zero for an empty file.
  if (entry.size == 0) return 0.0f;
  return static_cast<float>(entry.done) / static_cast<float>(entry.size);
}

std::string transfer_status(const media::TransferEntry& entry) {
  switch (entry.state.kind) {
    case Kind::Active:
      return fmt::format("{} {:.0f}% of {}", entry.incoming ? "Receiving" : "Sending",
                         100.0f * transfer_fraction(entry), size_text(entry.size));
    case Kind::Done:
      return fmt::format("{}, {}", entry.incoming ? "Received" : "Sent", size_text(entry.size));
    case Kind::Failed:
      break;
  }
  return "Failed: " + entry.state.text;
}

float files_height(const std::vector<media::TransferEntry>& transfers, float width) {
  float height = 0;
  for (const media::TransferEntry& entry : transfers) {
    // Spacing goes between rows only: three rows of 20 with a spacing of 4 take 68.
    if (height > 0) height += ImGui::GetStyle().ItemSpacing.y;
    height += row_height(row_items(entry, width), width);
  }
  if (const auto& failure = ui_context().reveal_failure)
    height += ImGui::GetStyle().ItemSpacing.y + text_size(*failure, SIZE_BODY, Weight::Regular, width).y;
  return height;
}

void files_window(const std::vector<media::TransferEntry>& transfers, WindowHooks& hooks) {
  for (const media::TransferEntry& entry : transfers) transfer_row(entry, hooks);
  if (const auto& failure = ui_context().reveal_failure)
    wrapped_text(*failure, SIZE_BODY, Weight::Regular, RED);
}

void transfer_list(const std::vector<media::TransferEntry>& transfers, WindowHooks& hooks, float below) {
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  const float free = ImGui::GetContentRegionAvail().y;
  // With 500 free, a spacing of 8 and 350 below, the share allows 200 but only 142 remain, so 142
  // is the limit. If `below` alone exceeds the space, the limit is 0, not negative.
  const float most = std::max(0.0f, std::min(free * FILES_SHARE, free - spacing - below));
  // A short list takes just its own height. The child is still made at least 1 high, because the
  // toolkit reads a height of 0 as all the space left.
  const float height = std::min(files_height(transfers, ImGui::GetContentRegionAvail().x), most);
  // A list scrolled out of the page's view draws nothing.
  if (ImGui::BeginChild("##files-list", ImVec2(0.0f, std::max(height, 1.0f)), false))
    files_window(transfers, hooks);
  // Must be called even when BeginChild returned false.
  ImGui::EndChild();
}

}  // namespace tovanel::ui
