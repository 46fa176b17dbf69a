/*
 * Maps each sample format to its short text name.
 */
#include "platform/sound.hpp"

namespace tovanel::platform {

std::string sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::f32:
      return "f32";
    case SampleFormat::i16:
      return "i16";
    case SampleFormat::u8:
      return "u8";
    case SampleFormat::i32:
      return "i32";
    case SampleFormat::other:
      break;
  }
  // Also catches a value outside the enumerators, so every path returns.
  return "other";
}

}  // namespace tovanel::platform
