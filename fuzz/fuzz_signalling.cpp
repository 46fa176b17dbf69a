// Any bytes as a signalling frame and as a session description: what reads writes out to text
// that reads back to the same value.

#include "protocol/signalling.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovanel::protocol;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto msg = read_server_msg(text)) {
    const std::string written = json::write_compact(*msg);
    auto back = read_server_msg(written);
    if (!back || !(*back == *msg)) std::abort();
  }
  if (auto desc = read_session_description(text)) {
    auto back = read_session_description(write_compact(*desc));
    if (!back || !(*back == *desc)) std::abort();
  } else if (desc.error().message() != "malformed session description") {
    std::abort();
  }
  return 0;
}
