#pragma once
// UTF-8 decoding and encoding for every layer that reads or cuts text: one decoder, so that all
// of them replace ill-formed input in the same way.

#include <cstddef>
#include <string>
#include <string_view>

namespace tovanel::core {

namespace utf8 {

inline constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes the scalar value at text[pos] into c and advances pos past it. An ill-formed sequence
// gives false and advances past its maximal well-formed prefix (at least one byte).
bool decode(std::string_view text, std::size_t& pos, char32_t& c);

// Like decode, with U+FFFD for an ill-formed sequence: the usual rule for lossy decoding.
inline char32_t next(std::string_view text, std::size_t& pos) {
  char32_t c = 0;
  return decode(text, pos, c) ? c : REPLACEMENT;
}

// Appends the UTF-8 form of a scalar value.
void append(std::string& out, char32_t c);

// Number of scalar values in well-formed UTF-8 text.
std::size_t length(std::string_view text);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// The text with Unicode white space removed from both ends. Ill-formed bytes count as not white
// space, so they are never cut.
std::string_view trim_white_space(std::string_view text);

}  // namespace utf8

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// `text` with each ill-formed UTF-8 sequence (each maximal invalid subpart) replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

}  // namespace tovanel::core
