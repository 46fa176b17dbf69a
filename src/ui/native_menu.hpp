#pragma once
// The system's own context menu for the window's text fields: a GTK 3 popup menu anchored to the
// window, on the main thread, with GTK's events handled once per frame. The chosen item's id is
// queued here and taken by a later frame; a menu closed without a choice queues nothing.

#include "ui/edit_menu.hpp"

#include <deque>
#include <memory>
#include <optional>
#include <string>

struct GLFWwindow;

namespace tovanel::ui {

// Sets GTK up for this process as its menus and dialogs need it: over X11, dark as the
// window is, and leaving the process's locale alone. False when GTK cannot open the display.
bool start_gtk();

class NativeMenu {
 public:
  NativeMenu();
  ~NativeMenu();
  NativeMenu(const NativeMenu&) = delete;
  NativeMenu& operator=(const NativeMenu&) = delete;

  // Sets GTK up over the window (dark, as the window is). False when it cannot be: menus are
  // then dropped and the fields work without them.
  bool start(GLFWwindow* window);

  // Shows the menu with its top-left corner at `x`, `y` in the window.
  void show(const MenuRequest& request, float x, float y);
  // The next chosen item's id, one per call.
  std::optional<std::string> poll();
  // Handles GTK's pending events without waiting; true when an item has been chosen and waits
  // to be polled.
  bool pump();
  // A menu is on the screen.
  bool open() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tovanel::ui
