#pragma once
// Escaping for the text formats the program writes for other programs (XML, shell words,
// AppleScript strings, desktop entries): each byte that a table names is replaced by its escape
// and every other byte is kept. One pass, so no escape is ever escaped again.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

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

// One word for the shell: in single quotes, each single quote inside written as '\''.
inline std::string quote_for_shell(std::string_view text) {
  return "'" + escape_bytes(text, {{'\'', "'\\''"}}) + "'";
}

// A command line for the shell that runs `program` with `args`, each of them one word: the
// program always quoted, an argument only when it holds anything but letters, digits and "-".
inline std::string shell_command(std::string_view program, const std::vector<std::string>& args) {
  std::string out = quote_for_shell(program);
  for (const auto& arg : args) {
    const bool plain = !arg.empty() && arg.find_first_not_of(
                                           "abcdefghijklmnopqrstuvwxyz"
                                           "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                           "0123456789-") == std::string::npos;
    out += " " + (plain ? arg : quote_for_shell(arg));
  }
  return out;
}

}  // namespace tovanel::core
