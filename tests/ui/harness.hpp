#pragma once
// Frames of the window without a display: the toolkit runs on its own (fonts built, no
// renderer), the window's hooks are a fake that records what a frame asked for, and hosting and
// viewing are fakes whose shared state the test sets and whose input queue the test reads.

#include "core/queue.hpp"
#include "layout_check.hpp"
#include "session/host/host.hpp"
#include "session/viewer/viewer.hpp"
#include "ui/app.hpp"
#include "ui/context.hpp"
#include "ui/hooks.hpp"
#include "ui/input_events.hpp"

#include <imgui.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

namespace tovanel::uitest {

class FakeHooks final : public ui::WindowHooks {
 public:
  bool minimised() const override { return is_minimised; }
  bool fullscreen() const override { return is_fullscreen; }
  void set_fullscreen(bool on) override {
    is_fullscreen = on;
    fullscreen_commands.push_back(on);
  }
  void close() override { closed = true; }
  void request_attention() override { ++attention; }
  bool maximised() const override { return false; }
  void request_screenshot(ui::ScreenshotRequest request) override {
    screenshots.push_back(std::move(request));
  }
  std::vector<std::string> take_dropped_files() override { return std::exchange(dropped, {}); }
  ui::FrameInput& input() override { return frame; }

  ImTextureID create_texture(int width, int height, const std::uint8_t*) override;
  void replace_texture(ImTextureID texture, int width, int height, const std::uint8_t*) override;
  void destroy_texture(ImTextureID texture) override {
    textures.erase(reinterpret_cast<std::intptr_t>(texture));
  }

  void show_menu(const ui::MenuRequest& request) override { menus.push_back(request); }
  std::optional<std::string> poll_menu_item() override { return std::exchange(chosen, std::nullopt); }

  // The dialog answers at once: with `files_to_choose`, or as cancelled when that is empty. With
  // `answer_later` it stays open until the test calls `open_dialog`, as the window's does.
  void choose_files(std::string_view title, FilesChosen chosen) override {
    dialogs.emplace_back(title);
    if (answer_later) {
      open_dialog = std::move(chosen);
      return;
    }
    if (!files_to_choose.empty()) chosen(std::exchange(files_to_choose, {}));
  }
  void reveal(const std::string& path) override { revealed.push_back(path); }

  bool is_minimised = false;
  bool is_fullscreen = false;
  std::vector<bool> fullscreen_commands;
  bool closed = false;
  int attention = 0;
  std::vector<std::string> dropped;
  ui::FrameInput frame;
  std::map<std::intptr_t, std::pair<int, int>> textures;  // live textures and their sizes
  int uploads = 0;                                        // creations and replacements
  std::vector<ui::MenuRequest> menus;
  std::optional<std::string> chosen;
  std::vector<ui::ScreenshotRequest> screenshots;
  std::vector<std::string> dialogs;          // the titles of the file dialogs shown
  std::vector<std::string> files_to_choose;  // what the next file dialog gives
  bool answer_later = false;
  FilesChosen open_dialog;  // the answer of the dialog still open
  std::vector<std::string> revealed;

 private:
  std::intptr_t next_ = 1;
};

// One fake viewing session: what the window got as its handle, seen from the session's side.
struct FakeViewer {
  std::string server, id, password;
  std::shared_ptr<session::ViewerShared> shared;
  core::Receiver<protocol::InputEvent> input;
  core::Receiver<std::filesystem::path> files;
  core::Receiver<std::string> chat;
  core::Receiver<std::uint32_t> displays;

  // Every input event the window has sent so far, taken out of the queue.
  std::vector<protocol::InputEvent> sent_input();
  void set_state(session::SessionState state);
};

// Hosting and viewing as the tests see them.
class FakeSessions {
 public:
  ui::SessionStarters starters();
  std::shared_ptr<session::HostShared> host;  // of the latest hosting
  std::vector<session::HostConfig> host_configs;
  std::vector<std::shared_ptr<FakeViewer>> viewers;
};

// A toolkit context with the window's context bound to it, for the life of the object.
class Toolkit {
 public:
  Toolkit();
  ~Toolkit();
  Toolkit(const Toolkit&) = delete;
  Toolkit& operator=(const Toolkit&) = delete;

  // Builds the font atlas: after the fonts are loaded, before the first frame.
  void build_fonts();
  // One frame: the events go through the window's input queue into the toolkit and the hooks,
  // then `draw` runs between the toolkit's frame start and end.
  template <class Draw>
  void frame(std::vector<ui::UiEvent> events, Draw&& draw) {
    for (auto& e : events) queue_.push(std::move(e));
    ui.start_frame();
    hooks.frame = queue_.next_frame(ImGui::GetIO(), std::exchange(ui.typing_waits, false));
    ImGui::NewFrame();
    draw();
    ImGui::Render();
  }
  // A frame of the App.
  void frame(ui::App& app, std::vector<ui::UiEvent> events = {});

  // The last frame's controls (buttons, fields, pills): the middle of the one with `label` (the
  // `nth` of them), none when it was not drawn; and all of them, for the layout check.
  std::optional<ImRect> rect_of(std::string_view label, std::size_t nth = 0) const;
  std::optional<ImVec2> centre_of(std::string_view label, std::size_t nth = 0) const;
  std::size_t count_of(std::string_view label) const;
  std::vector<PlacedControl> placed_controls() const;

  FakeHooks hooks;
  ui::UiContext ui;
  std::string clipboard;

 private:
  ImGuiContext* context_;
  std::optional<ui::UiContextBinding> binding_;
  ui::InputQueue queue_;
};

// An App on fake sessions, with the settings file at `settings` (none: no file).
std::unique_ptr<ui::App> make_test_app(Toolkit& toolkit, FakeSessions& sessions,
                                       std::optional<std::filesystem::path> settings = std::nullopt,
                                       ui::WindowStart start = {});

// Input events, for brevity.
ui::UiEvent move_to(float x, float y);
ui::UiEvent press(int button, float x, float y);
ui::UiEvent release(int button, float x, float y);
ui::UiEvent key(int code, bool pressed, ui::Modifiers modifiers = {}, char32_t character = 0);
ui::UiEvent typed(std::string text);

}  // namespace tovanel::uitest
