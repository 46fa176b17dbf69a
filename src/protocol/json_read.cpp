// Reading values of the system's types from parsed JSON, with the read errors' texts.

#include "core/utf8.hpp"
#include "protocol/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace tovanel::protocol::json {
namespace {

// A double as errors show it: the shortest digits that read back, in fixed notation from 1e-5 up
// to below 1e16 (with ".0" for whole numbers), otherwise as digits and an "e" exponent.
std::string format_double(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  // The sign is taken with `signbit` and not `f < 0`, so that negative zero keeps it and shows as
  // "-0.0".
  std::string out = std::signbit(f) ? "-" : "";
  f = std::fabs(f);
  if (f == 0) return out + "0.0";
  // `exp10` is the power of ten of the first digit. 1500 has digits "15" and exp10 3, so k = 2 and
  // kk = 4: two zeros are added, giving "1500.0". For 12.5, k = -1 and kk = 2 put the point inside
  // the digits. 0.00001 has kk = -4 and gets four zeros after "0."; 0.000001 has kk = -5 and
  // becomes "1e-6".
  const auto [digits, exp10] = shortest_digits(f);
  const int length = static_cast<int>(digits.size());
  const int k = exp10 - length + 1;  // value = digits * 10^k
  const int kk = length + k;         // place of the decimal point after the first kk digits
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// A text as errors show it: quoted, with quotation marks, backslashes and control characters escaped.
std::string debug_string(std::string_view s) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < s.size();) {
    // `next` moves `pos` past a whole character, so the loop goes by code points and `c` can be
    // compared with the range 0x80 to 0x9F below.
    const char32_t c = core::utf8::next(s, pos);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          core::utf8::append(out, c);
        }
    }
  }
  out += '"';
  return out;
}

// Where a value of the wrong kind is reported: a container before its bracket, anything else after it.
std::size_t wrong_kind_place(const Value& v) {
  return v.is_container() ? v.begin : v.end;
}

}  // namespace

// Keeps the first error and drops later ones, so a caller further out may report again without
// hiding the original cause. The result is false in either case, which lets readers write `return
// r.fail(...)`. The offset is stored only when reading straight from text.
bool Reader::fail(std::string text, std::size_t at) {
  if (!error_) {
    error_ = ReadError{std::move(text), from_text_ ? std::optional<std::size_t>(at) : std::nullopt};
  }
  return false;
}

std::string unexpected(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return v.boolean ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Unsigned:
      return "integer `" + std::to_string(v.u) + "`";
    case Value::Kind::Signed:
      return "integer `" + std::to_string(v.i) + "`";
    case Value::Kind::Float:
      return "floating point `" + format_double(v.f) + "`";
    case Value::Kind::String:
      return "string " + debug_string(v.text);
    case Value::Kind::Array:
      return "sequence";
    case Value::Kind::Object:
      return "map";
  }
  return "value";
}

// For a value of a kind the reader cannot use, as in "invalid type: null, expected a boolean".
// `invalid_value` is its counterpart for a usable kind whose content is refused, such as a number
// out of range.
bool invalid_type(const Value& v, std::string_view expected, Reader& r) {
  return r.fail("invalid type: " + unexpected(v) + ", expected " + std::string(expected),
                wrong_kind_place(v));
}

bool invalid_value(const Value& v, std::string_view expected, Reader& r) {
  return r.fail("invalid value: " + unexpected(v) + ", expected " + std::string(expected),
                wrong_kind_place(v));
}

// The wording depends on the count: "`a`", then "`a` or `b`", and from three names on "one of `a`,
// `b`, `c`".
std::string one_of(const std::string_view* names, std::size_t count) {
  auto ticked = [&](std::size_t k) { return "`" + std::string(names[k]) + "`"; };
  if (count == 1) return ticked(0);
  if (count == 2) return ticked(0) + " or " + ticked(1);
  std::string out = "one of ";
  for (std::size_t k = 0; k < count; ++k) {
    if (k > 0) out += ", ";
    out += ticked(k);
  }
  return out;
}

namespace {

// Gives the index of the first name that equals the text exactly, case included, so the order of
// `names` is part of the caller's contract. The error offset comes in separately because an
// object's key has its own end, which is not that of a Value.
std::optional<std::size_t> find_name(const Value& v, const std::string_view* names, std::size_t count,
                                     std::size_t at, Reader& r) {
  for (std::size_t k = 0; k < count; ++k) {
    if (names[k] == v.text) return k;
  }
  r.fail("unknown variant `" + v.text + "`, expected " + one_of(names, count), at);
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> read_variant_name(const Value& v, const std::string_view* names, std::size_t count,
                                             Reader& r) {
  if (v.kind == Value::Kind::String) return find_name(v, names, count, v.end, r);
  // A position number only where the message was collected first, never at the top of one.
  if (v.kind == Value::Kind::Unsigned && !r.from_text()) {
    if (v.u < count) return static_cast<std::size_t>(v.u);
    invalid_value(v, "variant index 0 <= i < " + std::to_string(count), r);
    return std::nullopt;
  }
  invalid_type(v, "variant identifier", r);
  return std::nullopt;
}

// Accepts a name alone or an object whose single key is the name. The first form gives a null
// payload, the second a pointer into `v`, so `v` must outlive the result. Whether the variant
// found may or must have a payload is left to `read_unit_payload` and `require_payload`.
std::optional<PlainVariant> read_plain_variant(const Value& v, const std::string_view* names,
                                               std::size_t count, Reader& r) {
  if (v.kind == Value::Kind::String) {
    const auto index = find_name(v, names, count, v.end, r);
    if (!index) return std::nullopt;
    return PlainVariant{*index, nullptr};
  }
  if (v.kind == Value::Kind::Object) {
    if (v.members.size() != 1) {
      r.fail("invalid value: map, expected map with a single key", v.end);
      return std::nullopt;
    }
    const Member& m = v.members.front();
    // The key is wrapped in a temporary Value so that `find_name` serves both forms. The temporary
    // has no place in the text, hence `m.key_end` for errors.
    Value name;
    name.kind = Value::Kind::String;
    name.text = m.key;
    const auto index = find_name(name, names, count, m.key_end, r);
    if (!index) return std::nullopt;
    return PlainVariant{*index, &m.value};
  }
  invalid_type(v, "string or map", r);
  return std::nullopt;
}

// A variant without data passes as a name alone, with null or with an empty object. An empty array
// is refused like other payloads.
bool read_unit_payload(const Value* payload, Reader& r) {
  if (payload == nullptr || payload->kind == Value::Kind::Null) return true;
  if (payload->kind == Value::Kind::Object && payload->members.empty()) return true;
  return invalid_type(*payload, "unit", r);
}

// The opposite check: a name alone is not enough here. There is no payload to point at, so the
// error is placed at the end of the whole value.
bool require_payload(const Value& whole, const Value* payload, Reader& r) {
  if (payload != nullptr) return true;
  return r.fail("invalid type: unit variant, expected newtype variant", whole.end);
}

bool Codec<std::string>::read(const Value& v, std::string& out, Reader& r) {
  if (v.kind != Value::Kind::String) return invalid_type(v, "a string", r);
  out = v.text;
  return true;
}

bool Codec<bool>::read(const Value& v, bool& out, Reader& r) {
  if (v.kind != Value::Kind::Bool) return invalid_type(v, "a boolean", r);
  out = v.boolean;
  return true;
}

// With max = 255, 255 is stored and 256 is an invalid value. A Signed number is refused whatever
// its size, but as an invalid value since it is still an integer; a Float is an invalid type even
// if it is whole. `out` changes only on success.
bool read_unsigned(const Value& v, std::uint64_t max, std::string_view expected, std::uint64_t& out,
                   Reader& r) {
  if (v.kind == Value::Kind::Unsigned) {
    if (v.u > max) return invalid_value(v, expected, r);
    out = v.u;
    return true;
  }
  if (v.kind == Value::Kind::Signed) return invalid_value(v, expected, r);
  return invalid_type(v, expected, r);
}

bool Codec<float>::read(const Value& v, float& out, Reader& r) {
  switch (v.kind) {
    case Value::Kind::Unsigned:
    case Value::Kind::Signed:
    case Value::Kind::Float: {
      // Straight from the decimal text to the nearest float; through the parser's double only
      // when the value lies beyond the float range (giving infinity or a zero that keeps its
      // sign, as a narrowing cast does). Every 64-bit integer lies within it.
      const char* first = v.text.data();
      const char* last = first + v.text.size();
      // Rounding twice could give a different float: 1.00000017881393432617187499 becomes a double
      // exactly halfway between two floats and would then go up, while the direct reading goes
      // down. A result that stops before `last` is not used either.
      const auto res = std::from_chars(first, last, out);
      if (res.ec != std::errc() || res.ptr != last) out = static_cast<float>(v.f);
      return true;
    }
    default:
      return invalid_type(v, "f32", r);
  }
}

// Accepts a string of exactly one code point. For "ab", `next` leaves pos at 1 of 2 and the string
// is refused; a letter followed by a combining accent is refused too. `out` may already hold the
// first character when this returns false.
bool Codec<char32_t>::read(const Value& v, char32_t& out, Reader& r) {
  if (v.kind != Value::Kind::String) return invalid_type(v, "a character", r);
  std::size_t pos = 0;
  if (!v.text.empty()) out = core::utf8::next(v.text, pos);
  if (v.text.empty() || pos != v.text.size()) return invalid_value(v, "a character", r);
  return true;
}

void Codec<char32_t>::write(Writer& w, char32_t v) {
  std::string s;
  core::utf8::append(s, v);
  w.string(s);
}

namespace detail {

std::string length_text(std::string_view what, std::size_t n) {
  return std::string(what) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

// `first` is the number of leading items that are not counted and `n` the number wanted after
// them. The caller must have found more than `first + n` items, since the text case looks at item
// `first + n`. With 5 items, first = 1 and n = 2, the other case reports "invalid length 4,
// expected 2 elements in sequence".
bool too_many_elements(const Value& array, std::size_t first, std::size_t n, Reader& r) {
  const std::size_t given = array.items.size() - first;
  if (r.from_text()) {
    // Reading straight from the text, the scanner expects the closing bracket after the last
    // field and finds more.
    return r.fail("trailing characters", array.items[first + n].begin + 1);
  }
  return r.fail("invalid length " + std::to_string(given) + ", expected " + std::to_string(n) +
                    (n == 1 ? " element in sequence" : " elements in sequence"),
                array.end);
}

// An absent field has no place of its own, so the end of the enclosing value is given.
// `duplicate_field` can point at the repeated key itself.
bool missing_field(std::string_view key, const Value& where, Reader& r) {
  return r.fail("missing field `" + std::string(key) + "`", where.end);
}

bool duplicate_field(std::string_view key, std::size_t key_end, Reader& r) {
  return r.fail("duplicate field `" + std::string(key) + "`", key_end);
}

// The pointers refer to the object's own members, in their order, and stay valid only while the
// object lives and its member list is unchanged.
std::vector<const Member*> all_members(const Value& object) {
  std::vector<const Member*> out;
  out.reserve(object.members.size());
  for (const Member& m : object.members) out.push_back(&m);
  return out;
}

}  // namespace detail

}  // namespace tovanel::protocol::json
