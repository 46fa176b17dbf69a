#pragma once
// The session's buttons at the right end of the session row (Disconnect, sound, full screen,
// Send file…, Chat), and in full screen the pull tab at the top edge with the floating session
// bar that drops down from it.

#include "ui/hooks.hpp"
#include "ui/session_header.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <vector>

namespace tovanel::ui {

// Draws the buttons from `right` leftwards on the row that starts at `top`; gives the left edge
// of the leftmost one.
float session_bar(SessionViewInputs& inputs, WindowHooks& hooks, float right, float top);

// The pull tab's offset from the top centre, kept at least 8 points inside both edges.
float limit_tab_offset(float offset, float screen_width);
ImRect pull_tab_rect(const ImRect& screen, float offset);
ImRect floating_bar_rect(const ImRect& screen, const ImRect& tab);

// The pull tab, and the floating bar with the session row while `bar_open`. A click on the tab
// opens or closes the bar, a drag moves the tab along the top edge, and a press anywhere else
// closes it. The tab's rectangle and the open bar's are added to `overlays`, where the remote
// screen takes no pointer input.
void fullscreen_session_bar(const ImRect& screen, float& tab_offset, bool& bar_open,
                            SessionViewInputs& inputs, WindowHooks& hooks, std::vector<ImRect>& overlays);

}  // namespace tovanel::ui
