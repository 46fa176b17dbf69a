#include "ui/self_test.hpp"

#include "shell/line_protocol.hpp"
#include "ui/context.hpp"

namespace tovanel::ui {

namespace {

using namespace std::chrono_literals;

// The self-test runs without input: it draws at about the rate a display would.
constexpr auto SELF_TEST_FRAME = 16ms;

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
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  const shell::WindowDescription window{hooks.maximised(), hooks.fullscreen(),
                                        std::make_pair(size.x, size.y)};
  (void)shell::print_record(shell::window_record(window));
  hooks.request_screenshot(shell::ScreenshotRequest{app.ui_test->screenshot, app.screenshot_done});
}

}  // namespace tovanel::ui
