#pragma once
// The lasting-password dialog inside the unattended-access card: the password typed twice and
// "Turn on" the first time, or "Save" and "Cancel" when it is changed. Saving stores the secret
// derived from it, turns opening at sign-in on, and installs or refreshes the login-window
// helper, whose copy of the identity file must carry the new secret.

#include "ui/app.hpp"

#include <string_view>

namespace tovanel::ui {

inline constexpr std::string_view PASSWORDS_DIFFER_MESSAGE = "The two passwords are different.";
// Said after "Password set." or "Password changed." when saving wrote the start-at-sign-in entry.
inline constexpr std::string_view OPENS_AT_SIGN_IN_NOW = "Tovanel Remote Desktop now opens when you sign in.";

// The row: both fields, the primary button and, in the change form, "Cancel". `registered`:
// this computer's link to the server is ready.
void password_dialog_host(App& app, bool change, bool registered);

// The primary button is enabled while a password is typed, the computer is registered and no
// administrator command is under way.
bool can_save_password(const App& app, bool registered);

// The primary button's click. The window that opens at sign-in reaches the server in use now.
void save_lasting_password(App& app, bool change);

}  // namespace tovanel::ui
