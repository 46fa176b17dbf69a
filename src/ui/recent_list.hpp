#pragma once
// "Recent" on the Home page: one row per recent computer with its name, ID, system and age, and
// Rename and Remove; a row being renamed shows a field with Save and Cancel instead. A click on
// a name or an ID fills the Connect form with it and waits for the password.

#include "ui/app.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovanel::ui {

// What the user did in the section in one frame.
struct RecentResults {
  std::optional<std::string> clicked;  // a row's name or ID was clicked
  std::optional<std::string> removed;  // a row's Remove was clicked
  bool rename_committed = false;       // Save, or Enter in the rename field
};

// Draws the section; `now` is the real-time clock in seconds since 1970, for the ages.
RecentResults recent_section(const std::vector<RecentPc>& recent, std::optional<RenameState>& rename,
                             std::uint64_t now);

// Applies a frame's results, in this order: the click fills the Connect form (the ID grouped, no
// password, no message, the password field focused next); a committed rename takes the rename
// state and names its entry; a removal drops the entry. A rename or a removal saves the settings.
void apply_recent_results(App& app, const RecentResults& results);

}  // namespace tovanel::ui
