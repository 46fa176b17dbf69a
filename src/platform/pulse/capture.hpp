#pragma once
// Capture of what the default sink plays, from its monitor source.

#include "platform/pulse/connection.hpp"
#include "platform/sound.hpp"

namespace tovanel::platform::pulse {

core::Result<std::unique_ptr<SoundCaptureStream>> start_capture(const SoundCaptureConfig& config,
                                                                SoundCaptureHandler handler);

}  // namespace tovanel::platform::pulse
