#pragma once
// Chat texts: the cleaning rule every received (and every typed) text passes before it is
// shown or sent, and the bounded history of chat lines.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovanel::media {

inline constexpr std::size_t chat_text_max_chars = 2000;
inline constexpr std::size_t chat_history_max = 500;

struct ChatLine {
  std::string text;
  bool mine = false;  // sent by this side

  bool operator==(const ChatLine&) const = default;
};

// Trims Unicode white space from both ends, drops every control character except the line
// feed, and keeps at most 2000 characters. None when nothing is left.
std::optional<std::string> clean_chat_text(std::string_view text);

// Appends a line and drops the oldest beyond 500. The caller holds the lock that guards
// `history`.
void push_chat_history(std::vector<ChatLine>& history, bool mine, std::string text);

}  // namespace tovanel::media
