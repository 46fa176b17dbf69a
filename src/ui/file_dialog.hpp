#pragma once
// The system's file-open dialog (GTK 3) over the window, on the main thread: it is modal, so the
// caller's frame goes on only when it has closed.

#include <string>
#include <string_view>
#include <vector>

struct GLFWwindow;

namespace tovanel::ui {

// Shows the dialog with `title`, several files allowed, and waits for it to close. The chosen
// files' paths in the dialog's order; none when it was cancelled or GTK has no display (the
// native menu sets GTK up when the window opens).
std::vector<std::string> choose_files_dialog(GLFWwindow* window, std::string_view title);

}  // namespace tovanel::ui
