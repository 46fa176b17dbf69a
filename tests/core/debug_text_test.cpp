#include "core/debug_text.hpp"
#include "core/utf8.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace tovanel::core;

TEST(Quoted, EscapesWhatCannotBeShownAsItIs) {
  struct Case {
    std::string_view text, expected;
  } cases[] = {
      {"", R"("")"},
      {"plain 'single' text", R"("plain 'single' text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {std::string_view("nul\0end", 7), R"("nul\0end")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"\xC2\x85", R"("\u{85}")"},  // C1 control
      {"gr\xC3\xBC\xC3\x9F \xE6\x97\xA5",
       "\"gr\xC3\xBC\xC3\x9F \xE6\x97\xA5\""},       // printable non-ASCII stays
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // emoji stays
      {"e\xCC\x81", R"("e\u{301}")"},                // combining acute accent extends the "e"
      {"a\xE2\x80\x8B"
       "b",
       R"("a\u{200b}b")"},                // zero-width space: a format character
      {"\xC2\xA0", R"("\u{a0}")"},        // no-break space: a separator other than the blank
      {"\xE2\x80\xA8", R"("\u{2028}")"},  // line separator
      {"\xEE\x80\x80", R"("\u{e000}")"},  // private use
      {"\xCD\xB8", R"("\u{378}")"},       // unassigned
  };
  for (const auto& c : cases) EXPECT_EQ(quoted(c.text), c.expected) << c.expected;
}

TEST(Quoted, ReadsIllFormedUtf8AsReplacementCharacters) {
  struct Case {
    std::string_view text, expected;
  } cases[] = {
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      // A truncated three-byte sequence is one maximal subpart: one replacement.
      {"\xE6\x97"
       "x",
       "\"\xEF\xBF\xBDx\""},
      // A surrogate encoded in UTF-8 is three subparts of one byte each after the lead.
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},  // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(quoted(c.text), c.expected);
  EXPECT_TRUE(is_valid_utf8("gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80 \xEF\xBF\xBD"));
  EXPECT_FALSE(is_valid_utf8("a\xFF"));
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_EQ(lossy_utf8("/tmp/a\xFFz"), "/tmp/a\xEF\xBF\xBDz");
}

// The line forms: `one_line` makes any text one line that reads back; `controls_escaped` does
// the same to a line whose parts are escaped already, without escaping them again.
TEST(OneLine, EscapesWhatCouldBreakOrDisguiseALine) {
  struct Case {
    std::string_view text, one_line, controls_escaped;
  } cases[] = {
      {"plain Gr\xC3\xBC\xC3\x9F\xC3\x9F \xD7\xA9\xD7\x9C",
       "plain Gr\xC3\xBC\xC3\x9F\xC3\x9F \xD7\xA9\xD7\x9C",
       "plain Gr\xC3\xBC\xC3\x9F\xC3\x9F \xD7\xA9\xD7\x9C"},
      {std::string_view("a\nb\r\t\0", 6), R"(a\nb\r\t\0)", R"(a\nb\r\t\0)"},
      {"\x1b[31m\x7f\xC2\x85", R"(\u{1b}[31m\u{7f}\u{85})", R"(\u{1b}[31m\u{7f}\u{85})"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"(\u{2028}\u{2029})", R"(\u{2028}\u{2029})"},
      {"\xE2\x80\x8E\xE2\x80\x8F\xE2\x80\xAA\xE2\x80\xAE\xE2\x81\xA6\xE2\x81\xA9\xD8\x9C",
       R"(\u{200e}\u{200f}\u{202a}\u{202e}\u{2066}\u{2069}\u{61c})",
       R"(\u{200e}\u{200f}\u{202a}\u{202e}\u{2066}\u{2069}\u{61c})"},
      {R"(C:\dir "\n")", R"(C:\\dir "\\n")", R"(C:\dir "\n")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(one_line(c.text), c.one_line) << c.one_line;
    EXPECT_EQ(controls_escaped(c.text), c.controls_escaped) << c.controls_escaped;
  }
}

TEST(DebugForms, OptionalsBoolsAndTaggedStates) {
  EXPECT_EQ(debug_optional(std::nullopt), "None");
  EXPECT_EQ(debug_optional("Ann \"A\""), R"(Some("Ann \"A\""))");
  EXPECT_EQ(debug_bool(true), "true");
  EXPECT_EQ(debug_bool(false), "false");
  EXPECT_EQ(debug_tagged("Connecting"), "Connecting");
  EXPECT_EQ(debug_tagged("Ready", "123456789"), R"(Ready("123456789"))");
}

TEST(DebugForms, DurationsUseTheLargestWholeUnit) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string_view expected;
  } cases[] = {
      {0ns, "0ns"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1000ns, "1\u00B5s"},
      {1500ns, "1.5\u00B5s"},
      {20ms, "20ms"},
      {850ms, "850ms"},
      {1'000'001ns, "1.000001ms"},
      {1500ms, "1.5s"},
      {1s, "1s"},
      {90s + 1ns, "90.000000001s"},
      {12s + 340ms, "12.34s"},
      {-5ms, "0ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_duration(c.d), c.expected) << c.d.count();
}
