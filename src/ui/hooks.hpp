#pragma once
// What a frame asks of the window it draws in: the window's state and commands, the files
// dropped on it, textures, the native edit menu and file dialog, the file manager, the
// self-test's screenshot and this frame's input. The real window serves them with the window
// system and the GPU; tests serve them without a display.

#include "ui/edit_menu.hpp"
#include "ui/input_events.hpp"
#include "ui/self_test_options.hpp"

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovanel::ui {

class WindowHooks {
 public:
  virtual ~WindowHooks() = default;

  virtual bool minimised() const = 0;
  virtual bool fullscreen() const = 0;
  virtual void set_fullscreen(bool on) = 0;
  // Closes the window after this frame.
  virtual void close() = 0;
  // Asks the window system for the user's attention (informational, not critical).
  virtual void request_attention() = 0;
  virtual bool maximised() const = 0;
  // Captures the window's picture at the end of this frame and saves it as the request says.
  virtual void request_screenshot(ScreenshotRequest request) = 0;

  // The paths of the files dropped on the window since the last frame, in the system's order.
  virtual std::vector<std::string> take_dropped_files() = 0;

  // This frame's input; a frame step may take events out of it before the screens see it.
  virtual FrameInput& input() = 0;

  // Textures of RGBA pictures (4 bytes a pixel, rows top to bottom), drawn with linear
  // filtering and clamped edges. Replacing may change the size.
  virtual ImTextureID create_texture(int width, int height, const std::uint8_t* rgba) = 0;
  virtual void replace_texture(ImTextureID texture, int width, int height, const std::uint8_t* rgba) = 0;
  virtual void destroy_texture(ImTextureID texture) = 0;

  // Shows the native edit menu where the pointer is now, once no pointer button is held; the
  // choice is polled in a later frame.
  virtual void show_menu(const MenuRequest& request) = 0;
  // The id of an item chosen in the native menu since the last poll, one per call.
  virtual std::optional<std::string> poll_menu_item() = 0;

  // Opens the native file-open dialog with `title`, several files allowed, and returns at once:
  // the window goes on drawing frames while it is up. When files are chosen, `chosen` gets their
  // paths in the dialog's order, on the main thread before a later frame; nothing happens when
  // the dialog is cancelled. While a dialog is up, it is brought to the front instead.
  using FilesChosen = std::function<void(std::vector<std::string>)>;
  virtual void choose_files(std::string_view title, FilesChosen chosen) = 0;
  // Shows a file in the file manager; the window does not wait for it. When the folder cannot be
  // opened, a later frame finds why in the window's context (`UiContext::reveal_failure`).
  virtual void reveal(const std::string& path) = 0;
};

// A texture that is destroyed with this object.
class Texture {
 public:
  Texture(WindowHooks& hooks, int width, int height, const std::uint8_t* rgba);
  ~Texture();
  Texture(Texture&& other) noexcept;
  Texture& operator=(Texture&& other) noexcept;
  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;

  void replace(int width, int height, const std::uint8_t* rgba);
  ImTextureID id() const { return id_; }
  ImVec2 size() const { return ImVec2(static_cast<float>(width_), static_cast<float>(height_)); }

 private:
  WindowHooks* hooks_;
  ImTextureID id_;
  int width_;
  int height_;
};

}  // namespace tovanel::ui
