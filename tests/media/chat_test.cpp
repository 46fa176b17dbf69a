#include "media/chat.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace tovanel::media;

TEST(CleanChatText, Rules) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {" \n\r\n\t  ", std::nullopt},
      {"hello\r\n", "hello"},
      {"a\r\nb", "a\nb"},
      {"a\tb", "ab"},
      {"\x07 hi", " hi"},                    // the bell goes, the blank after it stays
      {"a\u00A0b", "a\u00A0b"},              // no-break space inside is kept
      {"a\u0085b", "ab"},                    // next-line is a control character
      {"\u3000wide\u2029", "wide"},          // Unicode white space at the ends
      {"x\x7F\u009Fy", "xy"},                // DEL and C1 controls
      {"line1\n\nline2", "line1\n\nline2"},  // line feeds inside are kept
      {"\xFF", "\uFFFD"},                    // invalid UTF-8 never passes through unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(clean_chat_text(c.in), c.out) << c.in;
}

TEST(CleanChatText, KeepsAtMost2000Characters) {
  EXPECT_EQ(clean_chat_text(std::string(2500, 'a')), std::string(2000, 'a'));
  std::string tabs;
  for (int i = 0; i < 1250; ++i) tabs += "a\t";
  EXPECT_EQ(clean_chat_text(tabs), std::string(1250, 'a'));
  // Characters, not bytes: 2500 two-byte letters keep 2000 of them (4000 bytes).
  std::string accents;
  for (int i = 0; i < 2500; ++i) accents += "\u00E9";
  EXPECT_EQ(clean_chat_text(accents)->size(), 4000u);
}

TEST(ChatHistory, KeepsTheLast500) {
  std::vector<ChatLine> history;
  for (int i = 0; i < 500; ++i) push_chat_history(history, i % 2 == 0, std::to_string(i));
  ASSERT_EQ(history.size(), 500u);
  EXPECT_EQ(history.front().text, "0");
  push_chat_history(history, false, "500");
  ASSERT_EQ(history.size(), 500u);
  EXPECT_EQ(history.front(), (ChatLine{"1", false}));
  EXPECT_EQ(history.back(), (ChatLine{"500", false}));
}
