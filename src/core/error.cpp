/*
 * Joins an error's messages into one text, a lone message unchanged.
 */
#include "core/error.hpp"

namespace tovanel::core {

std::string Error::to_string() const {
  std::string out;
  for (const auto& m : chain_) {
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

}  // namespace tovanel::core
