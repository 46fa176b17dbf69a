#include "harness.hpp"

#include "ui/app.hpp"

namespace tovanel::uitest {

ImTextureID FakeHooks::create_texture(int width, int height, const std::uint8_t*) {
  const std::intptr_t id = next_++;
  textures[id] = {width, height};
  ++uploads;
  return reinterpret_cast<ImTextureID>(id);
}

void FakeHooks::replace_texture(ImTextureID texture, int width, int height, const std::uint8_t*) {
  textures[reinterpret_cast<std::intptr_t>(texture)] = {width, height};
  ++uploads;
}

std::vector<protocol::InputEvent> FakeViewer::sent_input() {
  std::vector<protocol::InputEvent> out;
  while (auto event = input.try_receive()) out.push_back(std::move(*event));
  return out;
}

void FakeViewer::set_state(session::SessionState state) {
  auto lock = shared->lock();
  shared->state = std::move(state);
}

ui::SessionStarters FakeSessions::starters() {
  return ui::SessionStarters{[this](session::HostConfig config) {
                               host = std::make_shared<session::HostShared>(config.repaint);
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
                               handle.shared = viewer->shared = std::make_shared<session::ViewerShared>();
                               handle.transfers_list = std::make_shared<media::TransferProgress>();
                               auto [input_tx, input_rx] = core::make_queue<protocol::InputEvent>();
                               auto [file_tx, file_rx] = core::make_queue<std::filesystem::path>();
                               handle.input_queue = std::move(input_tx);
                               handle.file_queue = std::move(file_tx);
                               viewer->input = std::move(input_rx);
                               viewer->files = std::move(file_rx);
                               viewers.push_back(viewer);
                               return handle;
                             }};
}

Toolkit::Toolkit() : context_(ImGui::CreateContext()) {
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(980, 680);
  io.DeltaTime = 1.0f / 60.0f;
  io.ConfigInputTextCursorBlink = false;
  ui::map_toolkit_keys(io);
  ui.clipboard = ui::Clipboard{[this](std::string_view text) {
                                 clipboard = std::string(text);
                                 return true;
                               },
                               [this]() -> std::optional<std::string> {
                                 if (clipboard.empty()) return std::nullopt;
                                 return clipboard;
                               }};
  binding_.emplace(ui);
}

Toolkit::~Toolkit() {
  binding_.reset();
  ImGui::DestroyContext(context_);
}

void Toolkit::build_fonts() {
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
}

void Toolkit::frame(ui::App& app, std::vector<ui::UiEvent> events) {
  frame(std::move(events), [&] { ui::update(app, hooks); });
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
