#pragma once
// The sound services of the operating system: capture of everything this computer plays, and
// one output stream on the default output device.
//
// Capture delivers each buffer the system hands over, as one or more channel buffers of 32-bit
// float samples, on a thread of the system's choosing, until the stream is dropped. Output is a
// pull stream: the system calls the data callback whenever it wants more samples, on its own
// thread, and the callback must fill the whole buffer.

#include "core/error.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tovanel::platform {

// One buffer of a delivery: `channels` channels of float samples, interleaved when channels > 1.
struct SoundBuffer {
  unsigned channels = 0;
  std::span<const float> samples;
};

// One delivery of captured sound. Planar systems give one buffer per channel; interleaved ones
// give a single buffer. `captured_at` is when the first frame was recorded (monotonic clock).
struct SoundBufferList {
  std::vector<SoundBuffer> buffers;
  std::chrono::steady_clock::time_point captured_at;
};

struct SoundCaptureConfig {
  unsigned sample_rate = 48000;
  unsigned channels = 2;
  // Leave this program's own sound out of the capture.
  bool exclude_own_sound = true;
};

using SoundCaptureHandler = std::function<void(const SoundBufferList&)>;

// A running capture; dropping it stops the stream, and the handler is not called afterwards.
class SoundCaptureStream {
 public:
  virtual ~SoundCaptureStream() = default;
};

enum class SampleFormat { f32, i16, u8, i32, other };

std::string sample_format_name(SampleFormat format);

// A family of output configurations a device accepts.
struct OutputConfigRange {
  unsigned channels = 0;
  unsigned min_rate = 0;
  unsigned max_rate = 0;
  SampleFormat format = SampleFormat::f32;
};

struct OutputConfig {
  unsigned channels = 0;
  unsigned sample_rate = 0;
  SampleFormat format = SampleFormat::f32;
};

// Data callbacks get whole frames: a buffer of frames * channels samples.
using OutputCallbackF32 = std::function<void(std::span<float>)>;
using OutputCallbackI16 = std::function<void(std::span<std::int16_t>)>;
// Called with the system's text when the stream fails after it was built.
using OutputErrorCallback = std::function<void(const std::string&)>;

// A built output stream. Dropping it stops it; no callback runs after the destructor returns.
class SoundOutputStream {
 public:
  virtual ~SoundOutputStream() = default;
  virtual core::Status start() = 0;
};

class SoundOutputDevice {
 public:
  virtual ~SoundOutputDevice() = default;
  virtual std::string name() const = 0;
  virtual core::Result<std::vector<OutputConfigRange>> supported_configs() = 0;
  virtual core::Result<OutputConfig> default_config() = 0;
  virtual core::Result<std::unique_ptr<SoundOutputStream>> build_stream_f32(const OutputConfig& config,
                                                                            OutputCallbackF32 data,
                                                                            OutputErrorCallback error) = 0;
  virtual core::Result<std::unique_ptr<SoundOutputStream>> build_stream_i16(const OutputConfig& config,
                                                                            OutputCallbackI16 data,
                                                                            OutputErrorCallback error) = 0;
};

class SoundSystem {
 public:
  virtual ~SoundSystem() = default;
  // Starts capturing and returns once the system has answered: a running stream or its error.
  virtual core::Result<std::unique_ptr<SoundCaptureStream>> start_capture(const SoundCaptureConfig& config,
                                                                          SoundCaptureHandler handler) = 0;
  // The default output device; an error when there is none.
  virtual core::Result<std::unique_ptr<SoundOutputDevice>> default_output_device() = 0;
};

// This system's sound services (PulseAudio on Linux).
std::shared_ptr<SoundSystem> system_sound();

}  // namespace tovanel::platform
