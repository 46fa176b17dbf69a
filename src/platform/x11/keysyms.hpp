#pragma once
// What the input logic's names for keys and characters are on X11.

#include "platform/x11/xlib.hpp"

#include <cstdint>

namespace tovanel::platform::x11 {

// The keysym of the key with this virtual key code (`NoSymbol` for codes we do not name).
// Character keys map to the character they type without Shift, so a key is found by what it
// types in the current layout rather than by its place on the keyboard.
KeySym keysym_for_virtual_key(std::uint16_t virtual_key);

// The keysym that types this character: the code point itself for Latin-1, the Unicode keysym
// range above it; line breaks and tabs as Return and Tab; `NoSymbol` for other control
// characters.
KeySym keysym_for_char(char32_t c);

}  // namespace tovanel::platform::x11
