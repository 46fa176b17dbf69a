#include "ui/style.hpp"

#include "ui/context.hpp"

#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace tovanel::ui {

namespace {

using namespace std::chrono_literals;

// The font files of the Debian package fonts-dejavu-core: every glyph the window's own texts
// use (bullets, arrows, the warning sign, the ellipsis) is in them.
constexpr const char* FONT_FOLDER = "/usr/share/fonts/truetype/dejavu/";
constexpr const char* REGULAR_FILE = "DejaVuSans.ttf";
constexpr const char* SEMIBOLD_FILE = "DejaVuSans-Bold.ttf";
constexpr const char* MONO_FILE = "DejaVuSansMono.ttf";

// Text that people type or that the other computer sends may be in any European script; the
// window's own texts need Latin, punctuation, arrows, shapes and symbols only.
constexpr ImWchar RANGES_TYPED[] = {0x0020, 0x00FF, 0x0100, 0x017F, 0x0370, 0x03FF, 0x0400,
                                    0x04FF, 0x2000, 0x206F, 0x20A0, 0x20CF, 0x2190, 0x21FF,
                                    0x25A0, 0x25FF, 0x2600, 0x26FF, 0};
constexpr ImWchar RANGES_OWN[] = {0x0020, 0x00FF, 0x0100, 0x017F, 0x2000, 0x206F, 0x2190,
                                  0x21FF, 0x25A0, 0x25FF, 0x2600, 0x26FF, 0};

struct FontStyle {
  float size;
  Weight weight;
  Family family;
};

// The first one is the toolkit's default font.
constexpr FontStyle FONT_STYLES[] = {
    {SIZE_BODY, Weight::Regular, Family::Proportional},
    {SIZE_SMALL, Weight::Regular, Family::Proportional},
    {13.0f, Weight::Regular, Family::Proportional},
    {SIZE_FIELD_LABEL, Weight::Regular, Family::Proportional},
    {15.5f, Weight::Regular, Family::Proportional},
    {16.0f, Weight::Regular, Family::Proportional},
    {18.0f, Weight::Regular, Family::Proportional},
    {SIZE_HEADING, Weight::Regular, Family::Proportional},
    {14.0f, Weight::Semibold, Family::Proportional},
    {15.0f, Weight::Semibold, Family::Proportional},
    {16.0f, Weight::Semibold, Family::Proportional},
    {17.0f, Weight::Semibold, Family::Proportional},
    {SIZE_SECTION_TITLE, Weight::Semibold, Family::Proportional},
    {27.0f, Weight::Semibold, Family::Proportional},
    {15.0f, Weight::Regular, Family::Monospace},
    {22.0f, Weight::Regular, Family::Monospace},
};

// The bytes of a font file, kept for as long as the atlas may read them.
std::shared_ptr<std::string> read_font_file(const char* name) {
  std::ifstream in(std::string(FONT_FOLDER) + name, std::ios::binary);
  if (!in) return nullptr;
  auto data =
      std::make_shared<std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (data->empty()) return nullptr;
  return data;
}

ImVec4 vec4(ImU32 colour) {
  return ImGui::ColorConvertU32ToFloat4(colour);
}

// A button whose fill, outline and label keep their colours in every state.
bool styled_button(std::string_view label, ImVec2 size, bool enabled, ImU32 fill, ImU32 outline,
                   float outline_width, ImFont* label_font, ImU32 label_colour) {
  ImGui::PushFont(label_font);
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImVec2 text = ImGui::CalcTextSize(label.data(), label.data() + label.size(), true);
  if (size.x <= 0) size.x = text.x + 2 * style.FramePadding.x;
  if (size.y <= 0) size.y = std::max(INTERACT_HEIGHT, text.y + 2 * style.FramePadding.y);
  for (ImGuiCol c : {ImGuiCol_Button, ImGuiCol_ButtonHovered, ImGuiCol_ButtonActive})
    ImGui::PushStyleColor(c, fill);
  ImGui::PushStyleColor(ImGuiCol_Border, outline);
  ImGui::PushStyleColor(ImGuiCol_Text, label_colour);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, outline_width);
  if (!enabled) ImGui::BeginDisabled();
  const std::string owned(label);
  const bool clicked = ImGui::Button(owned.c_str(), size);
  if (!enabled) ImGui::EndDisabled();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(5);
  ImGui::PopFont();
  return clicked && enabled;
}

}  // namespace

ImVec4 clear_color() {
  return vec4(BACKGROUND);
}

ToneColours tone_colours(Tone tone) {
  switch (tone) {
    case Tone::Green:
      return {GREEN, GREEN_BG};
    case Tone::Amber:
      return {AMBER, AMBER_BG};
    case Tone::Red:
      break;
  }
  return {RED, RED_BG};
}

void Fonts::load(ImFontAtlas& atlas) {
  const std::array<std::shared_ptr<std::string>, 3> files = {
      read_font_file(REGULAR_FILE), read_font_file(SEMIBOLD_FILE), read_font_file(MONO_FILE)};
  entries_.clear();
  for (const FontStyle& s : FONT_STYLES) {
    const auto& file = files[s.family == Family::Monospace ? 2 : s.weight == Weight::Semibold ? 1 : 0];
    ImFontConfig config;
    config.SizePixels = s.size;
    ImFont* loaded = nullptr;
    if (file) {
      // The atlas reads the bytes while it builds; the shared buffers outlive it because every
      // config keeps the data pointer and `held_` keeps the buffers.
      config.FontDataOwnedByAtlas = false;
      const ImWchar* ranges =
          s.weight == Weight::Regular && s.family == Family::Proportional ? RANGES_TYPED : RANGES_OWN;
      loaded =
          atlas.AddFontFromMemoryTTF(file->data(), static_cast<int>(file->size()), s.size, &config, ranges);
    }
    if (loaded == nullptr) loaded = atlas.AddFontDefault(&config);
    entries_.push_back({s.size, s.weight, s.family, loaded});
  }
  for (const auto& f : files)
    if (f) held_.push_back(f);
}

ImFont* Fonts::get(float size, Weight weight, Family family) const {
  ImFont* best = nullptr;
  float distance = 0;
  for (const Entry& e : entries_) {
    if (e.weight != weight || e.family != family) continue;
    const float d = std::fabs(e.size - size);
    if (best == nullptr || d < distance) best = e.font, distance = d;
  }
  if (best == nullptr && !entries_.empty()) best = entries_.front().font;
  return best != nullptr ? best : ImGui::GetFont();
}

ImFont* font(float size, Weight weight, Family family) {
  return ui_context().fonts.get(size, weight, family);
}

void apply_global_style(ImGuiStyle& style) {
  ImGui::StyleColorsDark(&style);
  style.ItemSpacing = ImVec2(10, 10);
  style.FramePadding = ImVec2(16, 9);
  style.WindowPadding = ImVec2(0, 0);
  style.WindowRounding = 0;
  style.WindowBorderSize = 0;
  style.ChildRounding = 0;
  style.ChildBorderSize = 0;
  style.PopupRounding = 10;
  style.PopupBorderSize = 1;
  style.FrameRounding = 10;
  style.FrameBorderSize = 1;
  style.GrabRounding = 10;
  style.ScrollbarRounding = 10;
  style.TabRounding = 10;

  ImVec4* c = style.Colors;
  c[ImGuiCol_Text] = vec4(TEXT);
  c[ImGuiCol_TextDisabled] = vec4(TEXT_MUTED);
  c[ImGuiCol_WindowBg] = vec4(SURFACE);
  c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_PopupBg] = vec4(SURFACE);
  c[ImGuiCol_Border] = vec4(FIELD_BORDER);
  c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_FrameBg] = vec4(FIELD);
  c[ImGuiCol_FrameBgHovered] = vec4(FIELD);
  c[ImGuiCol_FrameBgActive] = vec4(FIELD);
  c[ImGuiCol_Button] = vec4(SURFACE_HOVER);
  c[ImGuiCol_ButtonHovered] = vec4(IM_COL32(32, 46, 80, 255));
  c[ImGuiCol_ButtonActive] = vec4(IM_COL32(40, 58, 100, 255));
  c[ImGuiCol_Header] = vec4(SURFACE_HOVER);
  c[ImGuiCol_HeaderHovered] = vec4(IM_COL32(32, 46, 80, 255));
  c[ImGuiCol_HeaderActive] = vec4(IM_COL32(40, 58, 100, 255));
  c[ImGuiCol_Separator] = vec4(BORDER);
  c[ImGuiCol_SeparatorHovered] = vec4(ACCENT);
  c[ImGuiCol_SeparatorActive] = vec4(ACCENT);
  c[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_ScrollbarGrab] = vec4(FIELD_BORDER);
  c[ImGuiCol_ScrollbarGrabHovered] = vec4(IM_COL32(32, 46, 80, 255));
  c[ImGuiCol_ScrollbarGrabActive] = vec4(IM_COL32(40, 58, 100, 255));
  c[ImGuiCol_TextSelectedBg] = vec4(IM_COL32(59, 130, 246, 140));
  c[ImGuiCol_NavHighlight] = vec4(ACCENT);
}

void beside_last(float spacing) {
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  ImGui::SetCursorScreenPos(ImVec2(max.x + spacing, min.y));
}

void add_space(float height) {
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + height);
}

void text(std::string_view value, float size, Weight weight, ImU32 colour) {
  ImGui::PushFont(font(size, weight));
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  ImGui::TextUnformatted(value.data(), value.data() + value.size());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

void wrapped_text(std::string_view value, float size, Weight weight, ImU32 colour) {
  ImGui::PushTextWrapPos(0.0f);
  text(value, size, weight, colour);
  ImGui::PopTextWrapPos();
}

float text_width(std::string_view value, float size, Weight weight, Family family) {
  ImFont* f = font(size, weight, family);
  return f->CalcTextSizeA(f->FontSize, FLT_MAX, 0.0f, value.data(), value.data() + value.size()).x;
}

bool primary_button(std::string_view label, ImVec2 size, bool enabled) {
  return styled_button(label, size, enabled, ACCENT, IM_COL32(0, 0, 0, 0), 0.0f,
                       font(15.0f, Weight::Semibold), WHITE);
}

bool secondary_button(std::string_view label, ImVec2 size, bool enabled) {
  return styled_button(label, size, enabled, IM_COL32(0, 0, 0, 0), ACCENT, 1.5f,
                       font(14.0f, Weight::Semibold), ACCENT_TEXT);
}

void status_pill(std::string_view value, Tone tone) {
  const ToneColours colours = tone_colours(tone);
  ImFont* f = font(14.0f, Weight::Semibold);
  const ImVec2 text_size =
      f->CalcTextSizeA(f->FontSize, FLT_MAX, 0.0f, value.data(), value.data() + value.size());
  const ImVec2 size(text_size.x + 46.0f, 32.0f);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  ImGui::Dummy(size);
  const ImVec2 max(min.x + size.x, min.y + size.y);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(min, max, colours.background, std::round(size.y / 2));
  const float middle = min.y + size.y / 2;
  draw->AddCircleFilled(ImVec2(min.x + 19.0f, middle), 5.0f, colours.foreground);
  if (!value.empty())
    draw->AddText(f, f->FontSize, ImVec2(min.x + 32.0f, middle - text_size.y / 2), colours.foreground,
                  value.data(), value.data() + value.size());
}

void spinner(float size) {
  const ImVec2 min = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(size, size));
  spinner_at(ImVec2(min.x + size / 2, min.y + size / 2), size);
}

void spinner_at(ImVec2 centre, float size) {
  constexpr float TURN = 6.2831853f;
  const float start = static_cast<float>(ImGui::GetTime()) * TURN * 0.8f;
  const float radius = size / 2 - 4.0f;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->PathArcTo(centre, radius, start, start + TURN * 0.75f, 24);
  draw->PathStroke(TEXT, 0, 3.0f);
  // It turns only while frames come; about thirty a second keep it smooth.
  ui_context().repaint_after(33ms);
}

void hover_text(std::string_view value) {
  if (!ImGui::IsItemHovered()) return;
  ImGui::BeginTooltip();
  ImGui::PushTextWrapPos(ImGui::GetFontSize() * 35.0f);
  ImGui::TextUnformatted(value.data(), value.data() + value.size());
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
}

Framed::Framed(const FrameStyle& style) : style_(style) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  window->DrawList->ChannelsSplit(2);
  window->DrawList->ChannelsSetCurrent(1);
  start_ = ImGui::GetCursorScreenPos();
  width_ = ImGui::GetContentRegionAvail().x;
  saved_work_max_ = window->WorkRect.Max.x;
  saved_content_max_ = window->ContentRegionRect.Max.x;
  const float right = start_.x + width_ - style_.margin_x;
  window->WorkRect.Max.x = right;
  window->ContentRegionRect.Max.x = right;
  ImGui::SetCursorScreenPos(ImVec2(start_.x + style_.margin_x, start_.y + style_.margin_y));
  ImGui::BeginGroup();
}

Framed::~Framed() {
  ImGui::EndGroup();
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  window->WorkRect.Max.x = saved_work_max_;
  window->ContentRegionRect.Max.x = saved_content_max_;
  const float bottom = ImGui::GetItemRectMax().y + style_.margin_y;
  const ImVec2 max(start_.x + width_, bottom);
  window->DrawList->ChannelsSetCurrent(0);
  window->DrawList->AddRectFilled(start_, max, style_.fill, style_.radius);
  window->DrawList->AddRect(start_, max, style_.outline, style_.radius, 0, 1.0f);
  window->DrawList->ChannelsMerge();
  ImGui::SetCursorScreenPos(start_);
  ImGui::Dummy(ImVec2(width_, bottom - start_.y));
}

ImRect PanelLayout::top(float height) {
  const ImRect area(min_, ImVec2(max_.x, std::min(max_.y, min_.y + height)));
  min_.y = area.Max.y;
  return area;
}

ImRect PanelLayout::bottom(float height) {
  const ImRect area(ImVec2(min_.x, std::max(min_.y, max_.y - height)), max_);
  max_.y = area.Min.y;
  return area;
}

ImRect PanelLayout::right(float width) {
  const ImRect area(ImVec2(std::max(min_.x, max_.x - width), min_.y), max_);
  max_.x = area.Min.x;
  return area;
}

void begin_panel(const char* id, const ImRect& area, const PanelStyle& style) {
  ImGui::SetNextWindowPos(area.Min);
  ImGui::SetNextWindowSize(area.GetSize());
  ImGui::PushStyleColor(ImGuiCol_WindowBg, style.fill);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(style.margin_x, style.margin_y));
  constexpr ImGuiWindowFlags FLAGS = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                     ImGuiWindowFlags_NoSavedSettings |
                                     ImGuiWindowFlags_NoBringToFrontOnFocus |
                                     ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoScrollWithMouse;
  ImGui::Begin(id, nullptr, FLAGS);
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImU32 line = ImGui::GetColorU32(ImGuiCol_Separator);
  // The line runs along the panel's edge, outside the area its contents are clipped to.
  draw->PushClipRect(area.Min, area.Max);
  switch (style.separator) {
    case Edge::Top:
      draw->AddLine(area.Min, ImVec2(area.Max.x, area.Min.y), line);
      break;
    case Edge::Bottom:
      draw->AddLine(ImVec2(area.Min.x, area.Max.y - 1), ImVec2(area.Max.x, area.Max.y - 1), line);
      break;
    case Edge::Left:
      draw->AddLine(area.Min, ImVec2(area.Min.x, area.Max.y), line);
      break;
    case Edge::None:
      break;
  }
  draw->PopClipRect();
}

void end_panel() {
  ImGui::End();
}

}  // namespace tovanel::ui
