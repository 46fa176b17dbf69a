#include "protocol/one_time_password.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace tovanel::protocol;

TEST(OneTimePassword, AlphabetHasNoLookAlikes) {
  EXPECT_EQ(PASSWORD_ALPHABET, "abcdefghjkmnpqrstuvwxyz23456789");
  EXPECT_EQ(PASSWORD_ALPHABET.size(), 31u);
}

TEST(OneTimePassword, LengthsAndCharacters) {
  EXPECT_EQ(random_password(0), "");
  EXPECT_EQ(random_password(ONE_TIME_PASSWORD_LENGTH).size(), 6u);
  EXPECT_EQ(random_password(LOGIN_WINDOW_PASSWORD_LENGTH).size(), 12u);
  std::string s = "ab";
  random_code(3, 3, s);
  random_code(5, 2, s);
  EXPECT_EQ(s, "ab");
  random_code(2, 6, s);
  EXPECT_EQ(s.size(), 6u);
  EXPECT_TRUE(s.starts_with("ab"));
  for (int i = 0; i < 200; ++i)
    for (char c : random_password(12)) EXPECT_NE(PASSWORD_ALPHABET.find(c), std::string_view::npos) << c;
}

// 62,000 draws, about 2,000 per character. With 30 degrees of freedom a chi-square above 80
// happens by chance about once in a million runs; a biased draw (such as taking a byte modulo
// 31 without rejection, which favours the first 8 characters by 1/31) lands far above it.
TEST(OneTimePassword, EveryCharacterEquallyOften) {
  std::map<char, int> counts;
  constexpr int draws = 62'000;
  for (char c : random_password(draws)) ++counts[c];
  ASSERT_EQ(counts.size(), 31u);
  const double expected = draws / 31.0;
  double chi2 = 0;
  for (auto [c, n] : counts) chi2 += (n - expected) * (n - expected) / expected;
  EXPECT_LT(chi2, 80.0);
}
