#pragma once
// A short message in a dialog of its own, for what the program tells the person when it does not
// open its window: GTK's message dialog, shown where a display lets it be.

#include <string_view>

namespace tovanel::ui {

// Shows `text` in bold with `detail` under it and an OK button, and waits until the person closes
// the dialog. False, at once, when no dialog can be shown (no display).
bool show_message_dialog(std::string_view text, std::string_view detail);

}  // namespace tovanel::ui
