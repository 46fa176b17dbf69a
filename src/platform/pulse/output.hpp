#pragma once
// Playback on a PulseAudio sink through a pull stream: the server's write requests call the
// data callback on the main-loop thread.

#include "platform/pulse/connection.hpp"
#include "platform/sound.hpp"

namespace tovanel::platform::pulse {

class OutputDevice final : public SoundOutputDevice {
 public:
  explicit OutputDevice(SinkInfo sink) : sink_(std::move(sink)) {}
  std::string name() const override { return sink_.name; }
  core::Result<std::vector<OutputConfigRange>> supported_configs() override;
  core::Result<OutputConfig> default_config() override;
  core::Result<std::unique_ptr<SoundOutputStream>> build_stream_f32(const OutputConfig& config,
                                                                    OutputCallbackF32 data,
                                                                    OutputErrorCallback error) override;
  core::Result<std::unique_ptr<SoundOutputStream>> build_stream_i16(const OutputConfig& config,
                                                                    OutputCallbackI16 data,
                                                                    OutputErrorCallback error) override;

 private:
  SinkInfo sink_;
};

}  // namespace tovanel::platform::pulse
