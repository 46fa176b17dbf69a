#pragma once
// What the Home page shows above everything else while another computer views and controls this
// one: the banner that says who, with "End session", and the panel for talking to them and
// sending them files. The window also asks for the user's attention once for every new chat
// line from that person.

#include "session/host/host.hpp"
#include "ui/app.hpp"
#include "ui/hooks.hpp"

#include <optional>
#include <string>

namespace tovanel::ui {

// "Ann is viewing and controlling this computer.", or "Someone …" without a name.
std::string controlled_text(const std::optional<std::string>& viewer);
// "Chat with Ann", or "Chat with the person helping you" without a name.
std::string helper_chat_title(const std::optional<std::string>& viewer);

// While `snapshot` says this computer is controlled: the attention request for new chat lines,
// the banner and the helper panel, each in its card. Otherwise none of them is drawn, and the
// count of lines that asked for attention starts again. Below them, in either case, the note
// that chosen files were not sent, while there is one.
void host_session_panels(App& app, WindowHooks& hooks, const session::HostStatusSnapshot& snapshot);

}  // namespace tovanel::ui
