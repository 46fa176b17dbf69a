// The JSON text parser. Its error texts and places follow what peers of this protocol report: a
// place is where the scanner stands when it finds the fault, either just after the last byte it
// took ("error") or on the byte it looked at without taking it ("peek").

#include "core/utf8.hpp"
#include "protocol/json.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace tovanel::protocol::json {
namespace {

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  bool parse_document(Value& out) {
    if (!parse_value(out, 0)) return false;
    value_whole_ = true;
    if (skip_white_space()) return peek_error("trailing characters");
    return true;
  }

  const ReadError& error() const { return error_; }
  // The value was read whole before the fault: what came after it was wrong.
  bool value_whole() const { return value_whole_; }

 private:
  // Fails at the offset just after the last byte taken.
  bool error(const char* text) {
    error_ = ReadError{text, i_};
    return false;
  }
  // Fails at the byte looked at but not taken (the end of the text when there is none).
  bool peek_error(const char* text) {
    error_ = ReadError{text, std::min(i_ + 1, s_.size())};
    return false;
  }

  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }

  // Skips blanks, tabs, line feeds and carriage returns; true when a byte follows.
  bool skip_white_space() {
    while (!at_end()) {
      const char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return true;
      ++i_;
    }
    return false;
  }

  // A value that a fault cuts short keeps what was read of it, and has no end.
  bool parse_value(Value& out, int depth) {
    out.end = no_place;
    if (!skip_white_space()) return peek_error("EOF while parsing a value");
    out.begin = i_;
    bool ok = false;
    switch (peek()) {
      case 'n':
        out.kind = Value::Kind::Null;
        ok = parse_ident("null");
        break;
      case 't':
        out.kind = Value::Kind::Bool;
        out.boolean = true;
        ok = parse_ident("true");
        break;
      case 'f':
        out.kind = Value::Kind::Bool;
        out.boolean = false;
        ok = parse_ident("false");
        break;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        ok = parse_number(out);
        break;
      case '"':
        out.kind = Value::Kind::String;
        ++i_;
        ok = parse_string(out.text);
        break;
      case '[':
        ok = parse_array(out, depth + 1);
        break;
      case '{':
        ok = parse_object(out, depth + 1);
        break;
      default:
        return peek_error("expected value");
    }
    if (ok) out.end = i_;
    return ok;
  }

  bool parse_ident(std::string_view word) {
    ++i_;  // the first letter, already seen
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (at_end()) return error("EOF while parsing a value");
      if (s_[i_++] != word[k]) return error("expected ident");
    }
    return true;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  bool parse_number(Value& out) {
    const std::size_t start = i_;
    const bool negative = peek() == '-';
    if (negative) ++i_;
    // Integer part: one zero, or a digit 1-9 and more digits.
    if (at_end()) return error("invalid number");
    const char first = s_[i_++];
    if (first == '0') {
      if (!at_end() && is_digit(peek())) return peek_error("invalid number");
    } else if (first >= '1' && first <= '9') {
      while (!at_end() && is_digit(peek())) ++i_;
    } else {
      return error("invalid number");
    }
    bool integer = true;
    if (!at_end() && peek() == '.') {
      integer = false;
      ++i_;
      const std::size_t digits = i_;
      while (!at_end() && is_digit(peek())) ++i_;
      if (i_ == digits)
        return at_end() ? peek_error("EOF while parsing a value") : peek_error("invalid number");
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integer = false;
      ++i_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
      if (at_end()) return error("invalid number");
      if (!is_digit(s_[i_++])) return error("invalid number");
      while (!at_end() && is_digit(peek())) ++i_;
    }
    const std::string_view text = s_.substr(start, i_ - start);
    out.text = std::string(text);
    if (integer) {
      if (!negative) {
        const auto r = std::from_chars(text.data(), text.data() + text.size(), out.u);
        if (r.ec == std::errc()) {
          out.kind = Value::Kind::Unsigned;
          return true;
        }
      } else {
        const auto r = std::from_chars(text.data(), text.data() + text.size(), out.i);
        if (r.ec == std::errc() && out.i != 0) {
          out.kind = Value::Kind::Signed;
          return true;
        }
      }
      // Beyond 64 bits, or negative zero: a float.
    }
    out.kind = Value::Kind::Float;
    return parse_float(text, out.f);
  }

  bool parse_float(std::string_view text, double& out) {
    const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    if (r.ec == std::errc()) return true;
    // Out of range: too large is refused, too small becomes zero.
    if (magnitude_exponent(text) > 0) return error("number out of range");
    out = text.front() == '-' ? -0.0 : 0.0;
    return true;
  }

  // The decimal exponent of the first significant digit of a valid JSON number (for a zero, 0).
  static long long magnitude_exponent(std::string_view text) {
    std::size_t k = text.front() == '-' ? 1 : 0;
    long long int_digits = 0, leading_frac_zeros = 0;
    bool significant = false;
    while (k < text.size() && is_digit(text[k])) {
      if (text[k] != '0' || significant) {
        significant = true;
        ++int_digits;
      }
      ++k;
    }
    if (k < text.size() && text[k] == '.') {
      ++k;
      while (k < text.size() && is_digit(text[k])) {
        if (!significant && text[k] == '0') {
          ++leading_frac_zeros;
        } else {
          significant = true;
        }
        ++k;
      }
    }
    if (!significant) return 0;
    long long exp = 0;
    if (k < text.size() && (text[k] == 'e' || text[k] == 'E')) {
      ++k;
      bool neg = false;
      if (text[k] == '+' || text[k] == '-') neg = text[k++] == '-';
      for (; k < text.size(); ++k) {
        if (exp < 1'000'000'000) exp = exp * 10 + (text[k] - '0');
      }
      if (neg) exp = -exp;
    }
    return exp + (int_digits > 0 ? int_digits - 1 : -(leading_frac_zeros + 1));
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool read_hex4(std::uint32_t& n) {
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      return error("EOF while parsing a string");
    }
    n = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hex_value(s_[i_++]);
      if (h < 0) return error("invalid escape");
      n = (n << 4) | static_cast<std::uint32_t>(h);
    }
    return true;
  }

  bool parse_escape(std::string& out) {
    if (at_end()) return error("EOF while parsing a string");
    const char c = s_[i_++];
    switch (c) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return error("invalid escape");
    }
    std::uint32_t n = 0;
    if (!read_hex4(n)) return false;
    if (n >= 0xDC00 && n <= 0xDFFF) return error("lone leading surrogate in hex escape");
    if (n >= 0xD800 && n <= 0xDBFF) {
      // A leading surrogate must be followed by an escaped trailing one.
      for (char want : {'\\', 'u'}) {
        if (at_end()) return error("EOF while parsing a string");
        if (s_[i_++] != want) return error("unexpected end of hex escape");
      }
      std::uint32_t n2 = 0;
      if (!read_hex4(n2)) return false;
      if (n2 < 0xDC00 || n2 > 0xDFFF) return error("lone leading surrogate in hex escape");
      n = 0x10000 + ((n - 0xD800) << 10) + (n2 - 0xDC00);
    }
    core::utf8::append(out, n);
    return true;
  }

  // After the opening quote; ends after the closing one.
  bool parse_string(std::string& out) {
    out.clear();
    while (true) {
      const std::size_t run = i_;
      while (!at_end()) {
        const unsigned char c = static_cast<unsigned char>(peek());
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      out.append(s_.substr(run, i_ - run));
      if (at_end()) return error("EOF while parsing a string");
      const char c = s_[i_++];
      if (c == '"') break;
      if (c == '\\') {
        if (!parse_escape(out)) return false;
        continue;
      }
      return error("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (!core::is_valid_utf8(out)) return error("invalid unicode code point");
    return true;
  }

  bool parse_array(Value& out, int depth) {
    if (depth > MAX_DEPTH) return peek_error("recursion limit exceeded");
    out.kind = Value::Kind::Array;
    ++i_;
    bool first = true;
    while (true) {
      if (!skip_white_space()) return peek_error("EOF while parsing a list");
      if (peek() == ']') break;
      if (!first) {
        if (peek() != ',') return peek_error("expected `,` or `]`");
        ++i_;
        if (!skip_white_space()) return peek_error("EOF while parsing a value");
        if (peek() == ']') return peek_error("trailing comma");
      }
      first = false;
      out.items.emplace_back();
      if (!parse_value(out.items.back(), depth)) return false;
    }
    ++i_;
    return true;
  }

  bool parse_object(Value& out, int depth) {
    if (depth > MAX_DEPTH) return peek_error("recursion limit exceeded");
    out.kind = Value::Kind::Object;
    ++i_;
    bool first = true;
    while (true) {
      if (!skip_white_space()) return peek_error("EOF while parsing an object");
      if (peek() == '}') break;
      if (!first) {
        if (peek() != ',') return peek_error("expected `,` or `}`");
        ++i_;
        if (!skip_white_space()) return peek_error("EOF while parsing a value");
        if (peek() == '}') return peek_error("trailing comma");
      }
      first = false;
      if (peek() != '"') return peek_error("key must be a string");
      ++i_;
      Member m;
      if (!parse_string(m.key)) return false;
      m.key_end = i_;
      // Kept from its key on: a key given twice is a fault as soon as it is read, before
      // whatever follows it.
      out.members.push_back(std::move(m));
      Value& value = out.members.back().value;
      value.end = no_place;
      if (!skip_white_space()) return peek_error("EOF while parsing an object");
      if (peek() != ':') return peek_error("expected `:`");
      ++i_;
      if (!parse_value(value, depth)) return false;
    }
    ++i_;
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  ReadError error_;
  bool value_whole_ = false;
};

}  // namespace

Scanned scan(std::string_view text) {
  Parser p(text);
  Scanned out;
  if (!p.parse_document(out.value)) {
    out.syntax = p.error();
    out.value_whole = p.value_whole();
  }
  return out;
}

core::Result<Value> parse(std::string_view text) {
  Scanned scanned = scan(text);
  if (scanned.syntax) return read_failure(text, *scanned.syntax);
  return std::move(scanned.value);
}

const ReadError* first_fault(const Scanned& scanned, const ReadError* read_error) {
  if (!scanned.syntax) return read_error;
  if (read_error == nullptr) return &*scanned.syntax;
  // The whole value is read before what follows it is looked at.
  if (scanned.value_whole) return read_error;
  // Faults met while scanning come with their place; those of a tagged message's collected
  // members only once its end has been reached. A fault of a value is met as soon as the value
  // (or a key) has been taken, before a syntax fault found at the same place.
  if (read_error->at && *read_error->at <= *scanned.syntax->at) return read_error;
  return &*scanned.syntax;
}

core::Error read_failure(std::string_view text, const ReadError& e) {
  if (!e.at) return core::Error(e.text);
  const std::size_t at = std::min(*e.at, text.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t k = 0; k < at; ++k) {
    if (text[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return core::Error(e.text + " at line " + std::to_string(line) + " column " +
                     std::to_string(at - line_start));
}

}  // namespace tovanel::protocol::json
