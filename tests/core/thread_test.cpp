/*
 * Checks how a thread's full name is shortened for the operating system, first through the
 * conversion alone, then on a live thread that reads back both of its names.
 */
#include "core/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

using namespace tovanel::core;

TEST(Thread, OsNameIsCutTo15BytesOnACharacterBoundary) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"tovanel-encode", "tovanel-encode"},
      {"tovanel-audio-capture", "tovanel-audio-c"},
      {"tovanel-clipboard", "tovanel-clipboa"},
      {"tovanel-abcdefé", "tovanel-abcdef"},  // é would straddle byte 15
  };
  for (const auto& c : cases) EXPECT_EQ(os_thread_name(c.in), c.out) << c.in;
}

TEST(Thread, NamedThreadKeepsFullNameForLogsAndCutNameForOs) {
  std::string full;
  char os[32] = {};
  auto t = start_named("tovanel-audio-capture", [&] {
    full = current_thread_name();
    pthread_getname_np(pthread_self(), os, sizeof os);
  });
  // The thread writes full and os by reference, so both are read after the join.
  t.join();
  EXPECT_EQ(full, "tovanel-audio-capture");
  EXPECT_STREQ(os, "tovanel-audio-c");
}
