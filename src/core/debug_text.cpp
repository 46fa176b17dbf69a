#include "core/debug_text.hpp"

#include "core/utf8.hpp"

#include <unicode/uchar.h>

#include <cstdint>

namespace tovanel::core {

namespace {

bool printable(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

bool extends_previous(char32_t c) {
  return c >= 0x80 && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND);
}

void append_hex_escape(std::string& out, char32_t c) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  do {
    hex.insert(hex.begin(), digits[c & 0xF]);
    c >>= 4;
  } while (c != 0);
  out += "\\u{" + hex + "}";
}

// The whole part, then the rest's digits (of `rest_digits` places) without trailing zeros.
std::string whole_and_fraction(std::uint64_t whole, std::uint64_t rest, int rest_digits) {
  std::string out = std::to_string(whole);
  if (rest == 0) return out;
  std::string fraction = std::to_string(rest);
  fraction.insert(0, static_cast<std::size_t>(rest_digits) - fraction.size(), '0');
  while (fraction.back() == '0') fraction.pop_back();
  return out + "." + fraction;
}

// The escapes that both forms share: a backslash, and the controls with a short name. False
// when `c` has none of them.
bool append_named_escape(std::string& out, char32_t c) {
  switch (c) {
    case U'\\':
      out += "\\\\";
      return true;
    case U'\n':
      out += "\\n";
      return true;
    case U'\r':
      out += "\\r";
      return true;
    case U'\t':
      out += "\\t";
      return true;
    case U'\0':
      out += "\\0";
      return true;
    default:
      return false;
  }
}

// What could end a line or hide one: the controls (C0, DEL, C1), the line and paragraph
// separators, and the marks and embeddings that change the direction of the text after them,
// which let a text show as something else than it is (U+061C, U+200E, U+200F, U+202A to U+202E,
// U+2066 to U+2069).
bool breaks_line(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x2028 || c == 0x2029) return true;
  return c >= 0x80 && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_BIDI_CONTROL);
}

std::string escape_breaks(std::string_view text, bool backslash) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = utf8::next(text, pos);
    if (c == U'\\' && !backslash) {
      out += '\\';
    } else if (!append_named_escape(out, c)) {
      if (breaks_line(c)) {
        append_hex_escape(out, c);
      } else {
        utf8::append(out, c);
      }
    }
  }
  return out;
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = utf8::next(text, pos);
    if (c == U'"') {
      out += "\\\"";
    } else if (!append_named_escape(out, c)) {
      if (printable(c) && !extends_previous(c)) {
        utf8::append(out, c);
      } else {
        append_hex_escape(out, c);
      }
    }
  }
  out += '"';
  return out;
}

std::string one_line(std::string_view text) {
  return escape_breaks(text, true);
}

std::string controls_escaped(std::string_view text) {
  return escape_breaks(text, false);
}

std::string debug_optional(const std::optional<std::string>& text) {
  return text ? debug_tagged("Some", *text) : std::string("None");
}

std::string_view debug_bool(bool value) {
  return value ? "true" : "false";
}

std::string debug_tagged(std::string_view tag) {
  return std::string(tag);
}

std::string debug_tagged(std::string_view tag, std::string_view text) {
  return std::string(tag) + "(" + quoted(text) + ")";
}

std::string debug_duration(std::chrono::nanoseconds duration) {
  const std::uint64_t ns = duration.count() > 0 ? static_cast<std::uint64_t>(duration.count()) : 0;
  constexpr std::uint64_t second = 1'000'000'000, milli = 1'000'000, micro = 1'000;
  if (ns >= second) return whole_and_fraction(ns / second, ns % second, 9) + "s";
  if (ns >= milli) return whole_and_fraction(ns / milli, ns % milli, 6) + "ms";
  if (ns >= micro) return whole_and_fraction(ns / micro, ns % micro, 3) + "\u00B5s";
  return std::to_string(ns) + "ns";
}

}  // namespace tovanel::core
