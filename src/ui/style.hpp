#pragma once
// The window's own design on top of the toolkit: one colour set, the fonts and the text styles
// that recur, the toolkit's global style, the two button styles, the status pill, the card
// frames, the spinner, hover texts and the fixed panels that every frame lays out. Every screen
// draws with these, so a colour or a size named here is never repeated elsewhere.

#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovanel::ui {

// Colours, opaque sRGB unless stated.
inline constexpr ImU32 BACKGROUND = IM_COL32(10, 20, 38, 255);
inline constexpr ImU32 SURFACE = IM_COL32(17, 26, 48, 255);
inline constexpr ImU32 SURFACE_HOVER = IM_COL32(24, 35, 62, 255);
inline constexpr ImU32 BORDER = IM_COL32(31, 42, 71, 255);
inline constexpr ImU32 FIELD = IM_COL32(9, 17, 33, 255);
inline constexpr ImU32 FIELD_BORDER = IM_COL32(38, 50, 79, 255);
inline constexpr ImU32 TEXT = IM_COL32(240, 244, 252, 255);
inline constexpr ImU32 TEXT_MUTED = IM_COL32(154, 168, 199, 255);
inline constexpr ImU32 ACCENT = IM_COL32(59, 130, 246, 255);
inline constexpr ImU32 ACCENT_TEXT = IM_COL32(96, 165, 250, 255);
inline constexpr ImU32 PINK = IM_COL32(244, 114, 182, 255);
inline constexpr ImU32 GREEN = IM_COL32(52, 211, 153, 255);
inline constexpr ImU32 GREEN_BG = IM_COL32(14, 59, 54, 255);
inline constexpr ImU32 AMBER = IM_COL32(251, 191, 36, 255);
inline constexpr ImU32 AMBER_BG = IM_COL32(64, 46, 12, 255);
inline constexpr ImU32 RED = IM_COL32(248, 113, 113, 255);
inline constexpr ImU32 RED_BG = IM_COL32(69, 22, 28, 255);
inline constexpr ImU32 BLACK = IM_COL32(0, 0, 0, 255);
inline constexpr ImU32 WHITE = IM_COL32(255, 255, 255, 255);

// The colour the window is cleared to before each frame, as the renderer wants it.
ImVec4 clear_color();

// A state shown in one of three tones: the foreground for text and dots, the background behind.
enum class Tone { Green, Amber, Red };
struct ToneColours {
  ImU32 foreground;
  ImU32 background;
};
ToneColours tone_colours(Tone tone);

// Text sizes in points, and the weights and families they come in.
inline constexpr float SIZE_SMALL = 12.5f;
inline constexpr float SIZE_BODY = 15.0f;
inline constexpr float SIZE_HEADING = 26.0f;
inline constexpr float SIZE_SECTION_TITLE = 19.0f;
inline constexpr float SIZE_FIELD_LABEL = 13.5f;
// The height of buttons and of the other interactive widgets.
inline constexpr float INTERACT_HEIGHT = 36.0f;

enum class Weight { Regular, Semibold };
enum class Family { Proportional, Monospace };

// The fonts of every text style, loaded into the toolkit's atlas once.
class Fonts {
 public:
  // Adds every style to `atlas`, from the system's font files where they can be read, else the
  // toolkit's own font at the same size. The atlas is built afterwards by whoever draws it.
  void load(ImFontAtlas& atlas);
  // The font of this style, or the nearest size loaded in the same weight and family.
  ImFont* get(float size, Weight weight, Family family) const;

 private:
  struct Entry {
    float size;
    Weight weight;
    Family family;
    ImFont* font;
  };
  std::vector<Entry> entries_;
  std::vector<std::shared_ptr<std::string>> held_;  // the font files' bytes
};

// The font of a text style in the current toolkit context.
ImFont* font(float size, Weight weight = Weight::Regular, Family family = Family::Proportional);

// Sets the toolkit's global style: text colour, spacing, margins, widget colours and corners.
void apply_global_style(ImGuiStyle& style);

// Puts the next item to the right of the last one, `spacing` apart, tops aligned. Unlike the
// toolkit's same-line placement it does not shift the next item's text to the last item's text
// baseline, so columns of labels over fields line up.
void beside_last(float spacing);

// Extra vertical space before the next item, beside the usual spacing between items.
void add_space(float height);

// A line of text in a style, not wrapped.
void text(std::string_view value, float size, Weight weight, ImU32 colour);
// A text in a style, wrapped at the right edge of the current area.
void wrapped_text(std::string_view value, float size, Weight weight, ImU32 colour);
// The width of a text laid out on one line in a style.
float text_width(std::string_view value, float size, Weight weight = Weight::Regular,
                 Family family = Family::Proportional);
// Where a text in a style wraps in a room `wrap_width` wide: 0 (nowhere) when it fits on one
// line, since the toolkit would break a text that is exactly as wide as its limit.
float wrap_for(std::string_view value, float size, Weight weight, Family family, float wrap_width);
// The size of a text in a style, wrapped at `wrap_width` when it is wider.
ImVec2 text_size(std::string_view value, float size, Weight weight, float wrap_width = FLT_MAX,
                 Family family = Family::Proportional);
// A text in a style at the cursor, wrapped at `wrap_width` (its own width when it is narrower).
void text_within(std::string_view value, float size, Weight weight, ImU32 colour, float wrap_width);
// The text as it fits on one line `width` wide in a style: whole when it fits, else as many of
// its first characters as fit before an ellipsis.
std::string elided(std::string_view value, float size, Weight weight, float width);

// The two button styles. A zero size gives the natural size (label, margins, at least
// INTERACT_HEIGHT high); a disabled button is drawn faded and ignores the pointer. True when
// clicked with the primary button or activated from the keyboard.
bool primary_button(std::string_view label, ImVec2 size = ImVec2(0, 0), bool enabled = true);
bool secondary_button(std::string_view label, ImVec2 size = ImVec2(0, 0), bool enabled = true);
// The natural sizes of the buttons with this label.
ImVec2 primary_button_size(std::string_view label);
ImVec2 secondary_button_size(std::string_view label);
float secondary_button_width(std::string_view label);
// A small outlined button, as high as a line of text: for a row of text such as a transfer's.
bool small_button(std::string_view label);
ImVec2 small_button_size(std::string_view label);
// The toolkit's selectable button with a plain label, highlighted while `selected`; `id` keeps
// it the same button while its label changes. True when clicked.
bool selectable_button(std::string_view label, std::string_view id, bool selected);
inline constexpr float SELECTABLE_HEIGHT = SIZE_BODY + 12.0f;
float selectable_button_width(std::string_view label);
ImVec2 selectable_button_size(std::string_view label);

// A rounded badge with a dot and a state word, placed at the cursor; it does not react to clicks.
void status_pill(std::string_view value, Tone tone);
ImVec2 status_pill_size(std::string_view value);

// The toolkit's spinner: an arc that turns, `size` points across, placed at the cursor. It asks
// for its next frame itself while it is shown, no sooner than its next visible step.
void spinner(float size = INTERACT_HEIGHT);
// Draws the spinner centred in a rectangle without placing an item.
void spinner_at(ImVec2 centre, float size = INTERACT_HEIGHT);

// Shows `value` as a hover text while the pointer rests on the last item: near the pointer, or
// with its top middle at `top_middle`, for an item whose hover text would cover something the
// user is looking at.
void hover_text(std::string_view value, std::optional<ImVec2> top_middle = std::nullopt);

// Rows. The rows of the window whose items may not fit beside each other (the session header,
// the forms and lists of the pages and panels) are laid out the same way, so that they fit at
// the window's smallest width: the items run left to right, and an item that does
// not fit in what is left of its line starts the next line (the row wraps; nothing is cut or
// drawn over another item). The items marked `at_end` run right to left from the row's right
// end: on the last line when they all fit there, else on lines of their own below. An item
// wider than the whole row gets a line of its own and the row's width (a text then wraps in
// it). Each item is centred on its line, which is as high as its tallest item.
struct RowItem {
  ImVec2 size;
  bool at_end = false;
  // A thin upright line between two groups of items: left out where the row wraps.
  bool separator = false;
};

struct RowPlan {
  std::vector<std::optional<ImRect>> places;  // relative to the row's top-left; none: left out
  float height = 0;
};

// The places of `items` in a row `width` wide, `spacing` apart; every line at least
// `min_line_height` high.
RowPlan plan_row(std::span<const RowItem> items, float width, ImVec2 spacing, float min_line_height = 0);

// A planned row drawn at the cursor, as wide as the space available there: each item is drawn
// after `place` has put the cursor at its place. When the row ends, the cursor goes under it.
class Row {
 public:
  explicit Row(std::span<const RowItem> items, float min_line_height = 0);
  Row(std::span<const RowItem> items, float width, float min_line_height);
  ~Row();
  Row(const Row&) = delete;
  Row& operator=(const Row&) = delete;

  // Puts the cursor at item `i`; false for a separator left out.
  bool place(std::size_t i) const;
  // The item's place on the screen (its width may be less than asked when it was wider than the
  // row).
  ImRect rect(std::size_t i) const;

 private:
  ImVec2 origin_;
  float width_;
  RowPlan plan_;
};

// The height of a row that `plan_row` would give `items` with the window's spacing.
float row_height(std::span<const RowItem> items, float width, float min_line_height = 0);

// For tests that check the layout: every control drawn in a frame (buttons, fields, pills, and
// the texts that must stay readable: chat lines, the Connect form's message), where it is and
// the visible area of the panel or card it was laid out in.
struct DrawnControl {
  std::string label;
  ImRect rect;
  ImRect area;
};
// Records the last item as a control, also when it lies outside the visible area (that is what
// a layout check looks for).
void note_control(std::string_view label);

// How a form's message is shown (the Connect form's, the Server field's, the unattended-access
// card's).
struct MessageOptions {
  ImU32 colour;
  // The form has set the message again in this frame: it is new even when it says what it said
  // before.
  bool again = false;
  // Keep room for the message while the page is shown: a line when there is none, and never less
  // than the tallest message shown there since. What lies below then stays where it is when a
  // message comes or goes, and the page does not shorten, which would move what lies above while
  // the page is scrolled to its foot.
  bool keep_room = false;
};

// A form's message under the form, wrapped, recorded as a control. A new one (another text than
// the one shown here in the last frame, or one set again) is brought into view, in this frame and
// the next two, in which the page may still change around it: it may lie below the visible part
// of the page, and nothing else would show that anything happened. `id` tells the forms of a page
// apart.
void form_message(std::string_view id, const std::optional<std::string>& message,
                  const MessageOptions& options);

// A frame drawn behind a group of items: fill, outline, corner radius and inner margin. The
// group takes the whole width available where it starts.
struct FrameStyle {
  ImU32 fill;
  ImU32 outline;
  float radius;
  float margin_x;
  float margin_y;
};
inline constexpr FrameStyle CARD{SURFACE, BORDER, 14.0f, 18.0f, 18.0f};
inline constexpr FrameStyle ALERT_CARD{RED_BG, IM_COL32(149, 68, 68, 153), 14.0f, 18.0f, 18.0f};

// A framed section: constructed before its contents, destroyed after them. Items inside see the
// frame's inner width as the available width.
class Framed {
 public:
  explicit Framed(const FrameStyle& style);
  ~Framed();
  Framed(const Framed&) = delete;
  Framed& operator=(const Framed&) = delete;

 private:
  FrameStyle style_;
  ImVec2 start_;
  float width_;
  float saved_work_max_;
  float saved_content_max_;
};

// The fixed panels of a frame: each one takes its place from the space the earlier ones left.
class PanelLayout {
 public:
  explicit PanelLayout(ImVec2 size) : min_(0, 0), max_(size) {}
  ImRect top(float height);
  ImRect bottom(float height);
  ImRect right(float width);
  ImRect rest() const { return ImRect(min_, max_); }

 private:
  ImVec2 min_, max_;
};

// Where a panel draws the toolkit's thin separator line along its inner edge.
enum class Edge { None, Top, Bottom, Left };

// A panel's fill, its inner margin (the same on the left and right, and above and below) and
// its separator.
struct PanelStyle {
  ImU32 fill;
  float margin_x;
  float margin_y;
  Edge separator = Edge::None;
};

// Begins a panel as a fixed toolkit window covering `area`; every panel must be ended.
void begin_panel(const char* id, const ImRect& area, const PanelStyle& style);
// Begins a panel at the right edge of what `layout` has left, `first_width` wide until the user
// drags its inner edge; it keeps the width the user gave it (at least `min_width`) for the rest
// of the run, within the space left.
void begin_resizable_right_panel(const char* id, PanelLayout& layout, float first_width, float min_width,
                                 const PanelStyle& style);
void end_panel();

}  // namespace tovanel::ui
