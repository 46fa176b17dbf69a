#pragma once
// The edit menu of the window's text fields and value boxes. A native menu cannot open in the
// middle of a frame, so one choice takes two frames: a field that was secondary-clicked leaves a
// `MenuRequest`; at the end of the frame the window shows the native menu for it; the item chosen
// there comes back at the start of a later frame as an action addressed to that field, which
// applies it to its own text when it is drawn again.
//
// `text_field` is what every single-line field of the window draws itself with: the field, its
// outline, the remembered selection, the request and the actions.

#include <imgui.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tovanel::ui {

enum class MenuAction { Cut, Copy, Paste, Delete, SelectAll };

// The item's text in the menu, its id, and the key shown with Control as its shortcut.
std::string_view menu_text(MenuAction action);
std::string_view menu_item_id(MenuAction action);
char menu_shortcut_key(MenuAction action);  // 0: the Delete key
// The action of a menu item id; none for an id that is not one of the five.
std::optional<MenuAction> menu_action_for_id(std::string_view id);

struct MenuItem {
  MenuAction action;
  bool enabled;
};

struct MenuRequest {
  std::vector<MenuItem> items;  // in display order
  ImGuiID widget = 0;           // the field that asked
};

// A field's remembered selection, in characters, start ≤ end.
using Selection = std::pair<std::size_t, std::size_t>;

// The menu's memory, kept from frame to frame on the main thread.
struct MenuMemory {
  std::optional<MenuRequest> request;                    // left by a field this frame
  std::optional<std::pair<ImGuiID, MenuAction>> action;  // waiting for its field
  std::optional<ImGuiID> target;                         // the field of the menu shown last
  std::unordered_map<ImGuiID, std::optional<Selection>> selections;
  std::unordered_set<ImGuiID> select_all;  // fields to be focused with their whole text selected
  std::string pasted;                      // what the toolkit last read from the clipboard
};

// The clipboard that the window's Copy buttons and edit menus use.
struct Clipboard {
  std::function<bool(std::string_view)> set;
  std::function<std::optional<std::string>()> get;
};

// Replaces any earlier request of this frame.
void push_menu_request(MenuRequest request);
// The request of this frame, taken out.
std::optional<MenuRequest> take_menu_requests();
// The native menu's choice, addressed to the field of the menu shown last (dropped when no menu
// was shown yet or the id names no action). Replaces a waiting action.
void store_menu_item(std::string_view item_id);
// Records the field a menu is being shown for.
void set_menu_target(ImGuiID widget);

// What pasting `clipboard` puts in a field: its first line, without control characters.
std::string paste_line(std::string_view clipboard);

// Gives the toolkit the window's clipboard. The toolkit reads it only to paste into a text field
// (Control-V), and every field of the window holds one line: it gets the same text as the edit
// menu's Paste.
void connect_toolkit_clipboard(ImGuiIO& io);

// The byte offset of character `index` in `text` (its length when the text is shorter).
std::size_t byte_offset(std::string_view text, std::size_t index);

// Applies a menu action to `text` with the remembered `selection` (none: the end of the text);
// `max_chars` limits what Paste can make the text grow to. Returns whether the text changed.
bool apply_menu_action(MenuAction action, std::string& text, std::optional<Selection> selection,
                       std::optional<std::size_t> max_chars, const Clipboard& clipboard);

enum class FieldKind {
  Plain,     // Cut, Copy, Paste, Select All
  Password,  // shown masked; Cut and Copy never enabled
};

struct TextFieldOptions {
  const char* id = "";  // unique within the current id scope, e.g. "##remote-id"
  float width = 0;
  float text_size = 0;
  FieldKind kind = FieldKind::Plain;
  const char* hint = nullptr;  // shown while the text is empty
  std::optional<std::size_t> max_chars = std::nullopt;
  // Set for one frame: the field takes the keyboard focus from the next frame on, and what is
  // typed until then waits for it.
  bool take_focus = false;
};

struct TextFieldResult {
  bool changed = false;     // the text was edited in this frame
  bool lost_focus = false;  // the field gave up the keyboard focus in this frame
  bool enter = false;       // ... because Enter was pressed
};

// A single-line text field with the window's look and its edit menu.
TextFieldResult text_field(std::string& text, const TextFieldOptions& options);
// Its size.
ImVec2 text_field_size(const TextFieldOptions& options);

// The edit menu of a read-only value (a single Copy item) for the last drawn item, whose id is
// `widget`: leaves a request on a secondary click and returns true when Copy was chosen for it.
bool value_copy_menu(ImGuiID widget);

}  // namespace tovanel::ui
