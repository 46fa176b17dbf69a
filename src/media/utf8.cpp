/*
 * Recognises and trims Unicode white space, and shortens UTF-8 text to a byte limit at a character
 * boundary.
 */
#include "media/utf8.hpp"

namespace tovanel::media::utf8 {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t pos = begin;
    if (!is_white_space(next(text, pos))) break;
    begin = pos;
  }
  // One pass forward, remembering where the last character that is not white space ends.
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < text.size();) {
    if (!is_white_space(next(text, pos))) end = pos;
  }
  return text.substr(begin, end - begin);
}

std::string_view cut_to_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // `text[end]` is the first byte left out; while it is a continuation byte (10xxxxxx), the cut
  // would split a character. "aé" is 61 C3 A9, so a limit of 2 steps back to 1 and gives "a".
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace tovanel::media::utf8
