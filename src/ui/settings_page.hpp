#pragma once
// The Settings page's "Your name" and "Server": the name the other side sees, which a session
// takes from the next connection on, and the signalling server's address, which restarts
// hosting when applied. Both are kept in the settings file.

#include "ui/app.hpp"

#include <string>
#include <string_view>

namespace tovanel::ui {

void name_section(App& app);
void server_section(App& app);

// The name field's text was edited: hosting and viewing see its cleaned form from now on, while
// the field keeps the text as typed. A name edited here is saved even when the run started with
// --name.
void name_edited(App& app);
// The name field gave up the keyboard focus: it shows the cleaned name, which is saved.
void name_left(App& app);

// The server in use as the Server field shows it: empty, with its hint, while none is set (the
// built-in address is only a placeholder then, not a value to edit).
std::string server_field_text(std::string_view server);
// "Apply" is enabled while the field, trimmed, differs from what it shows for the server in use.
bool server_apply_enabled(const App& app);
// "Apply": the trimmed field becomes the server in use, is saved (also when the run started with
// --server), and hosting restarts on it with a new one-time password. The field keeps its text as
// typed. A text that is not a server address is refused: nothing changes, and the reason shows
// beside the field until the field is edited.
void apply_server(App& app);

}  // namespace tovanel::ui
