#pragma once
// Process-wide switches owned by the application shell. Each starts false, is set to true at most
// once by a role before it starts hosting or viewing, and is never cleared. Readers take no lock:
// a plain atomic load is enough because nothing else is published through them.

#include <atomic>

namespace tovanel::core {

// Set by the `agent` role, which serves the login window: input goes through the login-window
// path and the host session sends the notices that fit that place.
inline std::atomic<bool> LOGIN_WINDOW_AGENT{false};

// Set by the `agent` role together with LOGIN_WINDOW_AGENT: the host starts neither the sound
// thread nor the sound writer task.
inline std::atomic<bool> NO_SOUND_CAPTURE{false};

// Set by the `view` role: sound is decoded and counted but no output device is opened.
inline std::atomic<bool> NO_SOUND_PLAYBACK{false};

}  // namespace tovanel::core
