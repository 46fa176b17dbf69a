// How the host decides on a proof: the wrong-password lock-out, the nonce, the challenge, the
// check of the replies against the binding and of the older one-shot proof.

#include "session/host/auth.hpp"

#include <gtest/gtest.h>

using namespace tovanel;
using namespace tovanel::session;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

TEST(LockMinutes, FollowsTheAgeOfTheOldestOfTenRecentEntries) {
  struct Case {
    std::chrono::milliseconds oldest_age;
    std::size_t entries;
    std::uint32_t minutes;
  };
  const Case cases[] = {
      {0ms, 9, 0},          // nine wrong passwords are allowed
      {0ms, 10, 16},        // the oldest entry is exactly as old as now
      {300ms, 10, 15},      // 899.7 s left
      {60'000ms, 10, 15},   // 840 s left: 14 whole minutes, plus one
      {60'001ms, 10, 14},   // 839.999 s left
      {899'200ms, 10, 1},   // 0.8 s left
      {900'000ms, 10, 0},   // the oldest aged out: nine are left
      {900'000ms, 11, 16},  // ... but the next oldest (now) still locks
  };
  for (const auto& c : cases) {
    WrongPasswordLog log;
    const auto now = Clock::now();
    log.record(now - c.oldest_age);
    for (std::size_t i = 1; i < c.entries; ++i) log.record(now);
    EXPECT_EQ(log.lock_minutes(now), c.minutes) << "oldest " << c.oldest_age.count() << " ms, " << c.entries;
  }
}

TEST(LockMinutes, EntriesAgeOutForGood) {
  WrongPasswordLog log;
  const auto start = Clock::now();
  for (int i = 0; i < 10; ++i) log.record(start);
  EXPECT_EQ(log.lock_minutes(start + 1s), 15u);
  EXPECT_EQ(log.lock_minutes(start + 900s), 0u);
  log.record(start + 901s);
  EXPECT_EQ(log.lock_minutes(start + 901s), 0u);  // the pruned entries do not come back
}

TEST(Nonce, Is32LowercaseHexCharactersAndNew) {
  auto a = random_hex_nonce();
  auto b = random_hex_nonce();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(Challenge, OffersTheLastingSecretOnlyWhenThereIsOne) {
  std::optional<protocol::HostPake> pending;
  std::string nonce;
  auto one = start_challenge("otp", std::nullopt, pending, nonce);
  ASSERT_EQ(one.pake.size(), 1u);
  EXPECT_EQ(one.pake[0].kind, protocol::PasswordKind::Session);
  EXPECT_EQ(one.nonce, nonce);
  auto first_nonce = nonce;
  auto two = start_challenge("otp", std::string(64, 'a'), pending, nonce);
  ASSERT_EQ(two.pake.size(), 2u);
  EXPECT_EQ(two.pake[1].kind, protocol::PasswordKind::Fixed);
  EXPECT_NE(nonce, first_nonce);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->size(), 2u);
}

TEST(Challenge, RepliesOverAnotherBindingFail) {
  std::optional<protocol::HostPake> pending;
  std::string nonce;
  auto challenge = start_challenge("otp", std::nullopt, pending, nonce);
  const std::string offer = "a=fingerprint:sha-256 AA:BB\r\n", answer = "a=fingerprint:sha-256 CC:DD\r\n";
  auto replies = protocol::viewer_replies(challenge.pake, "otp", "123456789",
                                          protocol::binding(offer, "a=fingerprint:sha-256 EE:FF\r\n"));
  auto verdict = verify_pake_replies(std::move(pending), replies.replies, offer, answer);
  EXPECT_EQ(verdict.kind, AuthKind::Wrong);
  EXPECT_EQ(verdict.host_proof, "");

  challenge = start_challenge("otp", std::nullopt, pending, nonce);
  replies = protocol::viewer_replies(challenge.pake, "otp", "123456789", protocol::binding(offer, answer));
  verdict = verify_pake_replies(std::move(pending), replies.replies, offer, answer);
  EXPECT_EQ(verdict.kind, AuthKind::Session);
  EXPECT_TRUE(replies.host_proves(verdict.host_proof));

  EXPECT_EQ(verify_pake_replies(std::nullopt, replies.replies, offer, answer).kind, AuthKind::Wrong);
}

}  // namespace
