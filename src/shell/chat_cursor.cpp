/*
 * Turns a running total of added lines into a position in the kept history.
 */
#include "shell/chat_cursor.hpp"

#include <algorithm>

namespace tovanel::shell {

std::size_t ChatCursor::first_new(std::uint64_t session, std::uint64_t added, std::size_t kept) {
  if (!seen_any_ || session != session_ || added < printed_) {
    seen_any_ = true;
    session_ = session;
    printed_ = 0;
  }
  // With 10 printed, 15 added and 3 kept, `fresh` is 3 and the result 0.
  const std::uint64_t fresh = std::min<std::uint64_t>(added - printed_, kept);
  printed_ = added;
  return kept - static_cast<std::size_t>(fresh);
}

}  // namespace tovanel::shell
