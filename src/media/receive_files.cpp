#include "media/receive_files.hpp"

#include "core/debug_text.hpp"
#include "core/log.hpp"
#include "core/wake.hpp"
#include "media/file_io.hpp"
#include "media/file_names.hpp"
#include "media/send_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <map>
#include <string_view>

namespace tovanel::media {

namespace asio = boost::asio;

namespace {

// Payloads are gathered and written in pieces of this size, so the blocking pool is visited
// once per 256 KiB rather than once per frame.
constexpr std::size_t write_buffer_size = 256 * 1024;
// A file that the rename finds taken (another writer put one there after the name was
// chosen) gets a fresh name this many times before the file fails.
constexpr int save_attempts = 8;

std::shared_ptr<spdlog::logger> log() {
  return core::logger("tovanel::transfer");
}

void call(const Repaint& repaint) {
  if (repaint) repaint();
}

struct IncomingFile {
  std::filesystem::path final_path;
  std::string name;  // the cleaned name, for a fresh final path if the first one is taken
  std::shared_ptr<OpenFile> file;
  std::uint64_t id = 0;
  std::uint64_t size = 0;
  std::uint64_t received = 0;
  std::vector<std::uint8_t> pending;  // received but not yet written
};

struct Created {
  std::filesystem::path final_path;
  std::shared_ptr<OpenFile> file;
};

core::Result<Created> create_incoming(const std::filesystem::path& save_dir, const std::string& name) {
  std::error_code ec;
  std::filesystem::create_directories(save_dir, ec);
  if (ec) return os_error(ec.value()).context("cannot create the downloads folder");
  std::filesystem::path final_path = unique_path(save_dir, name);
  auto file = create_new_file(partial_path(final_path));
  if (!file) return std::move(file).error().context("cannot create file");
  return Created{std::move(final_path), std::make_shared<OpenFile>(std::move(*file))};
}

// Writes what is pending; the payload is moved into the blocking task so that nothing it
// touches belongs to the waiting coroutine.
asio::awaitable<core::Status> flush(core::Runtime& runtime, IncomingFile& in) {
  if (in.pending.empty()) co_return core::Status{};
  auto bytes = std::exchange(in.pending, {});
  auto write = [file = in.file, bytes = std::move(bytes)] { return write_all(*file, bytes); };
  co_return co_await run_file_work(runtime, std::move(write));
}

// Steps 3 to 5 of completing a file: every write carried out, a full sync (whose failure
// changes nothing), the move into place. Gives the path the file was saved under.
core::Result<std::filesystem::path> complete(const std::shared_ptr<OpenFile>& file,
                                             std::vector<std::uint8_t> pending,
                                             std::filesystem::path final_path, const std::string& name) {
  if (auto s = write_all(*file, pending); !s) return std::move(s).error();
  (void)::fsync(file->fd());
  const std::filesystem::path partial = partial_path(final_path);
  for (int attempt = 1;; ++attempt) {
    const int err = rename_no_replace(partial, final_path);
    if (err == 0) return final_path;
    if (err != EEXIST || attempt == save_attempts) return os_error(err).context("cannot save file");
    final_path = unique_path(final_path.parent_path(), name);
  }
}

class IncomingFiles {
 public:
  IncomingFiles(core::Runtime& runtime, std::filesystem::path save_dir,
                std::shared_ptr<TransferProgress> progress, std::shared_ptr<FileReplies> replies)
      : runtime_(runtime),
        save_dir_(std::move(save_dir)),
        progress_(std::move(progress)),
        replies_(std::move(replies)) {}

  asio::awaitable<void> handle(const FileFrame& frame) {
    switch (frame.kind) {
      case static_cast<std::uint8_t>(FileFrameKind::START): {
        const core::Status s = co_await start(frame);
        if (!s) co_await fail(frame.file_id, s.error());
        break;
      }
      case static_cast<std::uint8_t>(FileFrameKind::DATA): {
        const core::Status s = co_await data(frame);
        if (!s) co_await fail(frame.file_id, s.error());
        break;
      }
      case static_cast<std::uint8_t>(FileFrameKind::END):
        co_await end(frame.file_id);
        break;
      case static_cast<std::uint8_t>(FileFrameKind::ABORT):
        if (auto in = take(frame.file_id)) co_await remove_partial_file(*in, "Cancelled by sender");
        break;
      case static_cast<std::uint8_t>(FileFrameKind::NOT_SAVED):
        replies_->peer_could_not_save(frame.file_id, not_saved_text(frame.payload), *progress_);
        break;
      default:
        break;
    }
  }

  // The channel has closed: nothing that is still in flight can complete.
  asio::awaitable<void> close_all() {
    while (!in_flight_.empty()) {
      auto in = take(in_flight_.begin()->first);
      co_await remove_partial_file(*in, "Connection closed");
    }
  }

 private:
  asio::awaitable<core::Status> start(const FileFrame& frame) {
    if (in_flight_.size() >= max_incoming_files || in_flight_.contains(frame.file_id)) {
      co_return core::Error("too many files at once");
    }
    const std::string_view json(reinterpret_cast<const char*>(frame.payload.data()), frame.payload.size());
    auto info = read_start_info(json);
    if (!info) co_return std::move(info).error().context("bad file header");
    std::string name = received_file_name(info->name);

    auto create = [dir = save_dir_, name] { return create_incoming(dir, name); };
    auto created = co_await run_file_work(runtime_, std::move(create));
    if (!created) {
      // The sender hears of it too (see `fail`), so that neither side shows the file as sent.
      progress_->push(TransferEntry{name, (save_dir_ / name).native(),
                                    TransferState::failed(created.error().to_string()), next_transfer_id(),
                                    info->size, 0, true});
      co_return created.error();
    }

    const std::uint64_t id = next_transfer_id();
    log()->info("receiving file {} ({} bytes)", core::quoted(name), info->size);
    progress_->push(
        TransferEntry{name, created->final_path.native(), TransferState::active(), id, info->size, 0, true});
    in_flight_.emplace(frame.file_id, IncomingFile{std::move(created->final_path),
                                                   std::move(name),
                                                   std::move(created->file),
                                                   id,
                                                   info->size,
                                                   0,
                                                   {}});
    co_return core::Status{};
  }

  asio::awaitable<core::Status> data(const FileFrame& frame) {
    auto it = in_flight_.find(frame.file_id);
    if (it == in_flight_.end()) co_return core::Status{};
    IncomingFile& in = it->second;
    in.received += frame.payload.size();
    if (in.received > in.size) co_return core::Error("sender sent more data than it announced");
    in.pending.insert(in.pending.end(), frame.payload.begin(), frame.payload.end());
    if (in.pending.size() >= write_buffer_size) {
      core::Status s = co_await flush(runtime_, in);
      if (!s) co_return std::move(s).context("cannot write file");
    }
    progress_->set_done_bytes(in.id, in.received);
    co_return core::Status{};
  }

  asio::awaitable<void> end(std::uint32_t file_id) {
    auto in = take(file_id);
    if (!in) co_return;
    if (in->received != in->size) {
      co_await remove_partial_file(*in, "file arrived incomplete");
      replies_->could_not_save(file_id, "file arrived incomplete");
      co_return;
    }
    auto save = [file = in->file, pending = std::exchange(in->pending, {}), path = in->final_path,
                 name = in->name]() mutable {
      return complete(file, std::move(pending), std::move(path), name);
    };
    auto saved = co_await run_file_work(runtime_, std::move(save));
    if (!saved) {
      co_await remove_partial_file(*in, saved.error().to_string());
      replies_->could_not_save(file_id, saved.error().to_string());
      co_return;
    }
    if (*saved != in->final_path) {
      in->final_path = std::move(*saved);
      progress_->set_path(in->id, in->final_path.native());
    }
    log()->info("received file {}", core::quoted(in->final_path.native()));
    progress_->set_done(in->id);
  }

  // A START or DATA that failed: the file is gone here, and the sender hears of it.
  asio::awaitable<void> fail(std::uint32_t file_id, const core::Error& error) {
    log()->warn("incoming file failed: {}", error.to_string());
    if (auto in = take(file_id)) co_await remove_partial_file(*in, error.to_string());
    replies_->could_not_save(file_id, error.to_string());
  }

  std::optional<IncomingFile> take(std::uint32_t file_id) {
    auto node = in_flight_.extract(file_id);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
  }

  // Closes the file, deletes its partial file whatever the outcome, and fails its row.
  asio::awaitable<void> remove_partial_file(IncomingFile& in, std::string reason) {
    auto remove = [file = in.file, partial = partial_path(in.final_path)]() -> core::Status {
      file->close();
      std::error_code ignored;
      std::filesystem::remove(partial, ignored);
      return {};
    };
    (void)co_await run_file_work(runtime_, std::move(remove));
    progress_->set_failed(in.id, std::move(reason));
  }

  core::Runtime& runtime_;
  std::filesystem::path save_dir_;
  std::shared_ptr<TransferProgress> progress_;
  std::shared_ptr<FileReplies> replies_;
  std::map<std::uint32_t, IncomingFile> in_flight_;
};

}  // namespace

asio::awaitable<void> receive_files_task(core::Runtime& runtime, std::filesystem::path save_dir,
                                         std::shared_ptr<MessageChannel> channel,
                                         core::Receiver<std::filesystem::path> outgoing,
                                         std::shared_ptr<TransferProgress> progress, Repaint repaint,
                                         TransfersEnabled enabled) {
  // The sending task runs on this task's strand, so that stopping it below never races with its
  // own steps.
  asio::cancellation_signal stop_sender;
  core::WakeSignal sender_finished;
  const auto executor = co_await asio::this_coro::executor;
  auto replies = std::make_shared<FileReplies>();
  auto on_sender_end = [sender_finished](std::exception_ptr) { sender_finished.notify(); };
  asio::co_spawn(executor,
                 send_files_task(runtime, channel, std::move(outgoing), progress, repaint, enabled, replies),
                 asio::bind_cancellation_slot(stop_sender.slot(), std::move(on_sender_end)));

  IncomingFiles receiver(runtime, std::move(save_dir), progress, replies);
  for (;;) {
    // Not awaited in the loop condition: GCC 12 mishandles such temporaries (see file_io.hpp).
    std::optional<ChannelMessage> message = co_await channel->receive();
    if (!message) break;
    if (!enabled->load() || message->text) continue;
    const auto frame = parse_frame(message->bytes);
    if (!frame) continue;
    co_await receiver.handle(*frame);
    call(repaint);
  }

  stop_sender.emit(asio::cancellation_type::terminal);
  co_await sender_finished.wait();
  co_await receiver.close_all();
  progress->fail_all_active("Connection closed");
  call(repaint);
}

}  // namespace tovanel::media
