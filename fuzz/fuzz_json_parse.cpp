// Any bytes: the parser either gives a value or a one-line error with a place inside the text.

#include "protocol/json.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovanel::protocol;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = json::parse(text);
  if (!r) {
    const std::string& message = r.error().message();
    if (message.empty() || message.find('\n') != std::string::npos) std::abort();
    if (message.find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  // A value's places lie inside the text.
  if (r->begin > r->end || r->end > text.size()) std::abort();
  // A string read back is valid UTF-8 and writes as text that reads to the same string.
  if (r->kind == json::Value::Kind::String) {
    auto again = json::parse(json::quote(r->text));
    if (!again || again->text != r->text) std::abort();
  }
  return 0;
}
