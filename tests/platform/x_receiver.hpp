#pragma once
// A small X client for input tests: a window over the whole screen that holds the keyboard
// focus and records what reaches it (pointer, buttons, keys with the characters they type), on
// its own connection and thread, the way an application would see injected input.

#include <X11/X.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct _XDisplay;

namespace tovanel::testsupport {

struct XInput {
  enum Kind { motion, button_press, button_release, key_press, key_release } kind;
  int x = 0, y = 0;       // root coordinates
  unsigned button = 0;    // for button events
  unsigned long sym = 0;  // keysym after modifiers, for key events
  char32_t ch = 0;        // the character the key typed, 0 for none
  unsigned state = 0;     // modifier and button mask before the event
};

class XReceiver {
 public:
  // On the X server named by `display`, or by $DISPLAY when it is null.
  explicit XReceiver(const char* display = nullptr);
  ~XReceiver();

  // Waits until `done` holds for the events received so far (or the time is up); gives them.
  std::vector<XInput> wait_for(const std::function<bool(const std::vector<XInput>&)>& done,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The events received so far.
  std::vector<XInput> events();
  void clear();
  // The text typed so far (characters of key presses).
  std::u32string typed();
  // Where the pointer is and which buttons and modifiers are down, asked of the server.
  void query_pointer(int& x, int& y, unsigned& mask);

 private:
  void run();
  std::string display_;  // empty: $DISPLAY
  _XDisplay* dpy_ = nullptr;
  Window window_ = 0;
  int stop_fd_ = -1;
  std::mutex mutex_;
  std::vector<XInput> events_;
  std::thread thread_;
};

}  // namespace tovanel::testsupport
