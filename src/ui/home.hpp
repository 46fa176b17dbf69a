#pragma once
// The home screen, shown while no viewing session is: the header with the logo, the title and
// the state of this computer's link to the signalling server; the sidebar with Home, Settings and
// Help beside the page; and the status line at the bottom.

#include "session/host/host.hpp"
#include "ui/app.hpp"
#include "ui/hooks.hpp"

#include <string_view>

namespace tovanel::ui {

// The words and colours of the link state in the header pill and the status line.
struct LinkWords {
  std::string_view pill;
  Tone pill_tone;
  ImU32 dot;
  std::string_view status;
};
LinkWords link_words(const session::ServerLinkState& link, bool controlled);

// The whole central panel: header, 16 points of space, sidebar and page.
void home_layout(App& app, WindowHooks& hooks, const session::HostStatusSnapshot& snapshot);

// The bottom panel's row: the dot, the link's sentence and "Powered by Tovanel".
void status_line(const session::ServerLinkState& link, bool controlled);

// The sections of the current page, each in its card.
void page_body(App& app, WindowHooks& hooks, const session::HostStatusSnapshot& snapshot);

}  // namespace tovanel::ui
