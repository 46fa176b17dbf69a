#include "protocol/ids.hpp"

#include "core/utf8.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace tovanel::protocol {
namespace {

constexpr std::size_t COMPUTER_ID_DIGITS = 9;

// General category Cc.
bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

std::vector<char32_t> decode(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t pos = 0; pos < text.size();) out.push_back(core::utf8::next(text, pos));
  return out;
}

}  // namespace

std::string normalize_id(std::string_view typed) {
  // Every byte of a multi-byte UTF-8 character is 0x80 or above, so a byte walk keeps exactly
  // the ASCII digits.
  std::string out;
  for (char c : typed) {
    if (c >= '0' && c <= '9') out += c;
  }
  return out;
}

bool is_computer_id(std::string_view id) {
  return id.size() == COMPUTER_ID_DIGITS &&
         std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string format_id(std::string_view id) {
  std::string out;
  for (std::size_t start = 0; start < id.size(); start += 3) {
    if (start > 0) out += ' ';
    const std::string_view piece = id.substr(start, 3);
    for (std::size_t pos = 0; pos < piece.size();) core::utf8::append(out, core::utf8::next(piece, pos));
  }
  return out;
}

std::string clean_name(std::string_view name) {
  const std::vector<char32_t> chars = decode(name);

  // Step 1: one blank between the pieces that runs of white space separate.
  std::vector<char32_t> joined;
  bool in_piece = false;
  for (char32_t c : chars) {
    if (core::utf8::is_white_space(c)) {
      in_piece = false;
      continue;
    }
    if (!in_piece && !joined.empty()) joined.push_back(U' ');
    in_piece = true;
    joined.push_back(c);
  }

  // Step 2: control characters dropped, at most MAX_NAME_CHARS kept.
  std::vector<char32_t> kept;
  for (char32_t c : joined) {
    if (kept.size() == MAX_NAME_CHARS) break;
    if (!is_control(c)) kept.push_back(c);
  }

  // Step 3: a dropped control character or the cut can leave white space at either end.
  std::size_t begin = 0, end = kept.size();
  while (begin < end && core::utf8::is_white_space(kept[begin])) ++begin;
  while (end > begin && core::utf8::is_white_space(kept[end - 1])) --end;

  std::string out;
  for (std::size_t i = begin; i < end; ++i) core::utf8::append(out, kept[i]);
  return out;
}

}  // namespace tovanel::protocol
