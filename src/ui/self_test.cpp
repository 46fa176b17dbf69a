/*
 * Runs the window through its self-test with nobody at the controls. In a session,
 * self_test_session_steps carries out each requested step once, as soon as the session is ready
 * for it. At the end of every frame self_test_frame_end keeps the redraws coming and, once the
 * delay has passed, prints the window's records and asks for a picture. save_screenshot receives
 * it and sets the shared done flag, which a later frame reads to close the window.
 */
#include "ui/self_test.hpp"

#include "media/image_file.hpp"
#include "protocol/line_protocol.hpp"
#include "ui/context.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace tovanel::ui {

namespace {

using namespace std::chrono_literals;

// The self-test runs without input: it draws at about the rate a display would.
constexpr auto SELF_TEST_FRAME = 16ms;

// Set (to anything) for tests that check the window's layout: the frame of the picture then
// lists its controls first, one CONTROL line each.
constexpr const char* CONTROLS_ENV = "TOVANEL_TEST_CONTROLS";

// One CONTROL record for each control of the frame.
void print_controls() {
  for (const DrawnControl& c : ui_context().controls)
    (void)protocol::print_record(
        protocol::control_record({c.rect.Min.x, c.rect.Min.y, c.rect.Max.x, c.rect.Max.y},
                                 {c.area.Min.x, c.area.Min.y, c.area.Max.x, c.area.Max.y}, c.label));
}

}  // namespace

void self_test_session_steps(UiTestOptions& test, ViewerSession& viewer, bool connected, std::size_t displays,
                             std::uint32_t current_display, bool fullscreen, bool& fullscreen_toggle,
                             bool& bar_open) {
  // Taking the option out makes this run once. Any value asks for full screen, and the toggle
  // stays false when the window is already there; only "bar" also opens the floating bar.
  if (connected && test.fullscreen) {
    fullscreen_toggle = !fullscreen;
    bar_open = *test.fullscreen == "bar";
    test.fullscreen.reset();
  }
  // Tried again each frame until the wanted index exists: 1 waits until 2 displays are listed.
  // display_chosen then stops a second request while current_display still shows the old screen.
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
  // Comes before the returns below: without input, nothing else here would bring the frame that
  // sees the done flag.
  ui_context().repaint_after(SELF_TEST_FRAME);
  if (app.screenshot_done->load()) {
    hooks.close();
    return;
  }
  if (app.screenshot_requested || Clock::now() - app.opened_at < app.ui_test->delay) return;
  app.screenshot_requested = true;
  if (std::getenv(CONTROLS_ENV) != nullptr) print_controls();
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  const protocol::WindowDescription window{hooks.maximised(), hooks.fullscreen(),
                                           std::make_pair(size.x, size.y)};
  (void)protocol::print_record(protocol::window_record(window));
  hooks.request_screenshot(ScreenshotRequest{app.ui_test->screenshot, app.screenshot_done});
}

void save_screenshot(const ScreenshotRequest& request, std::size_t width, std::size_t height,
                     std::span<const std::uint8_t> pixels) {
  auto complain = [](const std::string& line) {
    std::fputs((line + "\n").c_str(), stderr);
    std::fflush(stderr);
  };
  constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
  // Dividing instead of multiplying keeps the test itself from overflowing, and the width check
  // keeps zero out of the division.
  const bool overflow = width != 0 && height > most / 4 / width;
  if (overflow || pixels.size() < width * height * 4) {
    complain("screenshot had an unexpected size");
  } else if (width > std::numeric_limits<std::uint32_t>::max() ||
             height > std::numeric_limits<std::uint32_t>::max()) {
    complain("could not save screenshot: the picture is too large");
  } else if (auto saved =
                 media::save_image(request.path, static_cast<std::uint32_t>(width),
                                   static_cast<std::uint32_t>(height), pixels.first(width * height * 4));
             !saved) {
    complain("could not save screenshot: " + saved.error().to_string());
  } else {
    // A reader that has gone away changes nothing here: the window still closes.
    (void)protocol::print_record(protocol::saved_record(request.path));
  }
  // Set after a failure too, or the window would wait forever for its picture.
  request.done->store(true);
}

}  // namespace tovanel::ui
