#pragma once
// The row across the top of the session view: whom this window is connected to, in what state,
// and the session's buttons, laid out from the right edge.

#include "session/viewer/viewer.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tovanel::ui {

// What the row shows and what it reports back, for one frame.
struct SessionViewInputs {
  std::optional<std::string> remote_name;  // from the other side's hello
  std::string_view remote_id;              // digits only
  session::SessionState state;
  bool disconnect_requested = false;  // set by Disconnect
};

// "Remote computer 123 456 789", or "Ann's computer · 123 456 789" once the name is known.
std::string session_title(const std::optional<std::string>& remote_name, std::string_view remote_id);

void session_view(SessionViewInputs& inputs);

}  // namespace tovanel::ui
