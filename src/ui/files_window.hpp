#pragma once
// The session's file transfers, one row each, with their progress and outcome, and the Show
// button that reveals a received file in the file manager. The list is the caller's copy for
// this frame; nothing here changes a transfer.

#include "media/transfer.hpp"
#include "ui/hooks.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tovanel::ui {

// "1023 bytes", "1.5 KB", "4.7 GB": one decimal from KB up, GB the largest unit.
std::string size_text(std::uint64_t bytes);

// What a row says after the file's name: "Receiving 25% of 1.0 MB", "Received, 1.0 MB",
// "Sent, 3 bytes" or "Failed: reason".
std::string transfer_status(const media::TransferEntry& entry);

// How much of an active transfer is done, as the row's bar shows it: 0 for an empty file, and
// not limited to 1 (the bar limits it, the percentage does not).
float transfer_fraction(const media::TransferEntry& entry);

// The height of the rows of `transfers` in a list `width` wide, with the Show failure under them.
float files_height(const std::vector<media::TransferEntry>& transfers, float width);

// One row per transfer, in the list's order, then why the last Show could not open its folder.
void files_window(const std::vector<media::TransferEntry>& transfers, WindowHooks& hooks);

// `files_window` in a list that scrolls, as both sides draw it above the chat: it takes at most a
// share of the height left under its top, and never so much that the `below` points the caller
// draws under it would not fit in the rest. So however many transfers a session has, what comes
// under the list (the chat's field) stays in view.
void transfer_list(const std::vector<media::TransferEntry>& transfers, WindowHooks& hooks, float below);

}  // namespace tovanel::ui
