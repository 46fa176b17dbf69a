#pragma once
// The X11 CLIPBOARD selection as a `Pasteboard`.
//
// X11 keeps no clipboard contents of its own: the client that owns the selection serves it to
// whoever asks. So each handle runs a small selection owner on its own thread and its own
// connection, with a hidden window: it serves TARGETS, TIMESTAMP, UTF8_STRING,
// text/plain;charset=utf-8, TEXT and STRING, sends large texts in INCR chunks as the requestor
// consumes them, reads other owners' text (INCR included), and counts every change of owner
// reported by XFIXES as a change of the clipboard. The thread ends with the object; the text
// it put on the clipboard goes with it, so `open_pasteboard` keeps one for the whole process.

#include "platform/pasteboard.hpp"

#include <atomic>
#include <memory>
#include <thread>

namespace tovanel::platform::x11 {

class X11Clipboard final : public Pasteboard {
 public:
  static core::Result<std::unique_ptr<X11Clipboard>> open();
  ~X11Clipboard() override;

  core::Result<std::string> get_text() override;
  core::Status set_text(std::string_view text) override;
  std::int64_t change_count() override { return change_count_.load(); }
  // False once the connection to the X server has broken.
  bool connected() const override;

  struct Owner;  // the thread's state, in the .cpp

 private:
  X11Clipboard() = default;

  std::unique_ptr<Owner> owner_;
  std::thread thread_;
  std::atomic<std::int64_t> change_count_{0};
};

}  // namespace tovanel::platform::x11
