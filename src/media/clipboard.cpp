#include "media/clipboard.hpp"

#include "core/log.hpp"
#include "core/thread.hpp"

#include <mutex>
#include <system_error>

namespace tovanel::media {

namespace {

auto log() {
  return core::logger("tovanel::clipboard");
}

// The window's handle: made at the first use, kept for the process's life.
struct SharedClipboard {
  std::mutex mutex;
  std::unique_ptr<platform::Pasteboard> handle;
};

SharedClipboard& shared_clipboard() {
  static SharedClipboard shared;
  return shared;
}

// The handle, made if needed. One whose connection has broken (the X server went away) never
// recovers, so it is made afresh. Call with the lock held.
platform::Pasteboard* shared_handle(SharedClipboard& shared) {
  if (shared.handle && !shared.handle->connected()) shared.handle.reset();
  if (!shared.handle) {
    auto made = platform::open_pasteboard();
    if (!made) {
      log()->warn("clipboard unavailable: {}", made.error().to_string());
      return nullptr;
    }
    shared.handle = std::move(*made);
  }
  return shared.handle.get();
}

// Runs `op` on the shared handle, and once more on a new handle when the connection broke
// during the first try. None when no handle can be made. Call with the lock held.
template <class Op>
auto on_shared_handle(SharedClipboard& shared, Op op) -> std::optional<decltype(op(*shared.handle))> {
  platform::Pasteboard* board = shared_handle(shared);
  if (board == nullptr) return std::nullopt;
  auto result = op(*board);
  if (result || board->connected()) return result;
  board = shared_handle(shared);
  if (board == nullptr) return std::nullopt;
  return op(*board);
}

}  // namespace

core::Result<std::optional<ClipboardSender>> spawn_clipboard_thread(bool no_clipboard, ClipboardSender out,
                                                                    PasteboardFactory open) {
  if (no_clipboard) return std::optional<ClipboardSender>();
  auto [sender, receiver] = core::make_queue<std::string>();
  try {
    core::spawn_named("tovanel-clipboard", [r = std::make_shared<ClipboardReceiver>(std::move(receiver)),
                                            out = std::move(out), open = std::move(open)]() mutable {
      clipboard_sync_thread(std::move(*r), std::move(out), open);
    });
  } catch (const std::system_error& e) {
    return core::Error(e.what()).context("spawn clipboard thread");
  }
  return std::optional<ClipboardSender>(std::move(sender));
}

void deliver_remote_clipboard(const std::optional<ClipboardSender>& sender, std::string text) {
  if (text.size() > MAX_CLIPBOARD_BYTES) return;
  if (!sender) {
    log()->info("clipboard from remote (not applied): {} bytes", text.size());
    return;
  }
  ClipboardSender s = *sender;
  (void)s.send(std::move(text));
}

void clipboard_sync_thread(ClipboardReceiver remote, ClipboardSender out, const PasteboardFactory& open) {
  auto made = open();
  if (!made) {
    log()->warn("clipboard sync unavailable: {}", made.error().to_string());
    return;
  }
  platform::Pasteboard& board = **made;

  // What is on the clipboard when the session starts stays there; it is never sent.
  auto current = board.get_text();
  std::string last_text = current ? *current : std::string();
  std::int64_t last_count = board.change_count();

  for (;;) {
    std::string incoming;
    switch (remote.receive_for(CLIPBOARD_POLL_INTERVAL, incoming)) {
      case ClipboardReceiver::Wait::item: {
        if (incoming == last_text) break;
        if (auto st = board.set_text(incoming); !st)
          log()->warn("could not set clipboard: {}", st.error().to_string());
        last_text = std::move(incoming);
        // Read after the write, so our own write never looks like a local change to send back.
        last_count = board.change_count();
        break;
      }
      case ClipboardReceiver::Wait::timeout: {
        std::int64_t count = board.change_count();
        if (count == last_count) break;
        auto text = board.get_text();
        if (text && !text->empty() && text->size() <= MAX_CLIPBOARD_BYTES && *text != last_text) {
          last_text = *text;
          (void)out.send(std::move(*text));
        }
        last_count = count;
        break;
      }
      case ClipboardReceiver::Wait::closed:
        return;
    }
  }
}

bool set_clipboard_text(std::string_view text) {
  auto& shared = shared_clipboard();
  std::lock_guard lock(shared.mutex);
  auto st = on_shared_handle(shared, [text](platform::Pasteboard& board) { return board.set_text(text); });
  if (!st) return false;
  if (!*st) {
    log()->warn("clipboard: {}", st->error().to_string());
    return false;
  }
  return true;
}

std::optional<std::string> get_clipboard_text() {
  auto& shared = shared_clipboard();
  std::lock_guard lock(shared.mutex);
  auto text = on_shared_handle(shared, [](platform::Pasteboard& board) { return board.get_text(); });
  if (!text) return std::nullopt;
  if (!*text) {
    log()->warn("clipboard: {}", text->error().to_string());
    return std::nullopt;
  }
  if ((*text)->empty()) return std::nullopt;
  return std::move(**text);
}

}  // namespace tovanel::media
