#pragma once
// The session's buttons at the right end of the session row (Disconnect, sound, full screen,
// Send file…, Chat), and in full screen the pull tab at the top edge with the floating session
// bar that drops down from it.

#include "ui/hooks.hpp"
#include "ui/session_header.hpp"
#include "ui/style.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <cstddef>
#include <vector>

namespace tovanel::ui {

// The buttons as items at the end of the session row: Disconnect at the far right, then the
// sound button (only while the session plays sound), full screen, Send file… and Chat.
void session_bar_items(const SessionViewInputs& inputs, std::vector<RowItem>& items);
// Draws the buttons at their places in `row`, whose items from `first` on are theirs.
void session_bar(SessionViewInputs& inputs, WindowHooks& hooks, const Row& row, std::size_t first);

// The pull tab's offset from the top centre, kept at least 8 points inside both edges.
float limit_tab_offset(float offset, float screen_width);
ImRect pull_tab_rect(const ImRect& screen, float offset);
// The open bar under the tab, as high as the session row it holds (`row_height`) and its margins.
float floating_bar_width(const ImRect& screen);
ImRect floating_bar_rect(const ImRect& screen, const ImRect& tab, float row_height);

// The pull tab, and the floating bar with the session row while `bar_open`. A click on the tab
// opens or closes the bar, a drag moves the tab along the top edge, and a press anywhere else
// closes it. The tab's rectangle and the open bar's are added to `overlays`, where the remote
// screen takes no pointer input.
void fullscreen_session_bar(const ImRect& screen, float& tab_offset, bool& bar_open,
                            SessionViewInputs& inputs, WindowHooks& hooks, std::vector<ImRect>& overlays);

}  // namespace tovanel::ui
