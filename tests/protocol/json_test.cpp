/*
 * Checks JSON parsing, writing and record mapping against exact result and error strings, so
 * wording, line and column are all part of what is pinned down. Syntax tests call the parser
 * directly, while value and record tests go through read_error, which turns success and failure
 * alike into one string to compare. Sample and Outer carry the field descriptions that the record
 * tests read and write. Several accepted or written texts are also passed to a shared check
 * against nlohmann::json, and the random float test calls that library directly.
 */
#include "protocol/json.hpp"
#include "nlohmann_check.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace tovanel::protocol {
namespace {

using testing::expect_nlohmann_agrees;

// A record that uses every kind of field.
struct Sample {
  std::string name;
  std::uint64_t size = 0;
  // May be absent from an object or be null; both give nullopt, and writing gives an explicit
  // null.
  std::optional<std::string> note;
  std::vector<std::uint32_t> list;
  // The false here is the default that decides whether the key is written, and it is also the
  // value a record without the key reads back as.
  bool flag = false;
  bool operator==(const Sample&) const = default;
};
// No test calls this directly; it sits in Sample's namespace, where argument-dependent lookup can
// find it through the Tag. The order of the fields is the order of the written keys and of the
// elements in the array form, so moving one changes the expected texts below.
auto describe(json::Tag<Sample>) {
  return json::record<Sample>("Sample", json::field("name", &Sample::name),
                              json::field("size", &Sample::size), json::field("note", &Sample::note),
                              json::defaulted("list", &Sample::list),
                              json::left_out_when_default("flag", &Sample::flag));
}

// Puts records inside a list, so the tests can see that errors from an inner Sample still count
// columns from the start of the whole text.
struct Outer {
  std::vector<Sample> items;
  bool operator==(const Outer&) const = default;
};
auto describe(json::Tag<Outer>) {
  return json::record<Outer>("Outer", json::field("items", &Outer::items));
}

// Gives the compact form of the value after "read: ", or the error text. Because a success is
// written out again, the expected text shows the writer's form: "5" read as a float comes back as
// "read: 5.0".
template <class T>
std::string read_error(std::string_view text) {
  auto r = json::read<T>(text);
  if (r) return "read: " + json::write_compact(*r);
  return r.error().to_string();
}

struct ErrorCase {
  std::string text;
  std::string error;
};

TEST(JsonSyntax, RefusalTextsAndPlaces) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"x", "expected value at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "invalid number at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {R"("\q")", "invalid escape at line 1 column 3"},
      {R"("\u12x4")", "invalid escape at line 1 column 6"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"{\n  \"a\": trux\n}", "expected ident at line 2 column 11"},
  };
  for (const auto& c : cases) {
    auto r = json::parse(c.text);
    // Stops the test on an unexpected success, since the next line reads an error that would not
    // exist.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
}

// Integers just outside the 64-bit ranges, a number too small for a double and a repeated key are
// all good syntax here. A repeat is refused later, when a record meets one of its own fields
// twice.
TEST(JsonSyntax, AcceptsStandardText) {
  const char* texts[] = {
      " {\"a\" : [1, -2, 3.5e1, true, false, null, \"x\"] }\r\n\t",
      R"("\"\\\/\b\f\n\r\t\u0041\u00e9\ud83d\ude00")",
      "-0",
      "18446744073709551616",
      "-9223372036854775809",
      "1e-400",
      R"({"a":1,"a":2})",
      "\"\xE2\x82\xAC\xF0\x9F\x98\x80\"",
  };
  for (const char* t : texts) expect_nlohmann_agrees(t);
  auto escaped = json::parse(R"("\ud83d\ude00\u0000")");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->text, std::string("\xF0\x9F\x98\x80\0", 5));
}

// 127 open brackets are accepted and the 128th is refused at its own column. Objects count towards
// the same limit.
TEST(JsonSyntax, DepthLimit) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(json::parse(nested(127)));
  auto r = json::parse(nested(128));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  EXPECT_FALSE(json::parse(objects));
  // Each level opens with the five characters {"a": and closes with one, so skipping 5 and
  // dropping 6 in total peels off the outermost object and leaves 127 levels.
  EXPECT_TRUE(json::parse(objects.substr(5, objects.size() - 6)));
}

TEST(JsonWrite, EscapesOnlyWhatMustBe) {
  EXPECT_EQ(json::quote("\"\\/\n\x1b\xC3\xA9"), "\"\\\"\\\\/\\n\\u001b\xC3\xA9\"");
  // The explicit length 6 keeps the final NUL in the input. DEL (\x7f) is written as it is, unlike
  // the control characters below 0x20.
  EXPECT_EQ(json::quote(std::string("\b\t\f\r\x7f\0", 6)), "\"\\b\\t\\f\\r\x7f\\u0000\"");
  // Ill-formed UTF-8 cannot go into JSON text: it is replaced.
  EXPECT_EQ(json::quote("a\xff"), "\"a\xEF\xBF\xBD\"");
  for (const char* s : {"\"\\/\n\x1b\xC3\xA9", "\x01\x1f\x7f", "\xF0\x9F\x98\x80"}) {
    expect_nlohmann_agrees(json::quote(s));
    EXPECT_EQ(json::parse(json::quote(s))->text, s);
  }
}

// The digits are the fewest that still identify the float, so 123456792 is written as 123456790.0.
// Plain notation covers 0.000001 and 1e12, while 1e-7 and 1e13 switch to an exponent, with a plus
// sign when it is positive. Whole numbers keep ".0", and NaN and the infinities become null.
TEST(JsonWrite, Float32Forms) {
  struct Case {
    float f;
    const char* text;
  };
  const Case cases[] = {
      {0.5f, "0.5"},
      {1.0f, "1.0"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {12.5f, "12.5"},
      {3.1415927f, "3.1415927"},
      {0.001234f, "0.001234"},
      {0.000001f, "0.000001"},
      {0.0000001f, "1e-7"},
      {1.5e-7f, "1.5e-7"},
      {100.0f, "100.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},
      {123456792.0f, "123456790.0"},
      {0.1f, "0.1"},
      {-2.5f, "-2.5"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::format_float32(c.f), c.text) << c.f;
}

// Every finite float written reads back as the same bits, in our reader and in nlohmann.
TEST(JsonWrite, Float32RoundTripsOverRandomBitPatterns) {
  // A fixed seed gives the same patterns on each run, so a failure can be repeated.
  std::mt19937 rng(20261216);
  int finite = 0;
  for (int n = 0; n < 200000; ++n) {
    const std::uint32_t bits = rng();
    const float f = std::bit_cast<float>(bits);
    const std::string text = json::format_float32(f);
    if (!std::isfinite(f)) {
      EXPECT_EQ(text, "null");
      // Writing a non-finite float loses it for good: the null it becomes is refused when a float
      // is read.
      EXPECT_FALSE(json::read<float>(text));
      continue;
    }
    ++finite;
    auto back = json::read<float>(text);
    ASSERT_TRUE(back) << text;
    // Compares bits because == would treat -0.0 and 0.0 as equal and hide a lost sign.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(*back), bits) << text;
    // Takes the longer route of parsing to a double and then narrowing, which must land on the
    // same float.
    const float theirs = static_cast<float>(nlohmann::json::parse(text).get<double>());
    ASSERT_EQ(std::bit_cast<std::uint32_t>(theirs), bits) << text;
  }
  // Guards against a loop that skips nearly everything. One pattern in 256 has the all-ones
  // exponent of NaN or infinity, about 781 of 200000, so roughly 199200 should be finite.
  EXPECT_GT(finite, 190000);
}

TEST(JsonRead, ValueRules) {
  // A scalar is reported at its last byte, but a list or object is refused before its bracket is
  // taken, hence column 0 for [5]. A fraction, an exponent or -0 makes the number floating point,
  // so 1e2 is a wrong type for an integer even though its value is whole.
  const ErrorCase u32_cases[] = {
      {"4294967295", "read: 4294967295"},
      {"0", "read: 0"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"-1", "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {"5.0", "invalid type: floating point `5.0`, expected u32 at line 1 column 3"},
      {"1e2", "invalid type: floating point `100.0`, expected u32 at line 1 column 3"},
      {"-0", "invalid type: floating point `-0.0`, expected u32 at line 1 column 2"},
      {"null", "invalid type: null, expected u32 at line 1 column 4"},
      {"\"5\"", "invalid type: string \"5\", expected u32 at line 1 column 3"},
      {"[5]", "invalid type: sequence, expected u32 at line 1 column 0"},
  };
  for (const auto& c : u32_cases) EXPECT_EQ(read_error<std::uint32_t>(c.text), c.error) << c.text;
  EXPECT_EQ(read_error<std::uint64_t>("18446744073709551615"), "read: 18446744073709551615");
  // One above the largest u64 has already become a double, so the complaint is about type, not
  // range. Error texts write the exponent without the plus sign that format_float32 uses.
  EXPECT_EQ(read_error<std::uint64_t>("18446744073709551616"),
            "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20");
  EXPECT_EQ(read_error<std::uint8_t>("256"), "invalid value: integer `256`, expected u8 at line 1 column 3");

  EXPECT_EQ(read_error<float>("5"), "read: 5.0");
  EXPECT_EQ(read_error<float>("-7"), "read: -7.0");
  EXPECT_EQ(read_error<float>("0.1"), "read: 0.1");
  // This is a successful read: the "null" is how the writer shows infinity. The next case, a null
  // in the input, is a real refusal.
  EXPECT_EQ(read_error<float>("1e300"), "read: null");  // beyond the float range: infinity
  EXPECT_EQ(read_error<float>("null"), "invalid type: null, expected f32 at line 1 column 4");

  EXPECT_EQ(read_error<std::string>("null"), "invalid type: null, expected a string at line 1 column 4");
  EXPECT_EQ(read_error<std::optional<std::string>>("null"), "read: null");
  EXPECT_EQ(read_error<bool>("1"), "invalid type: integer `1`, expected a boolean at line 1 column 1");
  EXPECT_EQ(read_error<std::vector<bool>>("{}"), "invalid type: map, expected a sequence at line 1 column 0");
  EXPECT_EQ(read_error<std::string>("\"a\\nb\\u0001\""), "read: \"a\\nb\\u0001\"");
  EXPECT_EQ(read_error<bool>("\"a\\nb\\u0001\\\"\""),
            "invalid type: string \"a\\nb\\u{1}\\\"\", expected a boolean at line 1 column 14");
}

TEST(JsonRecord, FieldKinds) {
  // A duplicate is reported at the end of the second key, column 18, before its value is read; a
  // missing field is reported at the closing brace, column 12. Unknown keys are skipped, even when
  // repeated. The array form is stricter about note: ["a",1] fails although an object may leave
  // note out, and a sixth element counts as trailing characters.
  const ErrorCase cases[] = {
      {R"({"name":"a","size":1,"note":null,"list":[],"flag":false})",
       R"(read: {"name":"a","size":1,"note":null,"list":[]})"},
      {R"({"size":1,"name":"a"})", R"(read: {"name":"a","size":1,"note":null,"list":[]})"},
      {R"({"name":"a","size":1,"note":"n","flag":true,"extra":{"x":[1,{}]}})",
       R"(read: {"name":"a","size":1,"note":"n","list":[],"flag":true})"},
      {R"({"name":"a","size":1,"x":1,"x":2})", R"(read: {"name":"a","size":1,"note":null,"list":[]})"},
      {R"({"name":"a"})", "missing field `size` at line 1 column 12"},
      {R"({"name":"a","name":"b","size":1})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"a","size":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 21"},
      {R"({"name":"a","size":1,"list":null})", "invalid type: null, expected a sequence at line 1 column 32"},
      {R"({"name":"a","size":1,"note":5})",
       "invalid type: integer `5`, expected a string at line 1 column 29"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      // The array form: fields in declaration order; defaulted ones may be left off the end.
      {R"(["a",1,"n"])", R"(read: {"name":"a","size":1,"note":"n","list":[]})"},
      {R"(["a",1,null,[2],true])", R"(read: {"name":"a","size":1,"note":null,"list":[2],"flag":true})"},
      {R"(["a",1])", "invalid length 2, expected struct Sample with 5 elements at line 1 column 7"},
      {R"(["a",1,null,[],true,9])", "trailing characters at line 1 column 21"},
      {"{\"name\":\"a\",\n\"size\":1} x", "trailing characters at line 2 column 11"},
      // Nested records read straight from the text keep their places.
      {R"({"items":[{"name":"a","size":1},{"name":"b"}]})", "missing field `size` at line 1 column 44"},
  };
  for (const auto& c : cases) {
    // The word "items" in a text selects Outer, so a Sample case must not contain it.
    EXPECT_EQ(
        c.text.find("items") != std::string::npos ? read_error<Outer>(c.text) : read_error<Sample>(c.text),
        c.error)
        << c.text;
  }
}

// A text with a fault of its values and a syntax fault reports the one met first when the text
// is taken front to back; a value read whole is read before what follows it is looked at.
TEST(JsonRecord, FirstFaultInTheTextWins) {
  // In {"name":"a"} x the missing size at column 12 wins over the stray x at column 14. In
  // "size":[1 the list is refused at its bracket, so its missing end goes unnoticed.
  const ErrorCase cases[] = {
      {R"({"name":5,)", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":"a","name":"b" x)", "duplicate field `name` at line 1 column 18"},
      {R"({"name":5)", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":"a","name")", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"a","size":[1)", "invalid type: sequence, expected u64 at line 1 column 19"},
      {R"({"items":[{"name":"a"},{)", "missing field `size` at line 1 column 22"},
      {R"({"name":"a"} x)", "missing field `size` at line 1 column 12"},
      {R"({"name":7} x)", "invalid type: integer `7`, expected a string at line 1 column 9"},
      // The syntax fault comes first, or cuts short the value the other fault would be in.
      {R"({"name":"a" "size":-1})", "expected `,` or `}` at line 1 column 13"},
      {R"({"name":"a","size":1)", "EOF while parsing an object at line 1 column 20"},
      {R"({"name":"a","size":-)", "invalid number at line 1 column 20"},
      {R"({"name":tru)", "EOF while parsing a value at line 1 column 11"},
      {R"({"name":"a","size")", "EOF while parsing an object at line 1 column 18"},
      {R"(["a",1)", "EOF while parsing a list at line 1 column 6"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        c.text.find("items") != std::string::npos ? read_error<Outer>(c.text) : read_error<Sample>(c.text),
        c.error)
        << c.text;
  }
  // A float below the 64-bit range keeps its sign.
  EXPECT_EQ(read_error<float>("-1e-400"), "read: -0.0");
  EXPECT_EQ(read_error<float>("1e-400"), "read: 0.0");
}

TEST(JsonRecord, PrettyAndCompactForms) {
  const Sample s{"a\"b", 7, std::nullopt, {1, 2}, true};
  EXPECT_EQ(json::write_compact(s), R"({"name":"a\"b","size":7,"note":null,"list":[1,2],"flag":true})");
  EXPECT_EQ(
      json::write_pretty(s),
      "{\n  \"name\": \"a\\\"b\",\n  \"size\": 7,\n  \"note\": null,\n  \"list\": [\n    1,\n    2\n  ],\n"
      "  \"flag\": true\n}");
  const Outer empty{};
  EXPECT_EQ(json::write_pretty(empty), "{\n  \"items\": []\n}");
  // The second record has flag false, so its key is left out of both texts and the comparison
  // below holds only if reading restores the default.
  const Outer two{{s, Sample{"b", 0, "n", {}, false}}};
  for (const std::string& text : {json::write_compact(two), json::write_pretty(two)}) {
    expect_nlohmann_agrees(text);
    auto back = json::read<Outer>(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, two);
  }
  EXPECT_EQ(json::write_pretty(std::vector<Outer>{}), "[]");
}

}  // namespace
}  // namespace tovanel::protocol
