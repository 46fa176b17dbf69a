#pragma once
// The one-time password that hosting shows to the person at this computer: characters drawn
// independently and uniformly from an alphabet without look-alikes (no i, l, o, 0 or 1, no
// capitals), from a cryptographically strong generator.

#include <cstddef>
#include <string>
#include <string_view>

namespace tovanel::protocol {

inline constexpr std::string_view PASSWORD_ALPHABET = "abcdefghjkmnpqrstuvwxyz23456789";
// The window and the window-less host.
inline constexpr std::size_t ONE_TIME_PASSWORD_LENGTH = 6;
// The login-window helper: two codes of six one after the other.
inline constexpr std::size_t LOGIN_WINDOW_PASSWORD_LENGTH = 12;

// Appends `end - start` characters to `out` (none when `start` is not below `end`).
void random_code(std::size_t start, std::size_t end, std::string& out);

std::string random_password(std::size_t length);

}  // namespace tovanel::protocol
