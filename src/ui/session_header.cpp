#include "ui/session_header.hpp"

#include "protocol/ids.hpp"
#include "ui/style.hpp"

namespace tovanel::ui {

namespace {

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

}  // namespace

std::string session_title(const std::optional<std::string>& remote_name, std::string_view remote_id) {
  if (!remote_name) return "Remote computer " + protocol::format_id(remote_id);
  return *remote_name + "'s computer \u00B7 " + protocol::format_id(remote_id);
}

void session_view(SessionViewInputs& inputs) {
  const ImVec2 row = ImGui::GetCursorScreenPos();
  const float right = row.x + ImGui::GetContentRegionAvail().x;
  const auto centred = [&](float height) {
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, row.y + (INTERACT_HEIGHT - height) / 2));
  };

  centred(SIZE_BODY);
  text(session_title(inputs.remote_name, inputs.remote_id), SIZE_BODY, Weight::Regular, TEXT);
  // The separator: a thin line across the middle of the row, between the title and the state.
  ImGui::SameLine();
  const float line_x = ImGui::GetCursorScreenPos().x;
  ImGui::GetWindowDrawList()->AddLine(ImVec2(line_x, row.y + 6), ImVec2(line_x, row.y + INTERACT_HEIGHT - 6),
                                      ImGui::GetColorU32(ImGuiCol_Separator));
  ImGui::SetCursorScreenPos(ImVec2(line_x + 1 + ImGui::GetStyle().ItemSpacing.x, row.y));
  const StateWords words = state_words(inputs.state);
  centred(32.0f);
  status_pill(words.text, words.tone);

  constexpr std::string_view DISCONNECT = "Disconnect";
  const float button = text_width(DISCONNECT, 14.0f, Weight::Semibold) + 2 * ImGui::GetStyle().FramePadding.x;
  ImGui::SetCursorScreenPos(ImVec2(right - button, row.y));
  if (secondary_button(DISCONNECT)) inputs.disconnect_requested = true;
}

}  // namespace tovanel::ui
