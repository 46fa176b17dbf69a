#pragma once
// An independent parser as a check on ours: nlohmann/json must read every text we write to the
// same JSON value (same kinds, numbers, strings and member order) as our own parser does.

#include "protocol/json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string_view>

namespace tovanel::protocol::testing {

inline nlohmann::ordered_json to_nlohmann(const json::Value& v) {
  using K = json::Value::Kind;
  switch (v.kind) {
    case K::Null:
      return nullptr;
    case K::Bool:
      return v.boolean;
    case K::Unsigned:
      return v.u;
    case K::Signed:
      return v.i;
    case K::Float:
      return v.f;
    case K::String:
      return v.text;
    case K::Array: {
      auto a = nlohmann::ordered_json::array();
      for (const auto& item : v.items) a.push_back(to_nlohmann(item));
      return a;
    }
    case K::Object: {
      auto o = nlohmann::ordered_json::object();
      for (const auto& m : v.members) o[m.key] = to_nlohmann(m.value);
      return o;
    }
  }
  return nullptr;
}

// Checks that nlohmann reads `text` to the value our parser reads.
inline void expect_nlohmann_agrees(std::string_view text) {
  auto ours = json::parse(text);
  ASSERT_TRUE(ours) << text << ": " << ours.error().to_string();
  nlohmann::ordered_json theirs;
  try {
    theirs = nlohmann::ordered_json::parse(text);
  } catch (const std::exception& e) {
    FAIL() << "nlohmann refuses " << text << ": " << e.what();
  }
  EXPECT_EQ(theirs, to_nlohmann(*ours)) << text;
}

}  // namespace tovanel::protocol::testing
