#pragma once
// "Control a remote computer": the other computer's ID and password, and Connect. Enter in
// either field connects too; the check and the start are `check_connect_input`'s.

#include "ui/app.hpp"

namespace tovanel::ui {

void connect_section(App& app);

}  // namespace tovanel::ui
