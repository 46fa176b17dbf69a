#pragma once
// Giving up the end-to-end bench. Thrown rather than ending the process at once, so that on the
// way out every row's children (X server, sound server, hosts, x11vnc) are stopped by their
// owners instead of being left running.

#include <stdexcept>
#include <string>

namespace tovanel::bench {

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void give_up(const std::string& what) {
  throw Failure(what);
}

}  // namespace tovanel::bench
