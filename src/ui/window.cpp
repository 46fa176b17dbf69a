/*
 * Opens the GLFW window, sets up ImGui on an OpenGL 3.3 context, and runs the program's frames
 * until the window closes. GLFW's callbacks turn input into queued events. The loop sleeps until
 * there is a reason to draw, and a frame then hands the queue to ImGui, calls update() with the
 * window as its WindowHooks, renders and swaps. Other threads reach the loop only through the
 * Waker, whose flag outlives the event that ends the wait. Teardown order matters: the App goes
 * while the OpenGL context still exists, then the Waker is stopped, then ImGui and GLFW close.
 */
#include "ui/window.hpp"

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "media/clipboard.hpp"
#include "media/utf8.hpp"
#include "platform/system.hpp"
#include "setup/sign_in.hpp"
#include "ui/context.hpp"
#include "ui/file_dialog.hpp"
#include "ui/icon.hpp"
#include "ui/native_menu.hpp"
#include "ui/self_test.hpp"
#include "ui/style.hpp"

#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <GLFW/glfw3.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace tovanel::ui {

namespace {

using namespace std::chrono_literals;

constexpr const char* TITLE = "Tovanel Remote Desktop";
constexpr const char* APPLICATION_ID = "tovanel";
constexpr int MIN_WIDTH = 820;
constexpr int MIN_HEIGHT = 560;
// While the native menu or the file dialog is open its events arrive on GTK's own connection,
// which the window's wait does not see: the loop then looks at them this often.
constexpr auto GTK_POLL = 16ms;

// Holds the text of the latest GLFW error, because GLFW's calls return only a failure value and
// give the reason through the callback.
std::string& last_glfw_error() {
  static std::string text;
  return text;
}

// The description may be gone once the callback returns, so it is copied into the string.
void record_glfw_error(int, const char* description) {
  last_glfw_error() = description != nullptr ? description : "unknown error";
}

// Wakes the window's loop from any thread, as long as the window exists.
class Waker {
 public:
  // The flag is set before the event is posted, so the loop finds it when its wait ends. Posting
  // under the mutex means stop() cannot return halfway through a post. A wake after stop() sets
  // the flag and touches nothing of GLFW.
  void wake() {
    requested_.store(true);
    std::lock_guard lock(mutex_);
    if (alive_) glfwPostEmptyEvent();
  }
  // Reads and clears in one step. Several wakes before a frame merge into one, while a wake that
  // comes after this call sets the flag again and earns another frame.
  bool take() { return requested_.exchange(false); }
  bool pending() const { return requested_.load(); }
  void stop() {
    std::lock_guard lock(mutex_);
    alive_ = false;
  }

 private:
  std::atomic<bool> requested_{false};
  std::mutex mutex_;
  bool alive_ = true;
};

// Accepts a finite number above zero that fills the whole text apart from outer white space.
// "+900" gives 900, since from_chars itself takes no plus sign. "900px" fails because parsing
// stops before the end, and "inf" parses but is refused by the finite check.
std::optional<float> read_size(std::string_view text) {
  text = media::utf8::trim_white_space(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  float value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  if (!std::isfinite(value) || value <= 0) return std::nullopt;
  return value;
}

Modifiers modifiers_of(int mods) {
  return Modifiers{(mods & GLFW_MOD_ALT) != 0, (mods & GLFW_MOD_CONTROL) != 0, (mods & GLFW_MOD_SHIFT) != 0,
                   (mods & GLFW_MOD_SUPER) != 0};
}

// The window and everything a frame asks of it.
class GlfwWindow final : public WindowHooks {
 public:
  // The user pointer is set before any callback, because each callback finds this object through
  // it. The object must therefore stay at one address for as long as the window delivers events.
  explicit GlfwWindow(GLFWwindow* window) : window_(window) {
    glfwSetWindowUserPointer(window, this);
    glfwSetCursorPosCallback(window, [](GLFWwindow* w, double x, double y) {
      self(w).push(ui_event::PointerMoved{ImVec2(static_cast<float>(x), static_cast<float>(y))});
    });
    glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int entered) {
      if (!entered) self(w).push(ui_event::PointerGone{});
    });
    // GLFW's button callback carries no position, so the pointer's place is read here and travels
    // with the press or release.
    glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int button, int action, int) {
      double x = 0, y = 0;
      glfwGetCursorPos(w, &x, &y);
      self(w).push(ui_event::PointerButton{button, action == GLFW_PRESS,
                                           ImVec2(static_cast<float>(x), static_cast<float>(y))});
    });
    glfwSetScrollCallback(window, [](GLFWwindow* w, double dx, double dy) {
      self(w).push(ui_event::Wheel{static_cast<float>(dx), static_cast<float>(dy)});
    });
    // glfwGetKeyName gives the character the key has in the current layout, or null for keys that
    // print nothing, which leaves `character` at 0. Only the first code point of the name is used.
    // A repeat counts as pressed, with the repeat flag also set.
    glfwSetKeyCallback(window, [](GLFWwindow* w, int key, int scancode, int action, int mods) {
      char32_t character = 0;
      if (const char* name = glfwGetKeyName(key, scancode)) {
        const std::string_view typed(name);
        std::size_t pos = 0;
        if (!typed.empty()) character = core::utf8::next(typed, pos);
      }
      self(w).push(
          ui_event::Key{key, action != GLFW_RELEASE, action == GLFW_REPEAT, modifiers_of(mods), character});
    });
    glfwSetCharCallback(window, [](GLFWwindow* w, unsigned int codepoint) {
      std::string text;
      core::utf8::append(text, static_cast<char32_t>(codepoint));
      self(w).push(ui_event::Text{std::move(text)});
    });
    // GLFW's path strings last only until the callback returns, so they are copied. Nothing enters
    // the input queue for a drop, so a frame is owed explicitly to let the screens collect the
    // files.
    glfwSetDropCallback(window, [](GLFWwindow* w, int count, const char** paths) {
      for (int i = 0; i < count; ++i) self(w).dropped_.emplace_back(paths[i] != nullptr ? paths[i] : "");
      self(w).frames_owed_ = 1;
    });
    // Redraw, resize, focus and minimise events queue nothing either. Owing a frame makes
    // input_pending() true, and the loop draws.
    const auto redraw = [](GLFWwindow* w) { self(w).frames_owed_ = 1; };
    glfwSetWindowRefreshCallback(window, redraw);
    glfwSetFramebufferSizeCallback(window, [](GLFWwindow* w, int, int) { self(w).frames_owed_ = 1; });
    glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int) { self(w).frames_owed_ = 1; });
    glfwSetWindowIconifyCallback(window, [](GLFWwindow* w, int) { self(w).frames_owed_ = 1; });

    // Shapes not listed here stay null in the array, and show_cursor() puts the arrow in their
    // place.
    cursors_[ImGuiMouseCursor_Arrow] = glfwCreateStandardCursor(GLFW_ARROW_CURSOR);
    cursors_[ImGuiMouseCursor_TextInput] = glfwCreateStandardCursor(GLFW_IBEAM_CURSOR);
    cursors_[ImGuiMouseCursor_Hand] = glfwCreateStandardCursor(GLFW_HAND_CURSOR);
    cursors_[ImGuiMouseCursor_ResizeEW] = glfwCreateStandardCursor(GLFW_HRESIZE_CURSOR);
    cursors_[ImGuiMouseCursor_ResizeNS] = glfwCreateStandardCursor(GLFW_VRESIZE_CURSOR);
    menu_.start(window);
  }

  ~GlfwWindow() override {
    for (GLFWcursor* c : cursors_)
      if (c != nullptr) glfwDestroyCursor(c);
  }

  GLFWwindow* handle() const { return window_; }
  bool input_pending() const { return frames_owed_ > 0 || !queue_.empty(); }

  // Takes this frame's input and hands it to the toolkit.
  void begin_frame(ImGuiIO& io, bool typing_waits) {
    // A frame that had events owes one more after it. For example, a click draws a frame and
    // leaves 1 owed; the next frame, with no events, brings that to 0 and the loop may sleep
    // again.
    frame_ = queue_.next_frame(io, typing_waits);
    frames_owed_ = frame_.events.empty() ? std::max(0, frames_owed_ - 1) : 1;
  }

  // Shows the toolkit's pointer shape for the frame just drawn.
  void show_cursor() {
    // Runs after the frame is drawn, when the screens have settled which shape they want. GLFW is
    // called only when the shape differs from the last one.
    const ImGuiMouseCursor wanted = ImGui::GetMouseCursor();
    if (wanted == cursor_) return;
    cursor_ = wanted;
    // Hiding is an input mode and not a shape, so the next visible shape has to set the normal
    // mode again before its cursor can show.
    if (wanted == ImGuiMouseCursor_None) {
      glfwSetInputMode(window_, GLFW_CURSOR, GLFW_CURSOR_HIDDEN);
      return;
    }
    glfwSetInputMode(window_, GLFW_CURSOR, GLFW_CURSOR_NORMAL);
    GLFWcursor* shape = wanted >= 0 && wanted < ImGuiMouseCursor_COUNT ? cursors_[wanted] : nullptr;
    glfwSetCursor(window_, shape != nullptr ? shape : cursors_[ImGuiMouseCursor_Arrow]);
  }

  bool minimised() const override { return glfwGetWindowAttrib(window_, GLFW_ICONIFIED) != 0; }
  bool fullscreen() const override { return glfwGetWindowMonitor(window_) != nullptr; }

  // The early return keeps a repeated request from overwriting the saved windowed rectangle with
  // the full-screen one.
  void set_fullscreen(bool on) override {
    if (on == fullscreen()) return;
    if (on) {
      // Saved first, because monitor_of_window() picks the monitor from this rectangle and leaving
      // full screen restores it. Without a monitor or a video mode the window stays as it is.
      glfwGetWindowPos(window_, &windowed_[0], &windowed_[1]);
      glfwGetWindowSize(window_, &windowed_[2], &windowed_[3]);
      GLFWmonitor* monitor = monitor_of_window();
      const GLFWvidmode* mode = monitor != nullptr ? glfwGetVideoMode(monitor) : nullptr;
      if (mode == nullptr) return;
      glfwSetWindowMonitor(window_, monitor, 0, 0, mode->width, mode->height, mode->refreshRate);
    } else {
      glfwSetWindowMonitor(window_, nullptr, windowed_[0], windowed_[1], windowed_[2], windowed_[3], 0);
    }
    frames_owed_ = 1;
  }

  void close() override { glfwSetWindowShouldClose(window_, GLFW_TRUE); }
  void request_attention() override { glfwRequestWindowAttention(window_); }
  bool maximised() const override { return glfwGetWindowAttrib(window_, GLFW_MAXIMIZED) != 0; }
  void request_screenshot(ScreenshotRequest request) override { screenshot_ = std::move(request); }

  // Saves the picture a frame asked for, from what it has just drawn into the back buffer.
  void take_screenshot(int width, int height) {
    // Must run after rendering and before the buffers are swapped, as the back buffer's content is
    // undefined after a swap. The request is moved out, so each one is saved once.
    if (!screenshot_) return;
    const ScreenshotRequest request = std::move(*screenshot_);
    screenshot_.reset();
    const std::size_t w = static_cast<std::size_t>(std::max(width, 0));
    const std::size_t h = static_cast<std::size_t>(std::max(height, 0));
    const std::size_t row = w * 4;
    std::vector<std::uint8_t> pixels(row * h);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    // An empty framebuffer is not read. The loop below swaps row pairs up to the middle: with 5
    // rows, 0 trades with 4 and 1 with 3, while row 2 stays.
    if (!pixels.empty()) glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    // OpenGL's rows run bottom to top.
    for (std::size_t y = 0; y < h / 2; ++y)
      std::swap_ranges(pixels.begin() + static_cast<std::ptrdiff_t>(y * row),
                       pixels.begin() + static_cast<std::ptrdiff_t>((y + 1) * row),
                       pixels.begin() + static_cast<std::ptrdiff_t>((h - 1 - y) * row));
    save_screenshot(request, w, h, pixels);
  }
  std::vector<std::string> take_dropped_files() override { return std::exchange(dropped_, {}); }
  FrameInput& input() override { return frame_; }

  // Needs the window's context to be current, as the other texture calls do. The linear minifying
  // filter is required: OpenGL's default expects mipmaps, which are not made here, and the texture
  // would count as incomplete. The size is remembered for replace_texture().
  ImTextureID create_texture(int width, int height, const std::uint8_t* rgba) override {
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    sizes_[texture] = {width, height};
    // The toolkit's id is the OpenGL texture number widened to pointer size; replace_texture() and
    // destroy_texture() cast it back.
    return reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(texture));
  }

  void replace_texture(ImTextureID id, int width, int height, const std::uint8_t* rgba) override {
    const auto texture = static_cast<GLuint>(reinterpret_cast<std::intptr_t>(id));
    glBindTexture(GL_TEXTURE_2D, texture);
    auto& size = sizes_[texture];
    // A picture of the same size is written into the existing storage. A new size, say 1280x720
    // becoming 1920x1080, needs new storage, and the id stays valid either way.
    if (size == std::array<int, 2>{width, height}) {
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    } else {
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
      size = {width, height};
    }
  }

  void destroy_texture(ImTextureID id) override {
    const auto texture = static_cast<GLuint>(reinterpret_cast<std::intptr_t>(id));
    sizes_.erase(texture);
    glDeleteTextures(1, &texture);
  }

  void show_menu(const MenuRequest& request) override {
    // The pointer's position is taken now, because the menu may open only later, when the pointer
    // has moved on. A newer request replaces one still waiting.
    pending_menu_ = std::make_pair(request, ImGui::GetIO().MousePos);
    show_pending_menu();
  }

  std::optional<std::string> poll_menu_item() override { return menu_.poll(); }

  void choose_files(std::string_view title, FilesChosen chosen) override {
    dialog_.open(window_, title, std::move(chosen));
  }

  // Hands GTK its events (the edit menu's and the file dialog's) and takes what they answered;
  // true when a frame should follow.
  bool pump_gtk() {
    // Retries a menu held back by a pressed button. The result tells that a menu item was chosen;
    // an answer from the file dialog owes a frame instead.
    show_pending_menu();
    const bool chosen = menu_.pump();
    if (dialog_.deliver()) frames_owed_ = 1;
    return chosen;
  }
  // A menu or a dialog of GTK is on the screen: its events come on GTK's own connection, which
  // the window's wait does not see.
  bool gtk_open() const { return menu_.open() || dialog_.is_open(); }

  // On a thread of its own: the opener may take its time, and the window does not wait. A
  // failure reaches the window's next frame.
  void reveal(const std::string& path) override {
    // The thread is detached and may outlive the window, so it captures shared pointers and a copy
    // of the path, never `this`.
    std::thread([path, failures = reveal_failures_, waker = waker_] {
      auto shown = platform::this_system().reveal(path);
      if (shown) return;
      const std::string folder = std::filesystem::path(path).parent_path().string();
      const std::string why = shown.error().to_string();
      core::logger("tovanel::ui")->warn("could not open the folder {}: {}", folder, why);
      {
        std::lock_guard lock(failures->mutex);
        failures->text = "Could not open the folder " + folder + ": " + why + ".";
      }
      // Woken after the text is stored and the lock released, so the frame this brings finds the
      // message.
      waker->wake();
    }).detach();
  }
  // What the last failed reveal said, once.
  std::optional<std::string> take_reveal_failure() {
    std::lock_guard lock(reveal_failures_->mutex);
    return std::exchange(reveal_failures_->text, std::nullopt);
  }
  // Wakes the window's loop from any thread, for as long as the window exists.
  const std::shared_ptr<Waker>& waker() const { return waker_; }

 private:
  // The monitor that holds the window as it was placed before full screen.
  GLFWmonitor* monitor_of_window() const {
    int count = 0;
    GLFWmonitor** monitors = glfwGetMonitors(&count);
    std::vector<DesktopRect> areas;
    for (int i = 0; i < count; ++i) {
      DesktopRect area;
      glfwGetMonitorPos(monitors[i], &area.x, &area.y);
      if (const GLFWvidmode* mode = glfwGetVideoMode(monitors[i])) {
        area.width = mode->width;
        area.height = mode->height;
      }
      // An area is added even when the monitor reports no video mode, so that an index into
      // `areas` names the same entry in `monitors`.
      areas.push_back(area);
    }
    const auto chosen = monitor_holding(areas, {windowed_[0], windowed_[1], windowed_[2], windowed_[3]});
    return chosen ? monitors[*chosen] : nullptr;
  }

  // GTK cannot take the pointer for its menu while a button pressed in the window is held (the
  // window system keeps the pointer with the window until the button comes up), and it drops a
  // menu it cannot take the pointer for. A menu asked for on a press therefore waits until every
  // button is up again; after a quick click it comes at once.
  void show_pending_menu() {
    if (!pending_menu_) return;
    // Leaves the request in place while any button is down. The release is itself an event that
    // ends the loop's wait, and the next pump_gtk() tries again.
    for (int button = GLFW_MOUSE_BUTTON_1; button <= GLFW_MOUSE_BUTTON_LAST; ++button)
      if (glfwGetMouseButton(window_, button) == GLFW_PRESS) return;
    const auto [request, at] = std::move(*pending_menu_);
    pending_menu_.reset();
    menu_.show(request, at.x, at.y);
  }

  static GlfwWindow& self(GLFWwindow* w) { return *static_cast<GlfwWindow*>(glfwGetWindowUserPointer(w)); }
  void push(UiEvent event) { queue_.push(std::move(event)); }

  GLFWwindow* window_;
  InputQueue queue_;
  FrameInput frame_;
  NativeMenu menu_;
  std::optional<std::pair<MenuRequest, ImVec2>> pending_menu_;  // shown once the buttons are up
  FileDialog dialog_;
  std::vector<std::string> dropped_;
  // Starts at 1 so that the first frame is drawn without waiting for input.
  int frames_owed_ = 1;
  std::array<GLFWcursor*, ImGuiMouseCursor_COUNT> cursors_{};
  ImGuiMouseCursor cursor_ = ImGuiMouseCursor_Arrow;
  std::array<int, 4> windowed_{};  // position and size before full screen
  // The size each texture's storage was last given, by texture number.
  std::map<GLuint, std::array<int, 2>> sizes_;
  std::optional<ScreenshotRequest> screenshot_;
  // Kept apart from the window and shared with the reveal threads, which may finish after the
  // window is gone.
  struct RevealFailures {
    std::mutex mutex;
    std::optional<std::string> text;
  };
  std::shared_ptr<RevealFailures> reveal_failures_ = std::make_shared<RevealFailures>();
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
};

void run_frame(App& app, GlfwWindow& window, UiContext& ui) {
  ImGuiIO& io = ImGui::GetIO();
  ui.start_frame();
  if (auto failed = window.take_reveal_failure()) ui.reveal_failure = std::move(failed);
  // The flag is read and cleared together, so it holds for this one frame unless it is set again.
  window.begin_frame(io, std::exchange(ui.typing_waits, false));
  int width = 0, height = 0, fb_width = 0, fb_height = 0;
  glfwGetWindowSize(window.handle(), &width, &height);
  glfwGetFramebufferSize(window.handle(), &fb_width, &fb_height);
  io.DisplaySize = ImVec2(static_cast<float>(width), static_cast<float>(height));
  // A minimised window can have size zero; the scale then keeps its last value and no division by
  // zero happens. A 1280-wide window with a 2560-wide framebuffer gives a scale of 2.
  if (width > 0 && height > 0)
    io.DisplayFramebufferScale =
        ImVec2(static_cast<float>(fb_width) / width, static_cast<float>(fb_height) / height);
  // ImGui needs a time step above zero. On the first call `last` and `now` are almost equal, so
  // the step is raised to 0.0001 s. After a long sleep the step covers the whole wait.
  static double last = glfwGetTime();
  const double now = glfwGetTime();
  io.DeltaTime = std::max(static_cast<float>(now - last), 1e-4f);
  last = now;

  ImGui_ImplOpenGL3_NewFrame();
  ImGui::NewFrame();
  // Everything the toolkit reads (events, sizes, time step) must be in place before NewFrame, and
  // the screens may draw only between NewFrame and Render.
  update(app, window);
  ImGui::Render();
  glViewport(0, 0, fb_width, fb_height);
  const ImVec4 clear = clear_color();
  glClearColor(clear.x, clear.y, clear.z, clear.w);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  window.take_screenshot(fb_width, fb_height);
  glfwSwapBuffers(window.handle());
  window.show_cursor();
}

// Runs frames until the window closes, waiting in between for whatever comes first: input,
// a wake from a session, or the earliest timer a screen asked for.
void run_loop(App& app, GlfwWindow& window, UiContext& ui, Waker& waker) {
  while (!glfwWindowShouldClose(window.handle())) {
    bool chosen = window.pump_gtk();
    // Something already waits for a frame, so events are collected without sleeping.
    if (chosen || window.input_pending() || waker.pending()) {
      glfwPollEvents();
    } else {
      std::optional<Clock::duration> wait;
      // A timer already past gives a wait of zero, which polls. With no timer and no GTK window
      // open, the wait stays empty and the loop sleeps until an event comes.
      if (ui.repaint_due) wait = std::max(Clock::duration::zero(), *ui.repaint_due - Clock::now());
      // Shortens the sleep while GTK has something open: a timer 250 ms away becomes a 16 ms wait,
      // and a nearer timer is kept.
      if (window.gtk_open()) wait = std::min<Clock::duration>(wait.value_or(GTK_POLL), GTK_POLL);
      if (!wait)
        glfwWaitEvents();
      else if (*wait > Clock::duration::zero())
        glfwWaitEventsTimeout(std::chrono::duration<double>(*wait).count());
      else
        glfwPollEvents();
      chosen = window.pump_gtk();
    }
    // Taken before the frame, so a wake that arrives while it is being drawn is kept for the next
    // round.
    const bool woken = waker.take();
    const bool due = ui.repaint_due && Clock::now() >= *ui.repaint_due;
    // A round that finds no reason draws nothing, so the frequent looks at GTK do not cost a frame
    // each.
    if (chosen || woken || due || window.input_pending()) run_frame(app, window, ui);
  }
}

}  // namespace

// Picks the monitor with the largest overlap. A window at x 1800, 800 wide and 600 high, over two
// 1920x1080 monitors side by side, covers 120x600 of the first and 680x600 of the second, so the
// result is 1. On a tie the earlier monitor wins; with no overlap at all it is the first, and an
// empty list gives nothing.
std::optional<std::size_t> monitor_holding(std::span<const DesktopRect> monitors, const DesktopRect& window) {
  if (monitors.empty()) return std::nullopt;
  std::size_t best = 0;
  long long best_area = 0;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const DesktopRect& m = monitors[i];
    const long long w = std::min(m.x + m.width, window.x + window.width) - std::max(m.x, window.x);
    const long long h = std::min(m.y + m.height, window.y + window.height) - std::max(m.y, window.y);
    // Both sides are checked before multiplying, because two negative ones would give a positive
    // area.
    const long long area = w > 0 && h > 0 ? w * h : 0;
    if (area > best_area) best = i, best_area = area;
  }
  return best;
}

// Reads "width,height", such as "1280,800". Both parts must be good, otherwise the whole value
// falls back to the default size: "1280," and "1280,800,2" are both refused, the latter because
// "800,2" is not one number.
WindowSize window_size_from(const std::optional<std::string>& value) {
  if (!value || !core::is_valid_utf8(*value)) return {};
  const std::string_view text(*value);
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) return {};
  const auto width = read_size(text.substr(0, comma));
  const auto height = read_size(text.substr(comma + 1));
  if (!width || !height) return {};
  return WindowSize{*width, *height};
}

core::Status run_window(std::unique_ptr<core::Runtime> runtime, WindowStart start) {
  setup::refresh_launch_agent(platform::this_system());
  const char* size_value = std::getenv(WINDOW_SIZE_ENV);
  const WindowSize size =
      window_size_from(size_value != nullptr ? std::optional<std::string>(size_value) : std::nullopt);
  Picture icon = decode_app_icon();

  // GLFW allows this before glfwInit, and it has to come first for a failed start to have a reason
  // to report.
  glfwSetErrorCallback(record_glfw_error);
  if (glfwInit() == GLFW_FALSE) return core::Error("could not open the app window: " + last_glfw_error());
  // The core 3.3 context matches the "#version 330" given to the toolkit's renderer further down.
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_TRANSPARENT_FRAMEBUFFER, GLFW_FALSE);
  glfwWindowHint(GLFW_DECORATED, GLFW_TRUE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, APPLICATION_ID);
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, APPLICATION_ID);
  GLFWwindow* handle = glfwCreateWindow(static_cast<int>(std::lround(size.width)),
                                        static_cast<int>(std::lround(size.height)), TITLE, nullptr, nullptr);
  if (handle == nullptr) {
    // Copied before glfwTerminate, which could report an error of its own and replace the text.
    const std::string why = last_glfw_error();
    glfwTerminate();
    return core::Error("could not open the app window: " + why);
  }
  glfwSetWindowSizeLimits(handle, MIN_WIDTH, MIN_HEIGHT, GLFW_DONT_CARE, GLFW_DONT_CARE);
  if (!icon.rgba.empty()) {
    const GLFWimage image{icon.width, icon.height, icon.rgba.data()};
    glfwSetWindowIcon(handle, 1, &image);
  }
  // The renderer's setup and the texture calls act on the context current on this thread, so this
  // comes before them.
  glfwMakeContextCurrent(handle);
  // Makes a swap wait for the screen's refresh, which keeps a stream of input from drawing faster
  // than the screen can show.
  glfwSwapInterval(1);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  // Keeps ImGui from writing its own settings file.
  io.IniFilename = nullptr;
  // Frames are drawn only when something happens, so a blinking caret could stop in its hidden
  // phase.
  io.ConfigInputTextCursorBlink = false;
  // Tells ImGui that this program shows the pointer shapes it asks for, which show_cursor() does.
  io.BackendFlags |= ImGuiBackendFlags_HasMouseCursors;
  map_toolkit_keys(io);
  UiContext ui;
  // The toolkit's clipboard is the system's, as the window's Copy buttons and menus use it.
  ui.clipboard = Clipboard{media::set_clipboard_text, media::get_clipboard_text};
  connect_toolkit_clipboard(io);
  const UiContextBinding binding(ui);
  ImGui_ImplOpenGL3_Init("#version 330");

  {
    // The inner block ends the window object, and with it the cursors, while GLFW is still
    // running.
    GlfwWindow window(handle);
    const std::shared_ptr<Waker> waker = window.waker();
    // Taken before the pointer is moved into make_app, whose arguments have no fixed order of
    // evaluation. Moving the unique_ptr leaves the runtime at the same address, so the reference
    // stays good while the App keeps it.
    core::Runtime& runtime_ref = *runtime;
    std::unique_ptr<App> app = make_app(
        std::move(runtime), runtime_starters(runtime_ref), std::move(start), [waker] { waker->wake(); },
        settings_path());
    run_loop(*app, window, ui, *waker);
    // The sessions end (and the runtime with them) while the window can still draw: their
    // textures go with them.
    app.reset();
    // Comes after the App's end, during which wakes are still accepted, and before GLFW closes. A
    // reveal thread still running may call wake() later without reaching GLFW.
    waker->stop();
  }

  // The renderer frees its OpenGL objects here, so the window that owns the context is destroyed
  // only afterwards.
  ImGui_ImplOpenGL3_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(handle);
  glfwTerminate();
  return {};
}

}  // namespace tovanel::ui
