// Any bytes as the host identity file: a record that reads writes out as the file's text, which
// reads back to the same record and writes out the same again.

#include "fuzz_support.hpp"
#include "protocol/identity.hpp"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovanel;
  auto record = protocol::read_stored(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!record) return 0;
  const std::string text = protocol::write_stored(*record);
  auto back = protocol::read_stored(text);
  fuzz::require(back && *back == *record && protocol::write_stored(*back) == text);
  return 0;
}
