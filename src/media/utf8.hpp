#pragma once
// Text helpers for the rules of chat messages and received file names, which trim Unicode
// white space and cut texts without splitting a character. Decoding itself is core/utf8.hpp.

#include "core/utf8.hpp"

#include <cstddef>
#include <string_view>

namespace tovanel::media::utf8 {

using core::utf8::append;
using core::utf8::next;

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// Removes Unicode white space from both ends.
std::string_view trim_white_space(std::string_view text);

// The longest prefix of `text` of at most `max_bytes` bytes that does not cut a character.
std::string_view cut_to_bytes(std::string_view text, std::size_t max_bytes);

}  // namespace tovanel::media::utf8
