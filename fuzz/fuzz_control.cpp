// Any bytes as a received control message: a message that reads writes out to text that reads
// back to the same message (unless a float read beyond its range, which writes as null).

#include "protocol/control.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovanel::protocol;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto msg = read_control(bytes);
  if (!msg) return 0;
  const std::string text = write_control(*msg);
  auto back = read_control(text);
  if (!back) {
    if (back.error().message() != "invalid type: null, expected f32") std::abort();
    return 0;
  }
  if (!(*back == *msg)) std::abort();
  if (write_control(*back) != text) std::abort();
  return 0;
}
