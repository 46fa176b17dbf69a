/*
 * Stands in for the window, the sessions and the toolkit's surroundings so that UI tests can run
 * frames with no display. The starters handed to the App build session handles whose shared state
 * and queue ends are also kept in `FakeSessions`, so a test can drive one side and read what the
 * window sent from the other. `Toolkit` owns the ImGui context, and its lookups search the
 * controls recorded in `ui.controls`. A `Toolkit` has to exist before `make_test_app`, and fonts
 * are built before the first frame.
 */
#include "harness.hpp"

#include "ui/app.hpp"

#include <algorithm>

namespace tovanel::uitest {

ImTextureID FakeHooks::create_texture(int width, int height, const std::uint8_t*) {
  // Ids count up from 1 and are not reused, so no texture gets a null handle and a destroyed one
  // cannot be mistaken for a later one.
  const std::intptr_t id = next_++;
  textures[id] = {width, height};
  ++uploads;
  return reinterpret_cast<ImTextureID>(id);
}

void FakeHooks::replace_texture(ImTextureID texture, int width, int height, const std::uint8_t*) {
  // Keeps the handle and overwrites its size; an id not in the map would be added as a live
  // texture.
  textures[reinterpret_cast<std::intptr_t>(texture)] = {width, height};
  ++uploads;
}

// Drains without waiting, so a second call returns only the events sent since the first.
std::vector<protocol::InputEvent> FakeViewer::sent_input() {
  std::vector<protocol::InputEvent> out;
  while (auto event = input.try_receive()) out.push_back(std::move(*event));
  return out;
}

void FakeViewer::set_state(session::SessionState state) {
  auto lock = shared->lock();
  shared->state = std::move(state);
}

// Both starters capture `this`, so this object must outlive whatever holds them.
ui::SessionStarters FakeSessions::starters() {
  return ui::SessionStarters{[this](session::HostConfig config) {
                               host = std::make_shared<session::HostShared>(config.repaint);
                               // Copied out before the next line moves the whole config away; the
                               // handle still needs it.
                               std::string password = config.password;
                               host_configs.push_back(std::move(config));
                               return session::HostHandle(std::move(password), host, nullptr);
                             },
                             [this](std::string server, std::string id, std::string password,
                                    session::ViewerOptions, session::Repaint) {
                               auto viewer = std::make_shared<FakeViewer>();
                               viewer->server = std::move(server);
                               viewer->id = std::move(id);
                               viewer->password = std::move(password);
                               session::ViewerHandle handle;
                               // One object under two owners: what a test sets through the viewer
                               // is what the handle's holder reads.
                               handle.shared = viewer->shared = std::make_shared<session::ViewerShared>();
                               handle.transfers_list = std::make_shared<media::TransferProgress>();
                               // Each queue is split, with the sending end going to the handle and
                               // the receiving end to the fake viewer.
                               auto [input_tx, input_rx] = core::make_queue<protocol::InputEvent>();
                               auto [file_tx, file_rx] = core::make_queue<std::filesystem::path>();
                               auto [chat_tx, chat_rx] = core::make_queue<std::string>();
                               auto [display_tx, display_rx] = core::make_queue<std::uint32_t>();
                               handle.input_queue = std::move(input_tx);
                               handle.file_queue = std::move(file_tx);
                               handle.chat_queue = std::move(chat_tx);
                               handle.display_queue = std::move(display_tx);
                               viewer->input = std::move(input_rx);
                               viewer->files = std::move(file_rx);
                               viewer->chat = std::move(chat_rx);
                               viewer->displays = std::move(display_rx);
                               viewers.push_back(viewer);
                               return handle;
                             }};
}

Toolkit::Toolkit() : context_(ImGui::CreateContext()) {
  ImGuiIO& io = ImGui::GetIO();
  // Without a file name ImGui neither loads nor saves window settings, so one run cannot affect
  // the next.
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(980, 680);
  // A fixed step makes ImGui's time depend on the frame count alone: 60 frames are one second.
  io.DeltaTime = 1.0f / 60.0f;
  io.ConfigInputTextCursorBlink = false;
  ui::map_toolkit_keys(io);
  ui.clipboard = ui::Clipboard{[this](std::string_view text) {
                                 clipboard = std::string(text);
                                 return true;
                               },
                               [this]() -> std::optional<std::string> {
                                 // An empty string stands for a clipboard with nothing on it.
                                 if (clipboard.empty()) return std::nullopt;
                                 return clipboard;
                               }};
  ui::connect_toolkit_clipboard(io);
  binding_.emplace(ui);
}

Toolkit::~Toolkit() {
  // Members are destroyed only after this body ends, so without the reset the binding would
  // outlive the ImGui context.
  binding_.reset();
  ImGui::DestroyContext(context_);
}

void Toolkit::build_fonts() {
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  // The call is made for its side effect of building the atlas; the pixels and sizes are dropped.
  ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
}

void Toolkit::frame(ui::App& app, std::vector<ui::UiEvent> events) {
  frame(std::move(events), [&] { ui::update(app, hooks); });
}

std::optional<ImRect> Toolkit::rect_of(std::string_view label, std::size_t nth) const {
  // `nth` drops only on a label match, because `&&` stops early otherwise. With `nth` 1, the first
  // match lowers it to 0 and the second is returned.
  for (const ui::DrawnControl& c : ui.controls)
    if (c.label == label && nth-- == 0) return c.rect;
  return std::nullopt;
}

std::optional<ImVec2> Toolkit::centre_of(std::string_view label, std::size_t nth) const {
  const auto rect = rect_of(label, nth);
  if (!rect) return std::nullopt;
  return rect->GetCenter();
}

std::size_t Toolkit::count_of(std::string_view label) const {
  return static_cast<std::size_t>(std::count_if(ui.controls.begin(), ui.controls.end(),
                                                [&](const ui::DrawnControl& c) { return c.label == label; }));
}

std::vector<PlacedControl> Toolkit::placed_controls() const {
  std::vector<PlacedControl> out;
  // Turns ImGui rectangles into the plain `Box` that `layout_faults` works on.
  const auto box = [](const ImRect& r) { return Box{r.Min.x, r.Min.y, r.Max.x, r.Max.y}; };
  for (const ui::DrawnControl& c : ui.controls) out.push_back({c.label, box(c.rect), box(c.area)});
  return out;
}

std::unique_ptr<ui::App> make_test_app(Toolkit& toolkit, FakeSessions& sessions,
                                       std::optional<std::filesystem::path> settings, ui::WindowStart start) {
  auto app = ui::make_app(
      nullptr, sessions.starters(), std::move(start), [] {}, std::move(settings));
  toolkit.build_fonts();
  return app;
}

ui::UiEvent move_to(float x, float y) {
  return ui::ui_event::PointerMoved{ImVec2(x, y)};
}

ui::UiEvent press(int button, float x, float y) {
  return ui::ui_event::PointerButton{button, true, ImVec2(x, y)};
}

ui::UiEvent release(int button, float x, float y) {
  return ui::ui_event::PointerButton{button, false, ImVec2(x, y)};
}

ui::UiEvent key(int code, bool pressed, ui::Modifiers modifiers, char32_t character) {
  return ui::ui_event::Key{code, pressed, false, modifiers, character};
}

ui::UiEvent typed(std::string text) {
  return ui::ui_event::Text{std::move(text)};
}

}  // namespace tovanel::uitest
