// The JSON writers: compact (no white space) and pretty (two-blank indentation).

#include "core/utf8.hpp"
#include "protocol/json.hpp"

#include <charconv>
#include <cmath>

namespace tovanel::protocol::json {
namespace {

// Takes the text byte by byte for ASCII and sequence by sequence from 0x80 up. `decode` has to
// move `pos` on even when it fails, or the loop would not end.
void append_quoted(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t pos = 0; pos < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[pos]);
    if (b >= 0x80) {
      // Valid UTF-8 is copied unchanged; an ill-formed sequence cannot go into JSON text.
      const std::size_t start = pos;
      char32_t c = 0;
      if (core::utf8::decode(s, pos, c)) {
        out.append(s.substr(start, pos - start));
      } else {
        core::utf8::append(out, core::utf8::REPLACEMENT);
      }
      continue;
    }
    ++pos;
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out += hex[b >> 4];
          out += hex[b & 0xF];
        } else {
          out += static_cast<char>(b);
        }
    }
  }
  out += '"';
}

// Splits the shortest scientific form ("1.25e-01") into its digits and exponent.
template <class F>
ShortestDigits shortest_digits_of(F f) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = sci.find('e');
  ShortestDigits out{std::string(1, sci[0])};
  if (e > 1) out.digits += sci.substr(2, e - 2);
  // `from_chars` reads a minus sign but not a plus sign, so the plus is stepped over.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), out.exponent);
  return out;
}

}  // namespace

// Separate from the double version because widening first would lengthen the digits: 0.1f gives
// "1" here but "10000000149011612" as a double.
ShortestDigits shortest_digits(float f) {
  return shortest_digits_of(f);
}

ShortestDigits shortest_digits(double f) {
  return shortest_digits_of(f);
}

std::string quote(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

std::string format_float32(float f) {
  // JSON has no form for infinities and NaN.
  if (!std::isfinite(f)) return "null";
  std::string out = std::signbit(f) ? "-" : "";
  f = std::fabs(f);
  if (f == 0) return out + "0.0";
  const auto [digits, exp10] = shortest_digits(f);
  const int n = static_cast<int>(digits.size());
  // Fixed notation runs from 1e-6 to below 1e13. 0.001 takes the first branch with two zeros, 12.5
  // the second, and 1500 the third, where 3 + 1 - 2 = 2 zeros follow "15". Beyond that range 1e13
  // becomes "1e+13".
  if (exp10 >= -6 && exp10 <= 12) {
    if (exp10 < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp10 - 1), '0');
      out += digits;
    } else if (n > exp10 + 1) {
      out += digits.substr(0, static_cast<std::size_t>(exp10) + 1);
      out += '.';
      out += digits.substr(static_cast<std::size_t>(exp10) + 1);
    } else {
      out += digits;
      out.append(static_cast<std::size_t>(exp10 + 1 - n), '0');
      out += ".0";
    }
    return out;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += exp10 < 0 ? "e-" : "e+";
  out += std::to_string(std::abs(exp10));
  return out;
}

void Writer::newline_indent(std::size_t depth) {
  out_ += '\n';
  out_.append(2 * depth, ' ');
}

// Puts the comma and line break before a key or value. `empty_` has one entry for each open
// container, true until its first item; at the top level it is empty and nothing is written. A
// value after a key skips all this, as the key has already done it.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (empty_.empty()) return;
  if (!empty_.back()) out_ += ',';
  empty_.back() = false;
  if (pretty_) newline_indent(empty_.size());
}

void Writer::begin_object() {
  // Must come before the push, so that the comma belongs to the enclosing container.
  before_value();
  out_ += '{';
  empty_.push_back(true);
}

void Writer::key(std::string_view k) {
  before_value();
  append_quoted(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

// Needs an open container, and the caller must pair the brackets, as their type is not recorded.
// The entry is removed first so that the bracket lines up with the enclosing level; an empty
// container stays "{}" or "[]" even when pretty.
void Writer::close(char bracket) {
  const bool was_empty = empty_.back();
  empty_.pop_back();
  if (pretty_ && !was_empty) newline_indent(empty_.size());
  out_ += bracket;
}

void Writer::end_object() {
  close('}');
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  empty_.push_back(true);
}

void Writer::end_array() {
  close(']');
}

void Writer::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::unsigned_integer(std::uint64_t n) {
  before_value();
  out_ += std::to_string(n);
}

void Writer::float32(float f) {
  before_value();
  out_ += format_float32(f);
}

}  // namespace tovanel::protocol::json
