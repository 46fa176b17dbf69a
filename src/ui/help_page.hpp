#pragma once
// The Help page: how to get help, how to help someone, and what is good to know, in fixed
// sentences. Nothing on it reacts to input.

namespace tovanel::ui {

void help_steps_host();
void help_steps_viewer();
void help_clipboard_note();

}  // namespace tovanel::ui
