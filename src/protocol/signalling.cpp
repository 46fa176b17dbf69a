/*
 * Wraps the JSON templates in ordinary functions for server messages and session descriptions;
 * writers return the text directly, while readers return a core::Result that can carry a failure.
 */
#include "protocol/signalling.hpp"

namespace tovanel::protocol {

std::string write_compact(const ClientMsg& msg) {
  return json::write_compact(msg);
}

core::Result<ServerMsg> read_server_msg(std::string_view text) {
  return json::read<ServerMsg>(text);
}

std::string write_compact(const RTCSessionDescription& desc) {
  return json::write_compact(desc);
}

core::Result<RTCSessionDescription> read_session_description(std::string_view sdp_text) {
  return json::read<RTCSessionDescription>(sdp_text).context("malformed session description");
}

}  // namespace tovanel::protocol
