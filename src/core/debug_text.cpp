#include "core/debug_text.hpp"

#include <unicode/uchar.h>

#include <cstdint>

namespace tovanel::core {

namespace {

constexpr char32_t replacement = 0xFFFD;
// Returned by `decode` for an ill-formed sequence; no character has this value.
constexpr char32_t ill_formed = 0x110000;

// Decodes the character at `pos` and moves `pos` past it. An ill-formed sequence gives
// `ill_formed` and moves past its maximal subpart: the longest start of a well-formed
// sequence, or one byte.
char32_t decode(std::string_view text, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  int extra = 0;
  char32_t value = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    ++pos;
    return ill_formed;
  }
  std::size_t i = pos + 1;
  for (int k = 0; k < extra; ++k, ++i) {
    const unsigned char lo = k == 0 ? low : 0x80, hi = k == 0 ? high : 0xBF;
    if (i >= text.size() || byte(i) < lo || byte(i) > hi) {
      pos = i;
      return ill_formed;
    }
    value = (value << 6) | (byte(i) & 0x3F);
  }
  pos = i;
  return value;
}

char32_t decode_lossy(std::string_view text, std::size_t& pos) {
  const char32_t c = decode(text, pos);
  return c == ill_formed ? replacement : c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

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

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();)
    if (decode(text, pos) == ill_formed) return false;
  return true;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) append_utf8(out, decode_lossy(text, pos));
  return out;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = decode_lossy(text, pos);
    switch (c) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (printable(c) && !extends_previous(c)) {
          append_utf8(out, c);
        } else {
          append_hex_escape(out, c);
        }
    }
  }
  out += '"';
  return out;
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
