#pragma once
// Capture of what the default sink plays.
//
// Everything the sink plays comes from its monitor source. A monitor cannot leave one client's
// stream out, so when this program's own sound is to be left out, every other program's stream
// on the sink is recorded on its own (a monitor of one sink input) and the streams are mixed
// here; this program's streams (by process id) are not recorded.

#include "platform/pulse/connection.hpp"
#include "platform/sound.hpp"

namespace tovanel::platform::pulse {

core::Result<std::unique_ptr<SoundCaptureStream>> start_capture(const SoundCaptureConfig& config,
                                                                SoundCaptureHandler handler);

// The mixing form, for captures that leave this program's own sound out.
core::Result<std::unique_ptr<SoundCaptureStream>> start_capture_of_others(const SoundCaptureConfig& config,
                                                                          SoundCaptureHandler handler);

}  // namespace tovanel::platform::pulse
