#pragma once
// Numbers as people type them on the command line and in the test variables.

#include <optional>
#include <string_view>

namespace tovanel::shell {

// A decimal number with an optional sign, fraction and exponent ("-1", ".5", "2.", "1e3"), or
// inf, infinity or NaN in any case, as the nearest 32-bit float; too large a number gives an
// infinity. None for anything else, blanks included.
std::optional<float> parse_f32(std::string_view text);

}  // namespace tovanel::shell
