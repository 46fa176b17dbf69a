#pragma once
// The recent computers: the computers this user reached under an ID that lasts, newest first,
// one entry per ID, at most ten.

#include "ui/settings_file.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovanel::ui {

inline constexpr std::size_t MAX_RECENT = 10;

// "Windows", "Mac", "Linux", else "Computer".
std::string_view system_label(std::string_view os);

// The first entry with this ID, or the list's end: the one place that decides whether a
// computer is among the recent ones.
std::vector<RecentPc>::iterator find_recent(std::vector<RecentPc>& list, std::string_view id);

// Puts the computer at the front with the time `now` (seconds since 1970): an entry the user
// renamed keeps its name, any other takes the name the other side gave (else its system's
// label). The list keeps its first ten entries.
void remember_recent(std::vector<RecentPc>& list, const std::string& id,
                     const std::optional<std::string>& name, const std::string& os, std::uint64_t now);

// The real-time clock in whole seconds since 1970-01-01 UTC; 0 before that.
std::uint64_t seconds_since_epoch();

}  // namespace tovanel::ui
