#include "core/log.hpp"

#include <gtest/gtest.h>

using tovanel::core::LogFilter;
namespace lvl = spdlog::level;

TEST(LogFilter, TargetDirectiveCoversItsChildrenOnly) {
  auto f = LogFilter::parse("error,tovanel=info,tovanel::host=debug");
  ASSERT_TRUE(f);
  struct Case {
    const char* target;
    lvl::level_enum level;
  } cases[] = {
      {"tovanel", lvl::info},          {"tovanel::viewer", lvl::info}, {"tovanel::host", lvl::debug},
      {"tovanel::host::x", lvl::debug}, {"tovanelx", lvl::err},        {"webrtc", lvl::err},
  };
  for (auto c : cases) EXPECT_EQ(f->level_for(c.target), c.level) << c.target;
}

TEST(LogFilter, RefusesUnknownLevel) {
  auto f = LogFilter::parse("tovanel=loud");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().to_string(), "invalid log directive \"tovanel=loud\"");
  EXPECT_EQ(LogFilter::parse("")->level_for("tovanel"), lvl::off);
}
