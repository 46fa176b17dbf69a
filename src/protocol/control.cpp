#include "protocol/control.hpp"

namespace tovanel::protocol {

std::string write_control(const ControlMsg& msg) {
  return json::write_compact(msg);
}

core::Result<ControlMsg> read_control(std::string_view bytes) {
  return json::read<ControlMsg>(bytes);
}

}  // namespace tovanel::protocol
