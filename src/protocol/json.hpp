#pragma once
// The wire JSON engine: a strict reader and exact compact and pretty writers, and a small mapping
// layer that turns the system's records and enumerations into JSON and back by one set of rules.
//
// Entry points, for any type that has a JSON form:
//   std::string json::write_compact(const T&)   no white space; what goes over the network
//   std::string json::write_pretty(const T&)    two-blank indentation; the JSON files
//   core::Result<T> json::read<T>(std::string_view text)
// A read error is one line of text, e.g. "missing field `size` at line 1 column 12". Errors found
// while scanning the text carry " at line L column C"; errors found later in the collected
// members of a tagged message have no place.
//
// Declaring a type: write a `describe` function next to it, in the type's own namespace (it is
// found by argument-dependent lookup), that returns one of four descriptors.
//
// 1. Record: a JSON object with one key per field, written in declaration order.
//
//      struct StartInfo { std::string name; std::uint64_t size = 0; };
//      inline auto describe(json::Tag<StartInfo>) {
//        return json::record<StartInfo>("StartInfo", json::field("name", &StartInfo::name),
//                                       json::field("size", &StartInfo::size));
//      }
//
//    The name is the one read errors use ("struct StartInfo"). Kinds of field:
//      json::field(key, &T::m)      required: a missing key refuses the record. When m is a
//                                   std::optional it is optional instead: absent is written as
//                                   null, and null or a missing key read as absent (the array
//                                   form still needs the element).
//      json::defaulted(key, &T::m)  a missing key (or array element) reads as a value-initialised
//                                   m (empty text, 0, false, empty list, none); always written.
//      json::left_out_when_default(key, &T::m)
//                                   like defaulted, but not written at all while m holds that value.
//    A record also reads from the array form: its field values in declaration order.
//
// 2. Tagged enumeration: a type that derives from std::variant<A, B, ...> (with `using variant::variant;`)
//    and whose alternatives are declared as variants. The JSON object carries the tag key beside the
//    alternative's own fields; the tag is written first and read anywhere.
//
//      namespace server_msg { struct Registered { std::string id; }; ... }
//      struct ServerMsg : std::variant<server_msg::Registered, ...> { using variant::variant; };
//      inline auto describe(json::Tag<ServerMsg>) { return json::tagged<ServerMsg>("ServerMsg", "type"); }
//      namespace server_msg {   // each alternative's describe lives in the alternative's namespace
//      inline auto describe(json::Tag<Registered>) {
//        return json::variant<Registered>("registered", "Registered", json::field("id", &Registered::id));
//      }
//      }
//
//    The first name is the wire name of the tag value, the second the one read errors use
//    ("struct variant ServerMsg::Registered"). A variant without fields is written as the tag alone
//    and reads from an object with any other members, or from an array with the tag alone. Where a
//    tagged enumeration stands inside a tagged message, its tag may also be the variant's position.
//
// 3. Plain enumeration: an enum class whose values run from 0, each written as its name in a string.
//
//      enum class PasswordKind { Session, Fixed };
//      inline auto describe(json::Tag<PasswordKind>) { return json::plain_enum<PasswordKind>({"session",
//      "fixed"}); }
//
//    Reads the string, or an object with the name as its only key and null or {} as its value.
//    A plain enumeration whose values carry data (like Key) gets a hand-written Codec built on
//    read_plain_variant / read_unit_payload / require_payload below.
//
// Values: std::string (UTF-8 text), bool, std::uint8_t, std::uint32_t, std::uint64_t, float (32-bit,
// written as the shortest decimal that reads back as the same float, null when not finite),
// char32_t (a text of exactly one character), std::optional<T>, std::vector<T>, and described types.
// Other types get a Codec specialisation with `static void write(Writer&, const T&)` and
// `static bool read(const Value&, T&, Reader&)`.

#include "core/error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tovanel::protocol::json {

// ---------------------------------------------------------------------------------------------
// Parsed JSON text.

struct Member;

// The end of a value that a syntax fault cut short, which no fault placed there ever precedes.
inline constexpr std::size_t no_place = static_cast<std::size_t>(-1);

// One JSON value with its place in the text it came from.
struct Value {
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t u = 0;  // Unsigned: a non-negative integer that fits 64 bits
  std::int64_t i = 0;   // Signed: a negative integer that fits 64 bits
  double f = 0;         // Float: any other number (a fraction, an exponent, -0, beyond 64 bits)
  std::string text;     // a string's content; a number's text as written
  std::vector<Value> items;
  std::vector<Member> members;  // in text order, repeated keys kept
  std::size_t begin = 0;        // offset of the first byte in the text
  std::size_t end = 0;          // offset just after the last byte; `no_place` when cut short

  bool is_container() const { return kind == Kind::Array || kind == Kind::Object; }
};

struct Member {
  std::string key;
  std::size_t key_end = 0;  // offset just after the key's closing quote
  Value value;
};

// Nesting depth that the reader accepts: objects and arrays inside one another.
inline constexpr int MAX_DEPTH = 127;

// Parses JSON text (RFC 8259) strictly: white space only around tokens and after the value,
// UTF-8 strings without raw control characters, numbers within the range of a 64-bit float,
// at most MAX_DEPTH levels.
core::Result<Value> parse(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Writing.

class Writer {
 public:
  explicit Writer(bool pretty) : pretty_(pretty) {}

  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();
  void string(std::string_view s);
  void boolean(bool b);
  void null();
  void unsigned_integer(std::uint64_t n);
  void float32(float f);

  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent(std::size_t depth);
  void close(char bracket);

  std::string out_;
  bool pretty_;
  std::vector<bool> empty_;  // one entry per open object or array: nothing written in it yet
  bool after_key_ = false;
};

// The 32-bit float rule on its own: "0.5", "1.0", "1e-7", "3.4028235e+38", "null".
std::string format_float32(float f);
// A JSON string literal with its quotation marks; ill-formed UTF-8 becomes U+FFFD.
std::string quote(std::string_view s);

// The shortest decimal digits that read back as the same number (finite, above zero) and the
// power of ten of the first digit: 0.125 gives "125" and -1. A float has its own, often shorter,
// digits than the same value as a double.
struct ShortestDigits {
  std::string digits;
  int exponent = 0;
};
ShortestDigits shortest_digits(float f);
ShortestDigits shortest_digits(double f);

// ---------------------------------------------------------------------------------------------
// Reading.

struct ReadError {
  std::string text;
  std::optional<std::size_t> at;  // offset in the text; none for errors without a place
};

// The state of one read: whether values come straight from the text (errors get a place, a tag
// must be a string) or from the collected members of a tagged message; and the first failure.
class Reader {
 public:
  explicit Reader(bool from_text) : from_text_(from_text) {}

  bool from_text() const { return from_text_; }
  // Records the failure (placed at `at` when reading from the text) and returns false.
  bool fail(std::string text, std::size_t at);
  const std::optional<ReadError>& error() const { return error_; }

  // Reading the fields of a tagged message's variant: nothing below has a place.
  class Collected {
   public:
    explicit Collected(Reader& r) : r_(r), saved_(r.from_text_) { r.from_text_ = false; }
    ~Collected() { r_.from_text_ = saved_; }
    Collected(const Collected&) = delete;
    Collected& operator=(const Collected&) = delete;

   private:
    Reader& r_;
    bool saved_;
  };

 private:
  bool from_text_;
  std::optional<ReadError> error_;
};

// What a value is, as read errors name it: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string unexpected(const Value& v);
// Fails with "invalid type: {found}, expected {expected}".
bool invalid_type(const Value& v, std::string_view expected, Reader& r);
// Fails with "invalid value: {found}, expected {expected}".
bool invalid_value(const Value& v, std::string_view expected, Reader& r);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(const std::string_view* names, std::size_t count);

// Reads a variant name of a tagged enumeration (a string; inside a tagged message also the
// position number). Gives the position among `names`, or none after a failure.
std::optional<std::size_t> read_variant_name(const Value& v, const std::string_view* names, std::size_t count,
                                             Reader& r);

// A plain-enumeration value: its position among `names` and its payload (null for the string form).
struct PlainVariant {
  std::size_t index;
  const Value* payload;
};
std::optional<PlainVariant> read_plain_variant(const Value& v, const std::string_view* names,
                                               std::size_t count, Reader& r);
// A variant without data: no payload, null or {}.
bool read_unit_payload(const Value* payload, Reader& r);
// A variant with data must come in the object form; `whole` is the enumeration's value.
bool require_payload(const Value& whole, const Value* payload, Reader& r);

// ---------------------------------------------------------------------------------------------
// Codecs: how one type is written and read.

template <class T, class Enable = void>
struct Codec;

template <>
struct Codec<std::string> {
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static bool read(const Value& v, std::string& out, Reader& r);
};
template <>
struct Codec<bool> {
  static void write(Writer& w, bool v) { w.boolean(v); }
  static bool read(const Value& v, bool& out, Reader& r);
};
bool read_unsigned(const Value& v, std::uint64_t max, std::string_view expected, std::uint64_t& out,
                   Reader& r);
template <class T>
struct Codec<T, std::enable_if_t<std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint32_t> ||
                                 std::is_same_v<T, std::uint64_t>>> {
  static void write(Writer& w, T v) { w.unsigned_integer(v); }
  static bool read(const Value& v, T& out, Reader& r) {
    constexpr std::string_view expected = sizeof(T) == 1 ? "u8" : sizeof(T) == 4 ? "u32" : "u64";
    std::uint64_t n = 0;
    if (!read_unsigned(v, static_cast<std::uint64_t>(static_cast<T>(-1)), expected, n, r)) return false;
    out = static_cast<T>(n);
    return true;
  }
};
template <>
struct Codec<float> {
  static void write(Writer& w, float v) { w.float32(v); }
  static bool read(const Value& v, float& out, Reader& r);
};
template <>
struct Codec<char32_t> {
  static void write(Writer& w, char32_t v);
  static bool read(const Value& v, char32_t& out, Reader& r);
};
template <class T>
struct Codec<std::optional<T>> {
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
  static bool read(const Value& v, std::optional<T>& out, Reader& r) {
    if (v.kind == Value::Kind::Null) {
      out.reset();
      return true;
    }
    T inner{};
    if (!Codec<T>::read(v, inner, r)) return false;
    out = std::move(inner);
    return true;
  }
};
template <class T>
struct Codec<std::vector<T>> {
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
  static bool read(const Value& v, std::vector<T>& out, Reader& r) {
    if (v.kind != Value::Kind::Array) return invalid_type(v, "a sequence", r);
    out.clear();
    out.reserve(v.items.size());
    for (const auto& item : v.items) {
      T e{};
      if (!Codec<T>::read(item, e, r)) return false;
      out.push_back(std::move(e));
    }
    return true;
  }
};

// ---------------------------------------------------------------------------------------------
// Descriptors.

template <class T>
struct Tag {};

enum class Presence : std::uint8_t { Required, Optional, Defaulted, LeftOutWhenDefault };

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class C, class M>
struct FieldDesc {
  using Class = C;
  using Type = M;
  std::string_view key;
  M C::*member;
  Presence presence;
};

template <class C, class M>
constexpr FieldDesc<C, M> field(std::string_view key, M C::*member) {
  return {key, member, is_optional_v<M> ? Presence::Optional : Presence::Required};
}
template <class C, class M>
constexpr FieldDesc<C, M> defaulted(std::string_view key, M C::*member) {
  return {key, member, Presence::Defaulted};
}
template <class C, class M>
constexpr FieldDesc<C, M> left_out_when_default(std::string_view key, M C::*member) {
  return {key, member, Presence::LeftOutWhenDefault};
}

enum class Shape : std::uint8_t { Record, Variant, Tagged, Plain };

template <class T, class... F>
struct RecordDesc {
  static constexpr Shape shape = Shape::Record;
  std::string_view name;
  std::tuple<F...> fields;
};
template <class T, class... F>
constexpr RecordDesc<T, F...> record(std::string_view name, F... fields) {
  static_assert((std::is_same_v<typename F::Class, T> && ...), "fields of another type");
  return {name, {fields...}};
}

template <class T, class... F>
struct VariantDesc {
  static constexpr Shape shape = Shape::Variant;
  std::string_view wire;
  std::string_view name;
  std::tuple<F...> fields;
};
template <class T, class... F>
constexpr VariantDesc<T, F...> variant(std::string_view wire, std::string_view name, F... fields) {
  static_assert((std::is_same_v<typename F::Class, T> && ...), "fields of another type");
  return {wire, name, {fields...}};
}

template <class E>
struct TaggedDesc {
  static constexpr Shape shape = Shape::Tagged;
  std::string_view name;
  std::string_view tag;
};
template <class E>
constexpr TaggedDesc<E> tagged(std::string_view name, std::string_view tag) {
  return {name, tag};
}

template <class E, std::size_t N>
struct PlainDesc {
  static constexpr Shape shape = Shape::Plain;
  std::array<std::string_view, N> names;
};
template <class E, std::size_t N>
constexpr PlainDesc<E, N> plain_enum(const std::string_view (&names)[N]) {
  PlainDesc<E, N> d{};
  for (std::size_t i = 0; i < N; ++i) d.names[i] = names[i];
  return d;
}

template <class T>
concept Described = requires {
  describe(Tag<T>{});
};

// ---------------------------------------------------------------------------------------------
// The mapping of described types.

namespace detail {

std::string length_text(std::string_view what,
                        std::size_t n);  // "{what} with 1 element" / "with {n} elements"
// An array form with more elements than the `n` fields that start at `first`.
bool too_many_elements(const Value& array, std::size_t first, std::size_t n, Reader& r);
bool missing_field(std::string_view key, const Value& where, Reader& r);
bool duplicate_field(std::string_view key, std::size_t key_end, Reader& r);

template <class C, class Fields>
void write_fields(Writer& w, const Fields& fields, const C& obj) {
  std::apply(
      [&](const auto&... f) {
        [[maybe_unused]] auto one = [&](const auto& fd) {
          using M = typename std::remove_cvref_t<decltype(fd)>::Type;
          const M& value = obj.*(fd.member);
          if (fd.presence == Presence::LeftOutWhenDefault && value == M{}) return;
          w.key(fd.key);
          Codec<M>::write(w, value);
        };
        (one(f), ...);
      },
      fields);
}

// Runs fn(index, field) on the field whose key is `key`; false when there is none.
template <class Fields, class Fn>
bool with_field(const Fields& fields, std::string_view key, Fn&& fn) {
  bool found = false;
  std::size_t index = 0;
  std::apply(
      [&](const auto&... f) {
        [[maybe_unused]] auto one = [&](const auto& fd) {
          if (!found && fd.key == key) {
            found = true;
            fn(index, fd);
          }
          ++index;
        };
        (one(f), ...);
      },
      fields);
  return found;
}

// The fields of a record or variant from object members (object form). `whole` is the object
// the members came from; missing-field errors are placed at its end.
template <class C, class Fields>
bool read_fields_from_members(const Fields& fields, const std::vector<const Member*>& members,
                              const Value& whole, C& out, Reader& r) {
  constexpr std::size_t n = std::tuple_size_v<Fields>;
  std::array<bool, n + 1> seen{};
  for (const Member* m : members) {
    bool ok = true;
    with_field(fields, m->key, [&](std::size_t index, const auto& fd) {
      using M = typename std::remove_cvref_t<decltype(fd)>::Type;
      if (seen[index]) {
        ok = duplicate_field(fd.key, m->key_end, r);
        return;
      }
      seen[index] = true;
      ok = Codec<M>::read(m->value, out.*(fd.member), r);
    });
    if (!ok) return false;
  }
  bool ok = true;
  std::size_t index = 0;
  std::apply(
      [&](const auto&... f) {
        [[maybe_unused]] auto one = [&](const auto& fd) {
          using M = typename std::remove_cvref_t<decltype(fd)>::Type;
          if (ok && !seen[index]) {
            if (fd.presence == Presence::Required) {
              ok = missing_field(fd.key, whole, r);
            } else {
              out.*(fd.member) = M{};
            }
          }
          ++index;
        };
        (one(f), ...);
      },
      fields);
  return ok;
}

// The fields of a record or variant from array elements (array form), starting at `first`.
template <class C, class Fields>
bool read_fields_from_items(const Fields& fields, const Value& array, std::size_t first,
                            std::string_view expected, C& out, Reader& r) {
  constexpr std::size_t n = std::tuple_size_v<Fields>;
  const std::size_t given = array.items.size() - first;
  bool ok = true;
  std::size_t index = 0;
  std::apply(
      [&](const auto&... f) {
        [[maybe_unused]] auto one = [&](const auto& fd) {
          using M = typename std::remove_cvref_t<decltype(fd)>::Type;
          if (!ok) return;
          if (index < given) {
            ok = Codec<M>::read(array.items[first + index], out.*(fd.member), r);
          } else if (fd.presence == Presence::Required || fd.presence == Presence::Optional) {
            ok = r.fail("invalid length " + std::to_string(index) + ", expected " + length_text(expected, n),
                        array.end);
          } else {
            out.*(fd.member) = M{};
          }
          ++index;
        };
        (one(f), ...);
      },
      fields);
  if (!ok) return false;
  if (given > n) return too_many_elements(array, first, n, r);
  return true;
}

std::vector<const Member*> all_members(const Value& object);

template <class T, class Desc>
bool read_record(const Desc& d, const Value& v, T& out, Reader& r) {
  const std::string expected = "struct " + std::string(d.name);
  if (v.kind == Value::Kind::Object) return read_fields_from_members(d.fields, all_members(v), v, out, r);
  if (v.kind == Value::Kind::Array) return read_fields_from_items(d.fields, v, 0, expected, out, r);
  return invalid_type(v, expected, r);
}

template <class E, std::size_t... I>
auto variant_names(std::index_sequence<I...>) {
  using Base = typename E::variant;
  return std::array<std::string_view, sizeof...(I)>{
      describe(Tag<std::variant_alternative_t<I, Base>>{}).wire...};
}

template <class E>
void write_tagged(Writer& w, const TaggedDesc<E>& d, const E& value) {
  w.begin_object();
  w.key(d.tag);
  std::visit(
      [&](const auto& alt) {
        using A = std::remove_cvref_t<decltype(alt)>;
        const auto vd = describe(Tag<A>{});
        w.string(vd.wire);
        write_fields(w, vd.fields, alt);
      },
      static_cast<const typename E::variant&>(value));
  w.end_object();
}

// Reads alternative `index` of E from the collected members (object form) or from the array
// elements after the tag (array form).
template <class E, std::size_t I>
bool read_alternative(const TaggedDesc<E>& d, const std::vector<const Member*>* members, const Value& whole,
                      E& out, Reader& r) {
  using A = std::variant_alternative_t<I, typename E::variant>;
  const auto vd = describe(Tag<A>{});
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(vd.fields)>>;
  A alt{};
  Reader::Collected collected(r);
  if (members != nullptr) {
    // A variant without fields takes any members and ignores them.
    if (!read_fields_from_members(vd.fields, *members, whole, alt, r)) return false;
  } else if constexpr (n == 0) {
    if (whole.items.size() > 1) return too_many_elements(whole, 1, 0, r);
  } else {
    const std::string expected = "struct variant " + std::string(d.name) + "::" + std::string(vd.name);
    if (!read_fields_from_items(vd.fields, whole, 1, expected, alt, r)) return false;
  }
  out = E(std::in_place_index<I>, std::move(alt));
  return true;
}

template <class E, std::size_t... I>
bool read_alternative_at(std::size_t index, const TaggedDesc<E>& d, const std::vector<const Member*>* members,
                         const Value& whole, E& out, Reader& r, std::index_sequence<I...>) {
  using Read = bool (*)(const TaggedDesc<E>&, const std::vector<const Member*>*, const Value&, E&, Reader&);
  static constexpr Read by_index[] = {&read_alternative<E, I>...};
  return by_index[index](d, members, whole, out, r);
}

template <class E>
bool read_tagged(const TaggedDesc<E>& d, const Value& v, E& out, Reader& r) {
  constexpr std::size_t n = std::variant_size_v<typename E::variant>;
  constexpr auto seq = std::make_index_sequence<n>{};
  const auto names = variant_names<E>(seq);
  if (v.kind == Value::Kind::Object) {
    std::optional<std::size_t> index;
    std::vector<const Member*> collected;
    collected.reserve(v.members.size());
    for (const Member& m : v.members) {
      if (m.key != d.tag) {
        collected.push_back(&m);
        continue;
      }
      if (index) return duplicate_field(d.tag, m.key_end, r);
      index = read_variant_name(m.value, names.data(), n, r);
      if (!index) return false;
    }
    if (!index) return missing_field(d.tag, v, r);
    return read_alternative_at(*index, d, &collected, v, out, r, seq);
  }
  if (v.kind == Value::Kind::Array) {
    if (v.items.empty()) return missing_field(d.tag, v, r);
    const auto index = read_variant_name(v.items[0], names.data(), n, r);
    if (!index) return false;
    return read_alternative_at(*index, d, nullptr, v, out, r, seq);
  }
  return invalid_type(v, "internally tagged enum " + std::string(d.name), r);
}

}  // namespace detail

template <Described T>
struct Codec<T> {
  static void write(Writer& w, const T& v) {
    const auto d = describe(Tag<T>{});
    using D = std::remove_cvref_t<decltype(d)>;
    if constexpr (D::shape == Shape::Record) {
      w.begin_object();
      detail::write_fields(w, d.fields, v);
      w.end_object();
    } else if constexpr (D::shape == Shape::Tagged) {
      detail::write_tagged(w, d, v);
    } else if constexpr (D::shape == Shape::Plain) {
      w.string(d.names[static_cast<std::size_t>(v)]);
    } else {
      static_assert(D::shape != Shape::Variant, "write the tagged enumeration, not one of its variants");
    }
  }

  static bool read(const Value& v, T& out, Reader& r) {
    const auto d = describe(Tag<T>{});
    using D = std::remove_cvref_t<decltype(d)>;
    if constexpr (D::shape == Shape::Record) {
      return detail::read_record(d, v, out, r);
    } else if constexpr (D::shape == Shape::Tagged) {
      return detail::read_tagged(d, v, out, r);
    } else if constexpr (D::shape == Shape::Plain) {
      const auto pv = read_plain_variant(v, d.names.data(), d.names.size(), r);
      if (!pv || !read_unit_payload(pv->payload, r)) return false;
      out = static_cast<T>(pv->index);
      return true;
    } else {
      static_assert(D::shape != Shape::Variant, "read the tagged enumeration, not one of its variants");
      return false;
    }
  }
};

// ---------------------------------------------------------------------------------------------
// Entry points.

template <class T>
std::string write_compact(const T& value) {
  Writer w(false);
  Codec<T>::write(w, value);
  return w.take();
}

template <class T>
std::string write_pretty(const T& value) {
  Writer w(true);
  Codec<T>::write(w, value);
  return w.take();
}

// Turns a failed read into the error value: the text, with " at line L column C" when placed.
core::Error read_failure(std::string_view text, const ReadError& e);

// What the parser made of a text that is read as a value: the value as far as the parser got,
// and the syntax fault that stopped it.
struct Scanned {
  Value value;
  std::optional<ReadError> syntax;
  bool value_whole = false;  // the fault came after the whole value ("trailing characters")
};
Scanned scan(std::string_view text);

// The fault that a read reports when the text has a syntax fault, a fault of its values, or
// both: the one a reader that takes the text front to back meets first. None when there is
// neither.
const ReadError* first_fault(const Scanned& scanned, const ReadError* read_error);

// Reads one value of T from the whole text: white space may surround it, nothing else.
template <class T>
core::Result<T> read(std::string_view text) {
  const Scanned scanned = scan(text);
  Reader r(true);
  T out{};
  const bool ok = Codec<T>::read(scanned.value, out, r);
  if (const ReadError* fault = first_fault(scanned, ok ? nullptr : &*r.error()))
    return read_failure(text, *fault);
  return out;
}

}  // namespace tovanel::protocol::json
