/*
 * Cleans chat texts in one pass over the decoded characters, re-encoding those it keeps, and
 * appends lines to a caller-owned history of bounded length.
 */
#include "media/chat.hpp"

#include "media/utf8.hpp"

namespace tovanel::media {

std::optional<std::string> clean_chat_text(std::string_view text) {
  const std::string_view trimmed = utf8::trim_white_space(text);
  std::string out;
  std::size_t kept = 0;
  for (std::size_t pos = 0; pos < trimmed.size() && kept < chat_text_max_chars;) {
    const char32_t c = utf8::next(trimmed, pos);
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    // Inner tabs go too; dropped characters do not use up the limit, since the counter moves only
    // for kept ones.
    if (control && c != U'\n') continue;
    utf8::append(out, c);
    ++kept;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

void push_chat_history(std::vector<ChatLine>& history, bool mine, std::string text) {
  history.push_back(ChatLine{std::move(text), mine});
  if (history.size() > chat_history_max) {
    history.erase(history.begin(),
                  history.begin() + static_cast<std::ptrdiff_t>(history.size() - chat_history_max));
  }
}

}  // namespace tovanel::media
