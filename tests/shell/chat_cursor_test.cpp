// The chat cursor of the window-less roles: every line once, also when the history is full and
// when a new session has caught up with the old one between two looks.
#include "shell/chat_cursor.hpp"

#include <gtest/gtest.h>

using tovanel::shell::ChatCursor;

TEST(ChatCursor, EachLineOnceWhileTheHistoryGrows) {
  ChatCursor cursor;
  EXPECT_EQ(cursor.first_new(1, 0, 0), 0u);
  EXPECT_EQ(cursor.first_new(1, 2, 2), 0u);
  EXPECT_EQ(cursor.first_new(1, 2, 2), 2u);
  EXPECT_EQ(cursor.first_new(1, 3, 3), 2u);
}

TEST(ChatCursor, FullHistoryStillShowsNewLines) {
  ChatCursor cursor;
  EXPECT_EQ(cursor.first_new(1, 500, 500), 0u);
  // Two more lines pushed the two oldest out: the last two positions are new.
  EXPECT_EQ(cursor.first_new(1, 502, 500), 498u);
  EXPECT_EQ(cursor.first_new(1, 502, 500), 500u);
  // More new lines than the history keeps: all of it is new, the overflow is lost.
  EXPECT_EQ(cursor.first_new(1, 1200, 500), 0u);
}

TEST(ChatCursor, NewSessionStartsAgainEvenWhenItHasAsManyLines) {
  ChatCursor cursor;
  EXPECT_EQ(cursor.first_new(1, 3, 3), 0u);
  // The next session already holds three lines of its own at the next look.
  EXPECT_EQ(cursor.first_new(2, 3, 3), 0u);
  EXPECT_EQ(cursor.first_new(2, 4, 4), 3u);
  // A history that was started again under the same serial counts from zero as well.
  EXPECT_EQ(cursor.first_new(2, 1, 1), 0u);
}
