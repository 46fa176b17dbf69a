// The edit menu of the window's text fields: what each action does to the text, and the two-frame
// road from a secondary click to the action applied to the field it was chosen for.
#include "ui/edit_menu.hpp"
#include "harness.hpp"
#include "ui/style.hpp"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

using namespace tovanel;
using namespace tovanel::ui;
using namespace tovanel::uitest;

namespace {

struct NoClipboard {
  std::string held;
  Clipboard clipboard() {
    return Clipboard{[this](std::string_view t) {
                       held = std::string(t);
                       return true;
                     },
                     [this]() -> std::optional<std::string> {
                       if (held.empty()) return std::nullopt;
                       return held;
                     }};
  }
};

}  // namespace

TEST(EditMenu, ActionsOnTheRememberedSelection) {
  struct Case {
    MenuAction action;
    std::string text;
    std::optional<Selection> selection;
    std::string clipboard_before;
    std::optional<std::size_t> max_chars;
    std::string text_after;
    std::string clipboard_after;
  } cases[] = {
      {MenuAction::Cut, "abcdef", Selection{1, 3}, "", std::nullopt, "adef", "bc"},
      {MenuAction::Copy, "abcdef", Selection{1, 3}, "", std::nullopt, "abcdef", "bc"},
      {MenuAction::Copy, "abcdef", Selection{2, 2}, "", std::nullopt, "abcdef", "abcdef"},
      {MenuAction::Copy, "abcdef", std::nullopt, "", std::nullopt, "abcdef", "abcdef"},
      {MenuAction::Delete, "abcdef", Selection{0, 2}, "", std::nullopt, "cdef", ""},
      {MenuAction::Paste, "abcdef", Selection{2, 4}, "XY", std::nullopt, "abXYef", "XY"},
      {MenuAction::Paste, "abc", Selection{1, 1}, "XY", std::nullopt, "aXYbc", "XY"},
      {MenuAction::Paste, "abc", std::nullopt, "XY", std::nullopt, "abcXY", "XY"},
      {MenuAction::Paste, "abc", Selection{1, 9}, "XY", std::nullopt, "aXY", "XY"},
      {MenuAction::Paste, "abc", std::nullopt, "", std::nullopt, "abc", ""},
      // Characters, not bytes: é and ж are two bytes each.
      {MenuAction::Cut, "éжz", Selection{1, 2}, "", std::nullopt, "éz", "ж"},
      // A field with a length limit takes what fits.
      {MenuAction::Paste, "abcd", Selection{1, 2}, "XYZ", 5, "aXYcd", "XYZ"},
      {MenuAction::Paste, "abcde", std::nullopt, "XYZ", 5, "abcde", "XYZ"},
  };
  for (const auto& c : cases) {
    NoClipboard board{c.clipboard_before};
    std::string text = c.text;
    apply_menu_action(c.action, text, c.selection, c.max_chars, board.clipboard());
    EXPECT_EQ(text, c.text_after) << menu_text(c.action) << " on " << c.text;
    EXPECT_EQ(board.held, c.clipboard_after) << menu_text(c.action) << " on " << c.text;
  }
}

TEST(EditMenu, PasteTakesTheFirstLineWithoutControlCharacters) {
  EXPECT_EQ(paste_line("one\r\ntwo"), "one");
  EXPECT_EQ(paste_line("one\ntwo"), "one");
  EXPECT_EQ(paste_line("\nsecond"), "");
  EXPECT_EQ(paste_line("a\tb\x7f"
                       "c\u0085d é 1"),
            "abcd é 1");
  EXPECT_EQ(paste_line(""), "");
}

TEST(EditMenu, ItemIdsMapToActionsAndNothingElse) {
  for (MenuAction a :
       {MenuAction::Cut, MenuAction::Copy, MenuAction::Paste, MenuAction::Delete, MenuAction::SelectAll})
    EXPECT_EQ(menu_action_for_id(menu_item_id(a)), a);
  EXPECT_FALSE(menu_action_for_id("tovanel-undo"));
  EXPECT_EQ(menu_text(MenuAction::SelectAll), "Select All");
}

namespace {

// Two fields in a window at the top left: A at y 8 to 44, B below it at y 54 to 90; and a
// button at y 200 to 240 that gives B the keyboard.
class TwoFields : public ::testing::Test {
 protected:
  void SetUp() override {
    toolkit.ui.fonts.load(*ImGui::GetIO().Fonts);
    apply_global_style(ImGui::GetStyle());
    ImGui::GetStyle().WindowPadding = ImVec2(8, 8);
    toolkit.build_fonts();
    // The toolkit finds the window under the pointer from the second frame on.
    frame();
  }

  void frame(std::vector<UiEvent> events = {}) {
    toolkit.frame(std::move(events), [&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(400, 300));
      ImGui::Begin("fields", nullptr, ImGuiWindowFlags_NoDecoration);
      a_result = text_field(a, {.id = "##a", .width = 200, .text_size = 15});
      text_field(b, {.id = "##b", .width = 200, .text_size = 15, .kind = b_kind, .take_focus = focus_b});
      focus_b = false;
      // A button that hands the keyboard to B in the next frame, as picking a recent computer
      // hands it to the password.
      ImGui::SetCursorPos(ImVec2(8, 200));
      if (ImGui::Button("pick", ImVec2(100, 40))) {
        focus_b = true;
        ui_context().focus_moving();
      }
      ImGui::End();
    });
  }

  // A secondary click at y; gives the request it left.
  MenuRequest right_click(float y) {
    frame({move_to(50, y), press(BUTTON_SECONDARY, 50, y)});
    auto request = take_menu_requests();
    EXPECT_TRUE(request);
    frame({release(BUTTON_SECONDARY, 50, y)});
    if (!request) return {};
    set_menu_target(request->widget);
    return *request;
  }

  void choose(MenuAction action) {
    store_menu_item(menu_item_id(action));
    frame();
  }

  // Control-A as the window system reports it: each key's modifiers are those held before it.
  void select_all_keys() {
    const Modifiers control{.control = true};
    frame({key(GLFW_KEY_LEFT_CONTROL, true), key(GLFW_KEY_A, true, control)});
    frame({key(GLFW_KEY_A, false, control), key(GLFW_KEY_LEFT_CONTROL, false, control)});
  }

  static std::vector<bool> enabled(const MenuRequest& r) {
    std::vector<bool> out;
    for (const auto& item : r.items) out.push_back(item.enabled);
    return out;
  }

  Toolkit toolkit;
  std::string a, b;
  FieldKind b_kind = FieldKind::Plain;
  bool focus_b = false;
  TextFieldResult a_result;
};

}  // namespace

TEST_F(TwoFields, AnActionGoesToTheFieldItWasChosenFor) {
  a = "alpha";
  b = "beta";
  toolkit.clipboard = "pasted\nsecond line";
  const MenuRequest request = right_click(70);
  EXPECT_EQ(enabled(request), (std::vector<bool>{false, true, true, true}));  // Cut, Copy, Paste, Select All
  choose(MenuAction::Paste);
  EXPECT_EQ(a, "alpha");
  EXPECT_EQ(b, "betapasted");  // a field that never had a caret gets it at the end

  // Closing the menu without a choice changes nothing.
  right_click(20);
  frame();
  EXPECT_EQ(a, "alpha");
}

TEST_F(TwoFields, CutAndPasteInTheFieldBeingEdited) {
  frame({move_to(50, 20), press(BUTTON_PRIMARY, 50, 20)});
  frame({release(BUTTON_PRIMARY, 50, 20)});
  frame({typed("123 456 789")});
  select_all_keys();
  ASSERT_EQ(a, "123 456 789");

  const MenuRequest request = right_click(20);
  EXPECT_EQ(enabled(request), (std::vector<bool>{true, true, true, true}));
  choose(MenuAction::Cut);
  EXPECT_EQ(a, "");
  EXPECT_EQ(toolkit.clipboard, "123 456 789");
  EXPECT_TRUE(a_result.changed);

  const MenuRequest empty = right_click(20);
  EXPECT_EQ(enabled(empty), (std::vector<bool>{false, false, true, false}));
  choose(MenuAction::Paste);
  EXPECT_EQ(a, "123 456 789");
  // The field still has the keyboard, and its caret where it was.
  frame({typed("0")});
  EXPECT_EQ(a, "0123 456 789");
}

TEST_F(TwoFields, SelectAllFocusesTheFieldAndACutThenEmptiesIt) {
  a = "whole text";
  right_click(20);
  choose(MenuAction::SelectAll);
  frame();
  frame();
  right_click(20);
  choose(MenuAction::Cut);
  EXPECT_EQ(a, "");
  EXPECT_EQ(toolkit.clipboard, "whole text");
}

TEST_F(TwoFields, APasswordFieldNeverOffersCutOrCopy) {
  b_kind = FieldKind::Password;
  b = "secret";
  frame({move_to(50, 70), press(BUTTON_PRIMARY, 50, 70)});
  frame({release(BUTTON_PRIMARY, 50, 70)});
  select_all_keys();
  EXPECT_EQ(enabled(right_click(70)), (std::vector<bool>{false, false, true, true}));
}

TEST_F(TwoFields, EnterEndsEditingAndIsReported) {
  frame({move_to(50, 20), press(BUTTON_PRIMARY, 50, 20)});
  frame({release(BUTTON_PRIMARY, 50, 20), typed("x")});
  frame({key(GLFW_KEY_ENTER, true)});
  EXPECT_TRUE(a_result.lost_focus);
  EXPECT_TRUE(a_result.enter);
  frame({key(GLFW_KEY_ENTER, false)});
  frame({key(GLFW_KEY_ENTER, true)});
  EXPECT_FALSE(a_result.enter);  // the field no longer has the keyboard
}

TEST_F(TwoFields, KeysTypedRightAfterAClickThatMovesTheFocusAllReachTheField) {
  // Everything comes at once, as fast as a person who types straight after the click: the
  // keys wait for the frames that move the focus, which come without further input.
  frame({move_to(50, 220), press(BUTTON_PRIMARY, 50, 220)});
  frame({release(BUTTON_PRIMARY, 50, 220), typed("pw"), key(GLFW_KEY_X, true), typed("x"),
         key(GLFW_KEY_X, false), typed("2345")});
  for (int i = 0; i < 6 && toolkit.ui.repaint_due; ++i) frame();
  for (int i = 0; i < 4; ++i) frame();  // and the keys that waited
  EXPECT_EQ(b, "pwx2345");
  EXPECT_EQ(a, "");
}

// The window system may report Control going up before the A of Control-A; the toolkit still
// sees the shortcut, because the frames take the events a few at a time.
TEST_F(TwoFields, ControlAStillSelectsWhenControlGoesUpBeforeA) {
  a = "abc";
  frame({move_to(50, 20), press(BUTTON_PRIMARY, 50, 20)});
  const Modifiers control{.control = true};
  frame({release(BUTTON_PRIMARY, 50, 20), key(GLFW_KEY_LEFT_CONTROL, true)});
  frame({key(GLFW_KEY_A, true, control), key(GLFW_KEY_LEFT_CONTROL, false, control), key(GLFW_KEY_A, false)});
  for (int i = 0; i < 4; ++i) frame();
  EXPECT_EQ(enabled(right_click(20)), (std::vector<bool>{true, true, true, true}));
}

// Control-V and the menu's Paste put the same text into a field: the clipboard's first line,
// without control characters, at the caret.
TEST_F(TwoFields, ControlVPastesWhatTheMenuPastes) {
  const std::string clipboard = "first\tline\r\nsecond line\nthird";
  a = "ab";
  b = "ab";
  const Modifiers control{.control = true};
  for (float y : {20.0f, 70.0f}) {
    frame({move_to(50, y), press(BUTTON_PRIMARY, 50, y)});
    frame({release(BUTTON_PRIMARY, 50, y)});
  }
  toolkit.clipboard = clipboard;
  frame({key(GLFW_KEY_LEFT_CONTROL, true), key(GLFW_KEY_V, true, control)});
  frame({key(GLFW_KEY_V, false, control), key(GLFW_KEY_LEFT_CONTROL, false, control)});
  EXPECT_EQ(b, "abfirstline");

  right_click(20);
  choose(MenuAction::Paste);
  EXPECT_EQ(a, b);
  EXPECT_EQ(toolkit.clipboard, clipboard);  // pasting leaves the clipboard as it was
}
