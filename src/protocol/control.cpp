/*
 * Converts ControlMsg to and from JSON, and peeks at the tag of raw bytes. The peeking functions
 * parse into a generic json::Value instead of a ControlMsg, so they also work for types that
 * ControlMsg does not have.
 */
#include "protocol/control.hpp"

namespace tovanel::protocol {

std::string write_control(const ControlMsg& msg) {
  return json::write_compact(msg);
}

core::Result<ControlMsg> read_control(std::string_view bytes) {
  return json::read<ControlMsg>(bytes);
}

std::optional<std::string> control_type(std::string_view bytes) {
  auto value = json::parse(bytes);
  if (!value) return std::nullopt;
  // Points into value, so it must not outlive it.
  const json::Value* tag = nullptr;
  if (value->kind == json::Value::Kind::Array) {
    if (!value->items.empty()) tag = &value->items.front();
  } else if (value->kind == json::Value::Kind::Object) {
    for (const auto& member : value->members) {
      if (member.key != "type") continue;
      // A repeated tag is ambiguous: {"type":"a","type":"b"} gives none, not the first or last.
      if (tag) return std::nullopt;
      tag = &member.value;
    }
  }
  if (!tag || tag->kind != json::Value::Kind::String) return std::nullopt;
  return tag->text;
}

bool is_ended_by_user(std::string_view bytes) {
  auto value = json::parse(bytes);
  if (!value || value->kind != json::Value::Kind::Object) return false;
  const json::Value* tag = nullptr;
  for (const auto& member : value->members) {
    if (member.key != "type") continue;
    if (tag) return false;
    tag = &member.value;
  }
  return tag && tag->kind == json::Value::Kind::String && tag->text == "ended_by_user";
}

}  // namespace tovanel::protocol
