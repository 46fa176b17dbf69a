// Our parser against nlohmann/json on the same bytes. Where ours accepts, nlohmann must accept
// and read the same value. Where only nlohmann accepts, the reason must be one of the rules that
// ours adds on purpose: the nesting limit, a byte-order mark that it skips, or a raw NUL byte,
// which it takes as the end of the input.

#include "protocol/json.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using tovanel::protocol::json::Value;

nlohmann::ordered_json to_nlohmann(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null:
      return nullptr;
    case Value::Kind::Bool:
      return v.boolean;
    case Value::Kind::Unsigned:
      return v.u;
    case Value::Kind::Signed:
      return v.i;
    case Value::Kind::Float:
      return v.f;
    case Value::Kind::String:
      return v.text;
    case Value::Kind::Array: {
      auto a = nlohmann::ordered_json::array();
      for (const auto& item : v.items) a.push_back(to_nlohmann(item));
      return a;
    }
    case Value::Kind::Object: {
      auto o = nlohmann::ordered_json::object();
      for (const auto& m : v.members) o[m.key] = to_nlohmann(m.value);
      return o;
    }
  }
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovanel::protocol;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ours = json::parse(text);
  // A raw NUL is never valid JSON text.
  if (text.find('\0') != std::string_view::npos) {
    if (ours) std::abort();
    return 0;
  }
  const auto theirs = nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, false);
  const bool they_accept = !theirs.is_discarded();
  if (ours) {
    if (!they_accept) std::abort();
    if (!(to_nlohmann(*ours) == theirs)) std::abort();
    return 0;
  }
  if (they_accept) {
    const std::string& message = ours.error().message();
    const bool deep = message.starts_with("recursion limit exceeded");
    const bool bom = text.starts_with("\xEF\xBB\xBF");
    if (!deep && !bom) std::abort();
  }
  return 0;
}
