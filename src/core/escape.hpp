#pragma once
// Escaping for the text formats the program writes for other programs (XML, shell words,
// AppleScript strings, desktop entries): each byte that a table names is replaced by its escape
// and every other byte is kept. One pass, so no escape is ever escaped again.

#include <initializer_list>
#include <string>
#include <string_view>

namespace tovanel::core {

struct Escape {
  char byte;
  std::string_view with;
};

inline std::string escape_bytes(std::string_view text, std::initializer_list<Escape> table) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const Escape* found = nullptr;
    for (const Escape& e : table)
      if (e.byte == c) found = &e;
    if (found) {
      out += found->with;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace tovanel::core
