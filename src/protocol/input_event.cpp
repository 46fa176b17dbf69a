/*
 * Converts a key to and from JSON by hand, because a character or function key carries a value
 * while the others are a bare name. Both directions share one name table, whose positions double
 * as Key::Kind values.
 */
#include "protocol/input_event.hpp"

#include <array>

namespace tovanel::protocol::json {
namespace {

// Must follow the order of Key::Kind: "char" is 0, "shift" 1 and "f" 20. A name out of place would
// silently turn one key into another.
constexpr std::array<std::string_view, 21> KEY_NAMES = {
    "char",      "shift",     "control", "alt",    "meta",   "enter", "escape",
    "backspace", "tab",       "space",   "delete", "insert", "home",  "end",
    "page_up",   "page_down", "left",    "right",  "up",     "down",  "f",
};

}  // namespace

void Codec<Key>::write(Writer& w, const Key& key) {
  const std::string_view name = KEY_NAMES[static_cast<std::size_t>(key.kind)];
  switch (key.kind) {
    case Key::Kind::Char:
      w.begin_object();
      w.key(name);
      Codec<char32_t>::write(w, key.ch);
      w.end_object();
      break;
    case Key::Kind::F:
      w.begin_object();
      w.key(name);
      w.unsigned_integer(key.number);
      w.end_object();
      break;
    default:
      w.string(name);
  }
}

bool Codec<Key>::read(const Value& v, Key& out, Reader& r) {
  const auto pv = read_plain_variant(v, KEY_NAMES.data(), KEY_NAMES.size(), r);
  if (!pv) return false;
  const auto kind = static_cast<Key::Kind>(pv->index);
  if (kind == Key::Kind::Char) {
    char32_t c = 0;
    // The payload is null when the text is just "char", so require_payload has to come before the
    // dereference.
    if (!require_payload(v, pv->payload, r) || !Codec<char32_t>::read(*pv->payload, c, r)) return false;
    out = Key::character(c);
    return true;
  }
  if (kind == Key::Kind::F) {
    std::uint8_t n = 0;
    if (!require_payload(v, pv->payload, r) || !Codec<std::uint8_t>::read(*pv->payload, n, r)) return false;
    out = Key::function(n);
    return true;
  }
  if (!read_unit_payload(pv->payload, r)) return false;
  out = Key::named(kind);
  return true;
}

}  // namespace tovanel::protocol::json
