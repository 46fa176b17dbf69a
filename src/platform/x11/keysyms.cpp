/*
 * Translates virtual key codes and Unicode characters into X11 keysyms. Key codes are looked up in
 * fixed tables, first character keys, then named keys, then function keys, while characters are
 * computed directly. Both functions keep no state and return NoSymbol for what they cannot map.
 */
#include "platform/x11/keysyms.hpp"

#include "platform/input.hpp"

#include <array>
#include <utility>

namespace tovanel::platform::x11 {

namespace {

// Character keys of the US ANSI keyboard: virtual key code and the character it types.
constexpr std::array<std::pair<std::uint16_t, char>, 47> character_keys = {{
    {0, 'a'},   {1, 's'},  {2, 'd'},  {3, 'f'},  {4, 'h'},  {5, 'g'},   {6, 'z'},  {7, 'x'},
    {8, 'c'},   {9, 'v'},  {11, 'b'}, {12, 'q'}, {13, 'w'}, {14, 'e'},  {15, 'r'}, {16, 'y'},
    {17, 't'},  {18, '1'}, {19, '2'}, {20, '3'}, {21, '4'}, {22, '6'},  {23, '5'}, {24, '='},
    {25, '9'},  {26, '7'}, {27, '-'}, {28, '8'}, {29, '0'}, {30, ']'},  {31, 'o'}, {32, 'u'},
    {33, '['},  {34, 'i'}, {35, 'p'}, {37, 'l'}, {38, 'j'}, {39, '\''}, {40, 'k'}, {41, ';'},
    {42, '\\'}, {43, ','}, {44, '/'}, {45, 'n'}, {46, 'm'}, {47, '.'},  {50, '`'},
}};

// Modifiers map to the left-hand key of each pair, with command as Super and option as Alt.
constexpr std::array<std::pair<std::uint16_t, KeySym>, 18> named_keys = {{
    {vk::return_key, XK_Return},
    {vk::tab, XK_Tab},
    {vk::space, XK_space},
    {vk::backspace, XK_BackSpace},
    {vk::escape, XK_Escape},
    {vk::command, XK_Super_L},
    {vk::shift, XK_Shift_L},
    {vk::option, XK_Alt_L},
    {vk::control, XK_Control_L},
    {vk::home, XK_Home},
    {vk::page_up, XK_Prior},
    {vk::forward_delete, XK_Delete},
    {vk::end, XK_End},
    {vk::page_down, XK_Next},
    {vk::left, XK_Left},
    {vk::right, XK_Right},
    {vk::down, XK_Down},
    {vk::up, XK_Up},
}};

}  // namespace

// Character keys give their unshifted US symbol, so the code of the A key yields 'a' whatever
// modifiers are held.
KeySym keysym_for_virtual_key(std::uint16_t virtual_key) {
  for (auto [code, c] : character_keys)
    if (code == virtual_key) return static_cast<KeySym>(static_cast<unsigned char>(c));
  for (auto [code, sym] : named_keys)
    if (code == virtual_key) return sym;
  // Relies on the F-key keysyms being consecutive: index 4 gives XK_F1 + 4, which is XK_F5.
  for (std::size_t i = 0; i < vk::function_keys.size(); ++i)
    if (vk::function_keys[i] == virtual_key) return XK_F1 + i;
  return NoSymbol;
}

// Printable Latin-1 characters are their own keysyms, so U+00E9 gives 0xE9.
KeySym keysym_for_char(char32_t c) {
  if (c == U'\n' || c == U'\r') return XK_Return;
  if (c == U'\t') return XK_Tab;
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return NoSymbol;
  if (c <= 0xFF) return static_cast<KeySym>(c);
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return NoSymbol;
  // Other characters carry the Unicode flag: U+20AC gives 0x010020AC.
  return 0x01000000 | static_cast<KeySym>(c);
}

}  // namespace tovanel::platform::x11
