#pragma once
// Text helpers for the rules of chat messages and received file names, which trim Unicode
// white space and cut texts without splitting a character. Decoding itself is core/utf8.hpp.

#include "core/utf8.hpp"

#include <cstddef>
#include <string_view>

namespace tovanel::media::utf8 {

using core::utf8::append;
using core::utf8::next;

using core::utf8::is_white_space;
using core::utf8::trim_white_space;

// The longest prefix of `text` of at most `max_bytes` bytes that does not cut a character.
std::string_view cut_to_bytes(std::string_view text, std::size_t max_bytes);

}  // namespace tovanel::media::utf8
