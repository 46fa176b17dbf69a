#pragma once
// Which lines of a session's chat history the window-less roles have not printed yet. The
// history keeps only the newest lines and starts empty for each session, so its length alone
// cannot tell new lines apart once it is full, nor a new session that has already caught up
// with the old one between two looks. The cursor therefore follows the session's serial and the
// number of lines ever added to its history.

#include <cstddef>
#include <cstdint>

namespace tovanel::shell {

class ChatCursor {
 public:
  // `session`: the serial of the session whose history this is; `added`: lines ever added to
  // that history; `kept`: lines the history holds now (the newest ones). Gives the position in
  // the history of the first line not printed yet (`kept` when there is none) and counts every
  // line from there as printed. Lines that were added and dropped again between two calls are
  // beyond reach and are skipped.
  std::size_t first_new(std::uint64_t session, std::uint64_t added, std::size_t kept);

 private:
  std::uint64_t session_ = 0;
  std::uint64_t printed_ = 0;
  bool seen_any_ = false;
};

}  // namespace tovanel::shell
