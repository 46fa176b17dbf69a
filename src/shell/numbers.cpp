/*
 * Converts typed text to a float by checking it against a grammar of its own before strtof_l sees
 * it. `parse_f32` takes off one sign for the check, then converts the whole text, sign included.
 * The check keeps out forms that strtof accepts by itself, such as leading blanks, "0x10" and
 * "nan(1)".
 */
#include "shell/numbers.hpp"

#include <locale.h>

#include <cctype>
#include <cstdlib>
#include <string>

namespace tovanel::shell {

namespace {

// Only `a` is folded, so `b` must be given in lower case.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

bool digit(char c) {
  return c >= '0' && c <= '9';
}

// The number grammar, without the sign.
bool well_formed(std::string_view body) {
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity") ||
      equals_ignoring_case(body, "nan"))
    return true;
  // Digits on both sides of the point count together, so ".5" and "2." pass with one digit each
  // and "." fails.
  std::size_t i = 0, mantissa_digits = 0;
  while (i < body.size() && digit(body[i])) ++i, ++mantissa_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && digit(body[i])) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < body.size() && digit(body[i])) ++i, ++exponent_digits;
    // An exponent mark needs digits after it: "1e" and "1e+" are refused.
    if (exponent_digits == 0) return false;
  }
  return i == body.size();
}

}  // namespace

std::optional<float> parse_f32(std::string_view text) {
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  if (!well_formed(body)) return std::nullopt;
  // strtof rounds correctly; the C locale keeps "." the decimal point whatever the process's
  // locale says.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // A string_view need not end in a null character, which strtof_l relies on to stop.
  const std::string copy(text);
  char* end = nullptr;
  const float v = strtof_l(copy.c_str(), &end, c_locale);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return v;
}

}  // namespace tovanel::shell
