/*
 * Gives the window its look on top of Dear ImGui: fonts, colours, texts, buttons, rows, framed
 * cards and panels. Widgets take the nearest loaded font from the shared UI context, draw
 * themselves, and many also record their rectangle there; the spinner and new form messages ask it
 * for another frame. The size functions share fonts and margins with the drawing ones, so a row
 * can be planned before its items are drawn. Row and Framed finish their layout in their
 * destructors, and a begun panel needs end_panel, so these must nest properly.
 */
#include "ui/style.hpp"

#include "core/utf8.hpp"
#include "ui/context.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

namespace tovanel::ui {

namespace {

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
// Pairs of first and last code point, closed by a 0. Compared with the typed set it leaves out
// Greek, Cyrillic and the currency signs, which keeps the atlas smaller. The atlas keeps just the
// pointer, so the array needs static storage.
constexpr ImWchar RANGES_OWN[] = {0x0020, 0x00FF, 0x0100, 0x017F, 0x2000, 0x206F, 0x2190,
                                  0x21FF, 0x25A0, 0x25FF, 0x2600, 0x26FF, 0};

// One font to load. A size that is not in the list below is drawn in the nearest listed size of
// its weight and family, not scaled.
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
    {18.0f, Weight::Semibold, Family::Proportional},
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
  // An empty file counts as a missing one; load then falls back to the toolkit's built-in font.
  if (data->empty()) return nullptr;
  return data;
}

ImVec4 vec4(ImU32 colour) {
  return ImGui::ColorConvertU32ToFloat4(colour);
}

// The label as shown: the part before "##", which only keeps the button's id apart.
std::string_view shown_label(std::string_view label) {
  // Without "##" find gives npos and substr keeps the whole label; "Save##2" gives "Save".
  return label.substr(0, label.find("##"));
}

// The natural size of a button: its label, the margins around it, and a least height.
ImVec2 button_size(std::string_view label, ImFont* label_font, ImVec2 margin, float least_height) {
  const std::string_view shown = shown_label(label);
  const ImVec2 text = label_font->CalcTextSizeA(label_font->FontSize, FLT_MAX, 0.0f, shown.data(),
                                                shown.data() + shown.size());
  // With a 14-pixel font, a vertical margin of 9 gives 14 + 18 = 32, raised to the least height if
  // that is more. The small button's margin of 1 and least height of 0 give 16.
  return ImVec2(text.x + 2 * margin.x, std::max(least_height, text.y + 2 * margin.y));
}

ImFont* primary_font() {
  return font(15.0f, Weight::Semibold);
}

ImFont* secondary_font() {
  return font(14.0f, Weight::Semibold);
}

// A small button's margins: a line of text high, a little room at the sides.
const ImVec2 SMALL_MARGIN(10.0f, 1.0f);

// A button whose fill, outline and label keep their colours in every state.
bool styled_button(std::string_view label, ImVec2 size, bool enabled, ImU32 fill, ImU32 outline,
                   float outline_width, ImFont* label_font, ImU32 label_colour, ImVec2 margin,
                   float least_height) {
  const ImVec2 natural = button_size(label, label_font, margin, least_height);
  // A zero or negative side means the natural size here, so ImGui's own meaning of a negative size
  // (align to the right edge) does not apply.
  if (size.x <= 0) size.x = natural.x;
  if (size.y <= 0) size.y = natural.y;
  ImGui::PushFont(label_font);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, margin);
  // The same fill for all three states keeps the button from changing under the mouse.
  for (ImGuiCol c : {ImGuiCol_Button, ImGuiCol_ButtonHovered, ImGuiCol_ButtonActive})
    ImGui::PushStyleColor(c, fill);
  ImGui::PushStyleColor(ImGuiCol_Border, outline);
  ImGui::PushStyleColor(ImGuiCol_Text, label_colour);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, outline_width);
  if (!enabled) ImGui::BeginDisabled();
  // ImGui::Button wants a terminated string, which a view does not promise. It gets the full
  // label, since the part after "##" makes the id.
  const std::string owned(label);
  const bool clicked = ImGui::Button(owned.c_str(), size);
  if (!enabled) ImGui::EndDisabled();
  // Must match the pushes above: two style values (padding and border width) and five colours
  // (three fills, outline and label).
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(5);
  ImGui::PopFont();
  // Reads the rectangle of the last item, so no other item may come between the button and this
  // call.
  note_control(shown_label(label));
  return clicked && enabled;
}

// How far the spinner's arc turns in a second, and how many visible steps it makes in that time:
// it is drawn again only when it has moved on a step.
constexpr float SPINNER_TURNS_PER_SECOND = 0.8f;
constexpr double SPINNER_STEPS_PER_SECOND = 10.0;
// Seconds added to the wait for the next step, that is 5 milliseconds.
constexpr double SPINNER_STEP_MARGIN = 0.005;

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
      // Red leaves the switch for the return below, which also covers a value outside the enum.
      break;
  }
  return {RED, RED_BG};
}

void Fonts::load(ImFontAtlas& atlas) {
  const std::array<std::shared_ptr<std::string>, 3> files = {
      read_font_file(REGULAR_FILE), read_font_file(SEMIBOLD_FILE), read_font_file(MONO_FILE)};
  // Old entries point into the atlas of an earlier load, so they go before new ones are added.
  entries_.clear();
  for (const FontStyle& s : FONT_STYLES) {
    // Picks from the three files above by index. The family is asked first, so a monospace style
    // gets the mono file whatever its weight.
    const auto& file = files[s.family == Family::Monospace ? 2 : s.weight == Weight::Semibold ? 1 : 0];
    ImFontConfig config;
    config.SizePixels = s.size;
    ImFont* loaded = nullptr;
    if (file) {
      // The atlas reads the bytes while it builds; the shared buffers outlive it because every
      // config keeps the data pointer and `held_` keeps the buffers.
      config.FontDataOwnedByAtlas = false;
      // Only regular proportional text gets the wide ranges; typed Greek or Cyrillic has no glyphs
      // in the semibold and monospace fonts.
      const ImWchar* ranges =
          s.weight == Weight::Regular && s.family == Family::Proportional ? RANGES_TYPED : RANGES_OWN;
      loaded =
          atlas.AddFontFromMemoryTTF(file->data(), static_cast<int>(file->size()), s.size, &config, ranges);
    }
    // The config carries the size, so the built-in font also comes at the size asked for. The
    // entry keeps the listed style either way, and get finds it as usual.
    if (loaded == nullptr) loaded = atlas.AddFontDefault(&config);
    entries_.push_back({s.size, s.weight, s.family, loaded});
  }
  // Copying the shared pointer leaves the bytes where they are, so the addresses given to the
  // atlas stay valid after `files` is gone.
  for (const auto& f : files)
    if (f) held_.push_back(f);
}

// Weight and family must match exactly; among those the nearest size wins. The strict comparison
// lets the earlier entry win a tie: semibold 14.5 lies midway between 14 and 15 and gets 14.
ImFont* Fonts::get(float size, Weight weight, Family family) const {
  ImFont* best = nullptr;
  float distance = 0;
  for (const Entry& e : entries_) {
    if (e.weight != weight || e.family != family) continue;
    const float d = std::fabs(e.size - size);
    if (best == nullptr || d < distance) best = e.font, distance = d;
  }
  // No entry has this weight and family, as with semibold monospace, so the first one, the body
  // font, stands in. With nothing loaded the toolkit's current font is used.
  if (best == nullptr && !entries_.empty()) best = entries_.front().font;
  return best != nullptr ? best : ImGui::GetFont();
}

ImFont* font(float size, Weight weight, Family family) {
  return ui_context().fonts.get(size, weight, family);
}

void apply_global_style(ImGuiStyle& style) {
  // Sets every colour first, so that those not named below still have a fitting dark value.
  ImGui::StyleColorsDark(&style);
  style.ItemSpacing = ImVec2(10, 10);
  // The primary and secondary buttons read this as their margins, for measuring as well as
  // drawing; changing it resizes them and the rows planned around them.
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
  // Fully transparent, so a child area shows whatever lies behind it.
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
  // An alpha of 140 out of 255 lets a little under half of the field show through the selection.
  c[ImGuiCol_TextSelectedBg] = vec4(IM_COL32(59, 130, 246, 140));
  c[ImGuiCol_NavHighlight] = vec4(ACCENT);
}

// Puts the cursor to the right of the last item with the tops aligned. Unlike SameLine it does not
// align text baselines, so call it right after the item it refers to.
void beside_last(float spacing) {
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  ImGui::SetCursorScreenPos(ImVec2(max.x + spacing, min.y));
}

// Comes on top of the spacing ImGui already put after the last item: with an item spacing of 10, a
// height of 6 leaves a gap of 16.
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
  // A wrap position of 0 means the right edge of the window's work area, which Framed narrows to
  // its inner margin, so text in a card wraps inside it.
  ImGui::PushTextWrapPos(0.0f);
  text(value, size, weight, colour);
  ImGui::PopTextWrapPos();
}

float text_width(std::string_view value, float size, Weight weight, Family family) {
  ImFont* f = font(size, weight, family);
  return f->CalcTextSizeA(f->FontSize, FLT_MAX, 0.0f, value.data(), value.data() + value.size()).x;
}

float wrap_for(std::string_view value, float size, Weight weight, Family family, float wrap_width) {
  // Gives the wrap width for CalcTextSizeA, where 0 means one line. Half a pixel of tolerance
  // keeps rounding from breaking a text that just fits: for a width of 100, a text of 100.4 stays
  // whole and one of 100.6 wraps.
  return text_width(value, size, weight, family) <= wrap_width + 0.5f ? 0.0f : wrap_width;
}

// Takes the same wrapping decision as text_within, so the height measured here is the height that
// one draws, as long as both get the same width and the proportional family.
ImVec2 text_size(std::string_view value, float size, Weight weight, float wrap_width, Family family) {
  ImFont* f = font(size, weight, family);
  return f->CalcTextSizeA(f->FontSize, FLT_MAX, wrap_for(value, size, weight, family, wrap_width),
                          value.data(), value.data() + value.size());
}

void text_within(std::string_view value, float size, Weight weight, ImU32 colour, float wrap_width) {
  const bool fits = wrap_for(value, size, weight, Family::Proportional, wrap_width) == 0.0f;
  // The wrap position is counted from the window's left edge, not from the cursor, hence the sum.
  if (!fits) ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap_width);
  text(value, size, weight, colour);
  if (!fits) ImGui::PopTextWrapPos();
}

std::string elided(std::string_view value, float size, Weight weight, float width) {
  if (text_width(value, size, weight) <= width) return std::string(value);
  constexpr std::string_view ELLIPSIS = "\u2026";
  // What is left for the text beside the ellipsis. If that is negative, no character is kept and
  // the ellipsis alone is returned, even if it is wider than `width`.
  const float room = width - text_width(ELLIPSIS, size, weight);
  std::size_t kept = 0;
  for (std::size_t pos = 0; pos < value.size();) {
    // Moves `pos` past one whole character, so the cut never splits a multi-byte sequence. With a
    // width of 100 and an ellipsis of 14, the longest start of at most 86 is kept.
    core::utf8::next(value, pos);
    if (text_width(value.substr(0, pos), size, weight) > room) break;
    kept = pos;
  }
  return std::string(value.substr(0, kept)) + std::string(ELLIPSIS);
}

bool primary_button(std::string_view label, ImVec2 size, bool enabled) {
  return styled_button(label, size, enabled, ACCENT, IM_COL32(0, 0, 0, 0), 0.0f, primary_font(), WHITE,
                       ImGui::GetStyle().FramePadding, INTERACT_HEIGHT);
}

bool secondary_button(std::string_view label, ImVec2 size, bool enabled) {
  return styled_button(label, size, enabled, IM_COL32(0, 0, 0, 0), ACCENT, 1.5f, secondary_font(),
                       ACCENT_TEXT, ImGui::GetStyle().FramePadding, INTERACT_HEIGHT);
}

bool small_button(std::string_view label) {
  return styled_button(label, ImVec2(0, 0), true, IM_COL32(0, 0, 0, 0), ACCENT, 1.0f, secondary_font(),
                       ACCENT_TEXT, SMALL_MARGIN, 0.0f);
}

ImVec2 primary_button_size(std::string_view label) {
  return button_size(label, primary_font(), ImGui::GetStyle().FramePadding, INTERACT_HEIGHT);
}

ImVec2 secondary_button_size(std::string_view label) {
  // The font, margins and least height must be those secondary_button passes on; otherwise a
  // planned row would not fit the button drawn in it.
  return button_size(label, secondary_font(), ImGui::GetStyle().FramePadding, INTERACT_HEIGHT);
}

float secondary_button_width(std::string_view label) {
  return secondary_button_size(label).x;
}

ImVec2 small_button_size(std::string_view label) {
  return button_size(label, secondary_font(), SMALL_MARGIN, 0.0f);
}

float selectable_button_width(std::string_view label) {
  // Ten pixels on each side, as selectable_button centres the label.
  return text_width(label, SIZE_BODY) + 20.0f;
}

ImVec2 selectable_button_size(std::string_view label) {
  return ImVec2(selectable_button_width(label), SELECTABLE_HEIGHT);
}

bool selectable_button(std::string_view label, std::string_view id, bool selected) {
  // After "###" ImGui builds the id from that part alone, so the label may change, for example
  // with the language or a count, and the item stays the same.
  const std::string full = std::string(label) + "###" + std::string(id);
  ImGui::PushStyleVar(ImGuiStyleVar_SelectableTextAlign, ImVec2(0.5f, 0.5f));
  // Drawn as big as it is, not stretched into the spacing around it as lists of selectables are.
  const bool clicked = ImGui::Selectable(full.c_str(), selected, ImGuiSelectableFlags_NoPadWithHalfSpacing,
                                         selectable_button_size(label));
  ImGui::PopStyleVar();
  note_control(label);
  return clicked;
}

ImVec2 status_pill_size(std::string_view value) {
  // The 46 is 14 to the dot, 10 for the dot, 8 to the text and 14 after it; status_pill draws at
  // these same offsets.
  return ImVec2(text_width(value, 14.0f, Weight::Semibold) + 46.0f, 32.0f);
}

void status_pill(std::string_view value, Tone tone) {
  const ToneColours colours = tone_colours(tone);
  ImFont* f = font(14.0f, Weight::Semibold);
  const ImVec2 text_size =
      f->CalcTextSizeA(f->FontSize, FLT_MAX, 0.0f, value.data(), value.data() + value.size());
  const ImVec2 size = status_pill_size(value);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  // Reserves the place and becomes the last item, whose rectangle note_control reads. The shapes
  // drawn below take no part in the layout.
  ImGui::Dummy(size);
  note_control(value);
  const ImVec2 max(min.x + size.x, min.y + size.y);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(min, max, colours.background, std::round(size.y / 2));
  const float middle = min.y + size.y / 2;
  draw->AddCircleFilled(ImVec2(min.x + 19.0f, middle), 5.0f, colours.foreground);
  // An empty view may hold a null pointer, for which AddText would look for a terminator.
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
  // The arc moves in steps: with software rendering every frame costs, and a step a tenth of a
  // second long still reads as turning.
  const double now = ImGui::GetTime();
  // At 12.34 seconds this is step 123, so the arc is drawn as of 12.3 seconds, and the next frame
  // is asked for at 12.405, 0.065 seconds later. Each step turns the arc by 0.08 of a circle.
  const double step = std::floor(now * SPINNER_STEPS_PER_SECOND);
  const float start = static_cast<float>(step / SPINNER_STEPS_PER_SECOND) * TURN * SPINNER_TURNS_PER_SECOND;
  // The stroke is 3 wide and centred on the radius, so the inset of 4 leaves 2.5 pixels free at
  // the edge.
  const float radius = size / 2 - 4.0f;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->PathArcTo(centre, radius, start, start + TURN * 0.75f, 24);
  draw->PathStroke(TEXT, 0, 3.0f);
  // A little after the step begins, so that the frame does not come a hair too early and draw the
  // same step again.
  const double next = (step + 1) / SPINNER_STEPS_PER_SECOND + SPINNER_STEP_MARGIN;
  // Asked for again in each frame that draws the spinner, so the repaints stop by themselves once
  // it is no longer drawn.
  ui_context().repaint_after(
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(next - now)));
}

void hover_text(std::string_view value, std::optional<ImVec2> top_middle) {
  // Refers to the last item, so call it right after that item. ImGui does not count a disabled
  // item as hovered here.
  if (!ImGui::IsItemHovered()) return;
  // Must come before BeginTooltip, as it applies to the next window. The pivot makes the given
  // point the tooltip's top middle.
  if (top_middle) ImGui::SetNextWindowPos(*top_middle, ImGuiCond_Always, ImVec2(0.5f, 0.0f));
  ImGui::BeginTooltip();
  ImGui::PushTextWrapPos(ImGui::GetFontSize() * 35.0f);
  ImGui::TextUnformatted(value.data(), value.data() + value.size());
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
}

// Splits the items into lines from the start and from the end, lets the two groups share one line
// if possible, then gives each item a rectangle relative to the row's corner. It draws nothing, so
// it can also serve just to measure.
RowPlan plan_row(std::span<const RowItem> items, float width, ImVec2 spacing, float min_line_height) {
  RowPlan plan;
  // Places start out empty. A separator that ends up at a line break, at the start of a line or
  // after the last item stays without one, and Row::place then returns false.
  plan.places.resize(items.size());
  // Each line's items and where the line has got to.
  struct Line {
    std::vector<std::size_t> items;
    float used = 0;  // the width its items take, spaces between them included
  };
  // An item wider than the row is cut to its width, so it still gets a place, on a line of its
  // own.
  const auto item_width = [&](std::size_t i) { return std::min(items[i].size.x, width); };
  const auto add = [&](Line& line, std::size_t i) {
    line.used += (line.items.empty() ? 0.0f : spacing.x) + item_width(i);
    line.items.push_back(i);
  };

  // The items at the start, left to right; a separator goes in only with the item after it.
  std::vector<Line> lines(1);
  std::optional<std::size_t> separator;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].at_end) continue;
    if (items[i].separator) {
      // Held back until the next item is known to fit. Of several separators in a row the last one
      // is kept.
      if (!lines.back().items.empty()) separator = i;
      continue;
    }
    Line& line = lines.back();
    const float extra = separator ? spacing.x + item_width(*separator) : 0.0f;
    // With a width of 300 and spacing of 10, items of 120 and 150 use 280; a third of 100 would
    // need 390 and starts a new line. A waiting separator counts with its own space.
    if (!line.items.empty() && line.used + extra + spacing.x + item_width(i) > width) {
      // This may move the lines in memory and leave `line` dangling, so the code below goes
      // through lines.back() again.
      lines.emplace_back();
      separator.reset();
    }
    if (separator) add(lines.back(), *separator);
    separator.reset();
    add(lines.back(), i);
  }

  // The items at the end, right to left: the first one at the far right.
  std::vector<Line> end_lines;
  // Separators get no special treatment here: one marked at_end is placed like any other item.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i].at_end) continue;
    if (end_lines.empty() ||
        (!end_lines.back().items.empty() && end_lines.back().used + spacing.x + item_width(i) > width))
      end_lines.emplace_back();
    add(end_lines.back(), i);
  }
  // Happens when there are no items at the start, or nothing but separators; an empty line would
  // otherwise take up height.
  if (lines.back().items.empty()) lines.pop_back();
  // The first line of the end's items shares the last line when both fit on it.
  std::size_t shared = lines.size();
  // If nothing is shared, `shared` stays lines.size(), an index no line has, which the loops below
  // rely on.
  if (!end_lines.empty() && !lines.empty() && lines.back().used + spacing.x + end_lines.front().used <= width)
    shared = lines.size() - 1;

  float top = 0;
  const auto place_line = [&](const std::vector<std::size_t>& left, const std::vector<std::size_t>& right) {
    float height = min_line_height;
    for (std::size_t i : left) height = std::max(height, items[i].size.y);
    for (std::size_t i : right) height = std::max(height, items[i].size.y);
    const auto put = [&](std::size_t i, float x) {
      // Centres the item in its line on a whole pixel: 25 high in a line of 40 gives 7.5, rounded
      // to 8.
      const float y = top + std::round((height - items[i].size.y) / 2);
      plan.places[i] = ImRect(ImVec2(x, y), ImVec2(x + item_width(i), y + items[i].size.y));
    };
    float x = 0;
    for (std::size_t i : left) {
      put(i, x);
      x += item_width(i) + spacing.x;
    }
    // Items at the end are laid from the right edge inwards: in a row of 300, one of 80 takes 220
    // to 300 and the next ends at 210 with a spacing of 10.
    x = width;
    for (std::size_t i : right) {
      x -= item_width(i);
      put(i, x);
      x -= spacing.x;
    }
    top += height + spacing.y;
  };
  for (std::size_t l = 0; l < lines.size(); ++l)
    place_line(lines[l].items, l == shared ? end_lines.front().items : std::vector<std::size_t>{});
  // Starts at 1 when the first end line has already been placed beside the last start line.
  for (std::size_t l = shared < lines.size() ? 1 : 0; l < end_lines.size(); ++l)
    place_line({}, end_lines[l].items);
  // Each line added a space below itself, so the last one is taken off; without any items this
  // would go negative, hence the 0.
  plan.height = std::max(0.0f, top - spacing.y);
  return plan;
}

float row_height(std::span<const RowItem> items, float width, float min_line_height) {
  // Uses the same plan and spacing as Row, so it predicts a row's height if given the same width
  // and least line height.
  return plan_row(items, width, ImGui::GetStyle().ItemSpacing, min_line_height).height;
}

Row::Row(std::span<const RowItem> items, float min_line_height)
    : Row(items, ImGui::GetContentRegionAvail().x, min_line_height) {}

Row::Row(std::span<const RowItem> items, float width, float min_line_height)
    : origin_(ImGui::GetCursorScreenPos()),
      width_(width),
      plan_(plan_row(items, width, ImGui::GetStyle().ItemSpacing, min_line_height)) {}

Row::~Row() {
  // Goes back to the corner and claims the whole area as one item, so what follows the object's
  // end starts below the row, whichever item was drawn last.
  ImGui::SetCursorScreenPos(origin_);
  ImGui::Dummy(ImVec2(width_, plan_.height));
}

bool Row::place(std::size_t i) const {
  // On false the cursor has not moved and the caller should not draw the item.
  if (!plan_.places[i]) return false;
  ImGui::SetCursorScreenPos(rect(i).Min);
  return true;
}

ImRect Row::rect(std::size_t i) const {
  const ImRect at = plan_.places[i].value_or(ImRect());
  return ImRect(ImVec2(origin_.x + at.Min.x, origin_.y + at.Min.y),
                ImVec2(origin_.x + at.Max.x, origin_.y + at.Max.y));
}

void note_control(std::string_view label) {
  const ImGuiWindow* window = ImGui::GetCurrentWindow();
  // Where the control may be: inside its window's visible part and its layout's right edge (a
  // card's inner edge, a panel's margin).
  ImRect area = window->ClipRect;
  area.Max.x = std::min(area.Max.x, window->WorkRect.Max.x);
  ui_context().controls.push_back(
      DrawnControl{std::string(label), ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()), area});
}

void form_message(std::string_view id, const std::optional<std::string>& message,
                  const MessageOptions& options) {
  // The frames in which a new message is looked at: the page may still change around it in the
  // frame after the one that set it (a card that takes another form), and a scroll asked for
  // shows only in the next frame.
  constexpr int BRING_FRAMES = 3;
  // Puts the id in front of the four keys below, so that several messages in one window keep
  // separate state.
  ImGui::PushID(id.data(), id.data() + id.size());
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID shown_key = ImGui::GetID("shown"), bring_key = ImGui::GetID("bring"),
                room_key = ImGui::GetID("room"), frame_key = ImGui::GetID("frame");
  const int frame = ImGui::GetFrameCount();
  // The room kept counts from when the page was last opened: a message not drawn in the last frame
  // was on a page that was not shown.
  const bool page_stayed = storage->GetInt(frame_key, -1) == frame - 1;
  // Written after the comparison above, which needs the frame of the previous call.
  storage->SetInt(frame_key, frame);

  // Stands for the text between frames, with 0 for none. A message that goes away and comes back
  // with the same words therefore counts as new.
  const int shown = message ? static_cast<int>(ImHashData(message->data(), message->size())) : 0;
  // `again` covers the same refusal given twice in a row, whose hash has not changed: the user
  // clicked again and must see it.
  const bool fresh = message && (options.again || storage->GetInt(shown_key) != shown);
  storage->SetInt(shown_key, shown);
  int bring = fresh ? BRING_FRAMES : storage->GetInt(bring_key);

  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  const float top = ImGui::GetCursorPosY();
  if (message) {
    wrapped_text(*message, SIZE_BODY, Weight::Regular, options.colour);
    note_control(*message);
    const ImRect view = ImGui::GetCurrentWindow()->InnerRect;
    // Scrolls only when part of the message lies outside the visible area, so a message in full
    // view does not move the page.
    if (bring > 0 && (ImGui::GetItemRectMin().y < view.Min.y || ImGui::GetItemRectMax().y > view.Max.y))
      ImGui::ScrollToItem(ImGuiScrollFlags_KeepVisibleEdgeY);
    if (bring > 0) {
      --bring;
      // A scroll shows in the next frame, so one is asked for at once instead of waiting for
      // input.
      ui_context().repaint_after(Clock::duration::zero());
    }
  } else {
    bring = 0;
  }
  storage->SetInt(bring_key, bring);

  if (options.keep_room) {
    const float line = font(SIZE_BODY)->FontSize + spacing;
    const float kept = page_stayed ? storage->GetFloat(room_key) : 0.0f;
    const float used = ImGui::GetCursorPosY() - top;
    // With 15-pixel text and a spacing of 10, one line takes 25 and a two-line message 40. After
    // the message goes, 40 is still kept, so nothing below moves up until the page is opened anew.
    const float room = std::max({line, kept, used});
    storage->SetFloat(room_key, room);
    if (used < room) {
      // An empty item at the foot of the room: the page's height counts it, as it would a message.
      ImGui::SetCursorPosY(top + room - spacing);
      ImGui::Dummy(ImVec2(0, 0));
    }
  }
  ImGui::PopID();
}

// The frame's height is known only after its contents, so these go to the upper of two draw
// channels and the destructor paints the frame into the lower one. ImGui allows no nested split,
// so two Framed cannot be open on the same draw list.
Framed::Framed(const FrameStyle& style) : style_(style) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  window->DrawList->ChannelsSplit(2);
  window->DrawList->ChannelsSetCurrent(1);
  start_ = ImGui::GetCursorScreenPos();
  width_ = ImGui::GetContentRegionAvail().x;
  saved_work_max_ = window->WorkRect.Max.x;
  saved_content_max_ = window->ContentRegionRect.Max.x;
  const float right = start_.x + width_ - style_.margin_x;
  // Wrapping, remaining width and note_control's area all depend on these edges; narrowed, they
  // keep contents off the right margin. The destructor restores them.
  window->WorkRect.Max.x = right;
  window->ContentRegionRect.Max.x = right;
  ImGui::SetCursorScreenPos(ImVec2(start_.x + style_.margin_x, start_.y + style_.margin_y));
  ImGui::BeginGroup();
}

Framed::~Framed() {
  // Makes the contents one item, whose rectangle gives the bottom edge below, so it must come
  // first.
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
  // Claims the frame with its margins, which the group did not include, so the next item starts
  // below the outline.
  ImGui::Dummy(ImVec2(width_, bottom - start_.y));
}

// Cuts a strip off the remaining area, at most as high as what is left. The order of calls decides
// who gets the corners: in 800 by 600, top(50) spans the full width, and a right(200) after it
// reaches from y 50 to 600.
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
  // Begin has already used the fill and margins, so they are popped here and do not reach windows
  // opened inside the panel.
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
      // One pixel up, since a line at Max.y would lie just outside the clip rectangle.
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

void begin_resizable_right_panel(const char* id, PanelLayout& layout, float first_width, float min_width,
                                 const PanelStyle& style) {
  constexpr float HANDLE = 6.0f;
  const ImGuiID key = ImHashStr("panel-width");
  // The width is kept in the panel window's own storage but is needed before Begin, so the window
  // is looked up by name. It does not exist in the first frame, and first_width is used.
  const ImGuiWindow* earlier = ImGui::FindWindowByName(id);
  float width = std::max(min_width,
                         earlier != nullptr ? earlier->StateStorage.GetFloat(key, first_width) : first_width);
  const ImRect area = layout.right(width);
  begin_panel(id, area, style);

  // The handle along the inner edge, over the panel's margin.
  const ImVec2 cursor = ImGui::GetCursorScreenPos();
  // Not intersected with the current clip, which leaves out the margin where the handle lies.
  ImGui::PushClipRect(area.Min, area.Max, false);
  ImGui::SetCursorScreenPos(area.Min);
  // ImGui does not accept a button of zero height, which a panel squeezed flat would give.
  ImGui::InvisibleButton("##resize", ImVec2(HANDLE, std::max(area.GetHeight(), 1.0f)));
  if (ImGui::IsItemHovered() || ImGui::IsItemActive()) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
  // The panel grows leftwards: at a width of 300, a mouse move of -12 gives 312. The panel is
  // already open at the old width, so the new one shows in the next frame.
  if (ImGui::IsItemActive()) width = std::max(min_width, width - ImGui::GetIO().MouseDelta.x);
  ImGui::PopClipRect();
  ImGui::GetCurrentWindow()->StateStorage.SetFloat(key, width);
  // Back to where begin_panel left it, so the handle does not push the contents down.
  ImGui::SetCursorScreenPos(cursor);
}

void end_panel() {
  // Needed once for each begin_panel or begin_resizable_right_panel, even when nothing of the
  // panel is visible, as ImGui demands an End for every Begin.
  ImGui::End();
}

}  // namespace tovanel::ui
