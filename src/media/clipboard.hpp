#pragma once
// Keeping the two computers' clipboard text in step, and the window's own clipboard access.
//
// Each side of an authenticated session runs one clipboard thread `tovanel-clipboard`. It
// watches the clipboard's change count and sends each new local text to its session, which
// forwards it to the other side; texts from the other side are handed to the thread and
// written to the local clipboard without being sent straight back. Only plain text crosses,
// at most MAX_CLIPBOARD_BYTES of UTF-8 at a time.
//
// Clipboard text never goes into a log line; its length does.
//
// Log target: tovanel::clipboard.

#include "core/error.hpp"
#include "core/queue.hpp"
#include "platform/pasteboard.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovanel::media {

// Limit on every text that crosses between the two computers, in UTF-8 bytes.
inline constexpr std::size_t MAX_CLIPBOARD_BYTES = 40000;
// How often the thread looks at the change count when nothing arrives from the other side.
inline constexpr std::chrono::milliseconds CLIPBOARD_POLL_INTERVAL{400};

using ClipboardSender = core::Sender<std::string>;
using ClipboardReceiver = core::Receiver<std::string>;
using PasteboardFactory = std::function<core::Result<std::unique_ptr<platform::Pasteboard>>()>;

// None when `no_clipboard` is set (`out` is dropped at once); otherwise starts the detached
// thread and gives the sender of remote texts. Fails with "spawn clipboard thread" when the
// system refuses the thread.
core::Result<std::optional<ClipboardSender>> spawn_clipboard_thread(
    bool no_clipboard, ClipboardSender out, PasteboardFactory open = platform::open_pasteboard);

// Hands a text from the other side to the thread. Over-long texts are dropped; without a
// thread (sync is off) the text is logged as not applied and dropped.
void deliver_remote_clipboard(const std::optional<ClipboardSender>& sender, std::string text);

// The thread body: returns when the remote-text queue is closed or the clipboard is unavailable.
void clipboard_sync_thread(ClipboardReceiver remote, ClipboardSender out,
                           const PasteboardFactory& open = platform::open_pasteboard);

// The window's clipboard access, through one process-wide handle made on first use under the
// shared-clipboard lock. Any thread may call them.
// True when the text is now on the clipboard.
bool set_clipboard_text(std::string_view text);
// The clipboard's text; none when it is unavailable, holds no text or holds an empty text.
std::optional<std::string> get_clipboard_text();

}  // namespace tovanel::media
