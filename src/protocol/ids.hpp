#pragma once
// Computer IDs and display names as people type and see them. Pure text functions: no state,
// no lock, no failure; an empty result is valid and the caller decides what it means.

#include <string>
#include <string_view>

namespace tovanel::protocol {

// Keeps only the ASCII digits 0 to 9 of a typed ID, in order (full-width and other scripts'
// digits are dropped too), so "412-345 678" becomes "412345678".
std::string normalize_id(std::string_view typed);

// Whether `id` is a computer ID as the signalling server gives it out: exactly nine ASCII digits,
// nothing else. What a person typed goes through `normalize_id` first.
bool is_computer_id(std::string_view id);

// Groups an ID in pieces of three bytes from the left, joined by one blank: "123 456 789".
// The input is not normalised first; a piece that cuts a multi-byte character shows U+FFFD.
std::string format_id(std::string_view id);

// A name fit to show the other side: runs of white space become one blank, control characters
// are dropped, at most 40 characters (Unicode scalar values) are kept, no white space at the ends.
std::string clean_name(std::string_view name);

// The longest name that clean_name keeps, in characters.
inline constexpr std::size_t MAX_NAME_CHARS = 40;

}  // namespace tovanel::protocol
