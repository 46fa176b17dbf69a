#pragma once
// What the window does by itself in its self-test (`tovanel ui-test`): once connected it sends
// the chat text, switches to the chosen screen and to full screen; after the delay it describes
// itself on standard output, takes its picture, and closes once the picture is saved.

#include "ui/app.hpp"
#include "ui/hooks.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace tovanel::ui {

// The self-test's steps in a frame of the session view, once the frame has taken the full-screen
// shortcut: they may switch full screen, open the floating bar and open the side panel.
void self_test_session_steps(UiTestOptions& test, ViewerSession& viewer, bool connected, std::size_t displays,
                             std::uint32_t current_display, bool fullscreen, bool& fullscreen_toggle,
                             bool& bar_open);

// The self-test's steps at the end of every frame: the next frame, the picture, the close.
void self_test_frame_end(App& app, WindowHooks& hooks);

// Saves the captured picture (width × height pixels of 4 bytes: red, green, blue, alpha, rows
// top to bottom) to the request's path in the format its extension names, prints SAVED on
// standard output or the reason on standard error, and sets the done flag either way. Runs on
// the main thread.
void save_screenshot(const ScreenshotRequest& request, std::size_t width, std::size_t height,
                     std::span<const std::uint8_t> pixels);

}  // namespace tovanel::ui
