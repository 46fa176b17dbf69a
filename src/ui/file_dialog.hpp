#pragma once
// The system's file-open dialog (GTK 3) over the window, on the main thread. It does not hold the
// window up: the dialog is answered through its response signal while the window's loop goes on
// drawing frames and hands GTK its events on every turn, as it does for the edit menu.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct GLFWwindow;

namespace tovanel::ui {

class FileDialog {
 public:
  // What is done with the chosen files' paths, in the dialog's order.
  using Chosen = std::function<void(std::vector<std::string>)>;

  FileDialog();
  // Closes a dialog that is still open; nobody hears of it.
  ~FileDialog();
  FileDialog(const FileDialog&) = delete;
  FileDialog& operator=(const FileDialog&) = delete;

  // Opens the dialog with `title` over `window`, several files allowed, and returns at once. While
  // a dialog is open, it is brought to the front instead. Nothing opens when GTK has no display
  // (the native menu sets GTK up when the window opens).
  void open(GLFWwindow* window, std::string_view title, Chosen chosen);
  bool is_open() const;
  // After GTK's events have been handled: destroys a dialog that has closed, and when it closed
  // with files chosen, runs its `chosen` with them. True when it has closed since the last call.
  bool deliver();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tovanel::ui
