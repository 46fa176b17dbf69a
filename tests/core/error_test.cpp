/*
 * Checks that context added to an error wraps it from the outside while the root cause stays
 * reachable, and that a Result or Status hands such an error on to its caller.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

using tovanel::core::Error;
using tovanel::core::Result;
using tovanel::core::Status;

TEST(Error, ChainIsOutermostFirstAndJoinedByColon) {
  Error e = Error("connection refused").context("Cannot reach the server").context("could not start hosting");
  EXPECT_EQ(e.to_string(), "could not start hosting: Cannot reach the server: connection refused");
  EXPECT_EQ(e.message(), "could not start hosting");
  EXPECT_EQ(e.root(), "connection refused");
}

TEST(Error, ResultCarriesValueOrContextualisedError) {
  auto half = [](int x) -> Result<int> {
    if (x % 2) return Error("odd number");
    return x / 2;
  };
  ASSERT_TRUE(half(4));
  EXPECT_EQ(*half(4), 2);
  auto bad = half(3).context("could not halve");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "could not halve: odd number");
  // On success the context text is dropped and the value passes through: 8 still gives 4.
  EXPECT_EQ(*half(8).context("unused"), 4);

  Status s = Error("disk full");
  // `s` is moved from here, so nothing may read it afterwards.
  EXPECT_EQ(std::move(s).context("could not save").error().to_string(), "could not save: disk full");
  EXPECT_TRUE(Status{});
}
