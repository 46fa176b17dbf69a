#pragma once
// The program's version, as `tovanel --version` and the window's home page show it. The build's
// project version is read from here: this is the one place it is written.

#include <string_view>

namespace tovanel::core {

inline constexpr std::string_view VERSION = "0.1.11";

}  // namespace tovanel::core
