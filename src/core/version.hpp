#pragma once
// The program's version, as `tovanel --version` and the window's home page show it.

#include <string_view>

namespace tovanel::core {

inline constexpr std::string_view VERSION = "0.1.11";

}  // namespace tovanel::core
