/*
 * Binds the sound interface to PulseAudio: capture requests pass straight through, while an output
 * request connects, asks the server for its default sink and wraps the answer in a device.
 */
#include "platform/pulse/capture.hpp"
#include "platform/pulse/connection.hpp"
#include "platform/pulse/output.hpp"

namespace tovanel::platform {

namespace {

class PulseSound final : public SoundSystem {
 public:
  core::Result<std::unique_ptr<SoundCaptureStream>> start_capture(const SoundCaptureConfig& config,
                                                                  SoundCaptureHandler handler) override {
    return pulse::start_capture(config, std::move(handler));
  }

  core::Result<std::unique_ptr<SoundOutputDevice>> default_output_device() override {
    auto conn = pulse::Connection::open("Tovanel sound output");
    if (!conn) return std::move(conn).error().context("no output device");
    auto sink = pulse::default_sink(**conn);
    if (!sink) return std::move(sink).error();
    // The device gets only the sink's description, not this connection, so a later change of
    // default sink needs a fresh call.
    return std::unique_ptr<SoundOutputDevice>(std::make_unique<pulse::OutputDevice>(std::move(*sink)));
  }
};

}  // namespace

std::shared_ptr<SoundSystem> system_sound() {
  // Built once, on the first call, even when threads race; callers then share it.
  static auto sound = std::make_shared<PulseSound>();
  return sound;
}

}  // namespace tovanel::platform
