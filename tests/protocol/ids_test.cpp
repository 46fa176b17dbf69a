#include "protocol/ids.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace tovanel::protocol {
namespace {

struct Case {
  std::string in;
  std::string out;
};

TEST(NormalizeId, KeepsOnlyAsciiDigits) {
  const Case cases[] = {
      {"412 345 678", "412345678"},
      {"412-345.678", "412345678"},
      {" a1b2c3 ", "123"},
      {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93", ""},  // full-width 1 2 3
      {"\xD9\xA1\xD9\xA2"
       "7",
       "7"},  // Arabic-Indic digits dropped
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_id(c.in), c.out) << c.in;
}

TEST(IsComputerId, NineAsciiDigitsAndNothingElse) {
  const std::pair<std::string, bool> cases[] = {
      {"123456789", true},        {"000000000", true},   {"12345678", false},  {"1234567890", false},
      {"123 456 789", false},     {"12345678\n", false}, {"12345678a", false}, {"", false},
      {"1234567\xC3\xA9", false},  // nine bytes, the last two an "é"
  };
  for (const auto& [id, valid] : cases) EXPECT_EQ(is_computer_id(id), valid) << id;
}

TEST(FormatId, GroupsOfThreeBytes) {
  const Case cases[] = {
      {"123456789", "123 456 789"},
      {"1234", "123 4"},
      {"12345678", "123 456 78"},
      {"1234567890", "123 456 789 0"},
      {"", ""},
      // "é" (C3 A9) cut after its first byte: each half is one replacement character.
      {"12\xC3\xA9", "12\xEF\xBF\xBD \xEF\xBF\xBD"},
      // A four-byte emoji cut 3 + 1: one replacement for the truncated prefix, one for the tail.
      {"\xF0\x9F\x98\x80", "\xEF\xBF\xBD \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_id(c.in), c.out) << c.in;
}

TEST(CleanName, WhiteSpaceControlAndLength) {
  const std::string emoji = "\xF0\x9F\x98\x80";
  std::string forty_emoji, forty_one_emoji;
  for (int i = 0; i < 40; ++i) forty_emoji += emoji;
  forty_one_emoji = forty_emoji + emoji;
  const Case cases[] = {
      {"  Anna \t\n  Maria\r\nB  ", "Anna Maria B"},
      {std::string(45, 'x'), std::string(40, 'x')},
      {forty_one_emoji, forty_emoji},
      // The 40th kept character is a blank: cut, then trimmed to 39.
      {std::string(39, 'a') + " bcd", std::string(39, 'a')},
      // A lone control character between two white-space runs leaves two blanks.
      {"a \x01 b", "a  b"},
      {"ab\x07"
       "cd",
       "abcd"},
      {"\x7F \xC2\x85 \t\x01", ""},
      // Non-breaking space and ideographic space are white space.
      {"a\xC2\xA0\xE3\x80\x80"
       "b",
       "a b"},
      // Zero-width space, zero-width joiner and soft hyphen stay.
      {"a\xE2\x80\x8B"
       "b\xE2\x80\x8D"
       "c\xC2\xAD",
       "a\xE2\x80\x8B"
       "b\xE2\x80\x8D"
       "c\xC2\xAD"},
      // C1 control U+0080..U+009F other than U+0085 is dropped, not treated as white space.
      {"a\xC2\x80"
       "b",
       "ab"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_name(c.in), c.out) << c.in;
  EXPECT_EQ(clean_name(forty_one_emoji).size(), 160u);
}

}  // namespace
}  // namespace tovanel::protocol
