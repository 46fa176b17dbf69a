#include "ui/self_test.hpp"

#include "shell/line_protocol.hpp"
#include "ui/context.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace tovanel::ui {

namespace {

using namespace std::chrono_literals;

// The self-test runs without input: it draws at about the rate a display would.
constexpr auto SELF_TEST_FRAME = 16ms;

// Set (to anything) for tests that check the window's layout: the frame of the picture then
// lists its controls first, one CONTROL line each.
constexpr const char* CONTROLS_ENV = "TOVANEL_TEST_CONTROLS";

// "CONTROL x0 y0 x1 y1 in x0 y0 x1 y1 label": where the control is, then the visible area of the
// panel or card it was laid out in.
void print_controls() {
  for (const DrawnControl& c : ui_context().controls)
    (void)shell::print_record(fmt::format(
        "CONTROL {:.1f} {:.1f} {:.1f} {:.1f} in {:.1f} {:.1f} {:.1f} {:.1f} {}", c.rect.Min.x, c.rect.Min.y,
        c.rect.Max.x, c.rect.Max.y, c.area.Min.x, c.area.Min.y, c.area.Max.x, c.area.Max.y, c.label));
}

}  // namespace

void self_test_session_steps(shell::UiTestOptions& test, ViewerSession& viewer, bool connected,
                             std::size_t displays, std::uint32_t current_display, bool fullscreen,
                             bool& fullscreen_toggle, bool& bar_open) {
  if (connected && test.fullscreen) {
    fullscreen_toggle = !fullscreen;
    bar_open = *test.fullscreen == "bar";
    test.fullscreen.reset();
  }
  if (test.screen && *test.screen != current_display && *test.screen < displays && !viewer.display_chosen) {
    viewer.display_chosen = true;
    viewer.screen.handle.select_display(*test.screen);
  }
  if (test.chat && connected && !viewer.panel_open) {
    viewer.panel_open = true;
    viewer.screen.handle.send_chat(*test.chat);
  }
}

void self_test_frame_end(App& app, WindowHooks& hooks) {
  if (!app.ui_test) return;
  ui_context().repaint_after(SELF_TEST_FRAME);
  if (app.screenshot_done->load()) {
    hooks.close();
    return;
  }
  if (app.screenshot_requested || Clock::now() - app.opened_at < app.ui_test->delay) return;
  app.screenshot_requested = true;
  if (std::getenv(CONTROLS_ENV) != nullptr) print_controls();
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  const shell::WindowDescription window{hooks.maximised(), hooks.fullscreen(),
                                        std::make_pair(size.x, size.y)};
  (void)shell::print_record(shell::window_record(window));
  hooks.request_screenshot(shell::ScreenshotRequest{app.ui_test->screenshot, app.screenshot_done});
}

}  // namespace tovanel::ui
