#include "media/send_files.hpp"

#include "core/debug_text.hpp"
#include "core/deferred_on.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "media/file_io.hpp"

#include <sys/stat.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>

namespace tovanel::media {

namespace asio = boost::asio;

namespace {

// One blocking read fills up to 16 DATA frames, so the pool is visited once per 256 KiB.
constexpr std::size_t read_ahead = 16 * max_data_payload;
constexpr unsigned repaint_every_frames = 16;
constexpr auto enabled_poll = std::chrono::milliseconds(100);

std::shared_ptr<spdlog::logger> log() {
  return core::logger("tovanel::transfer");
}

void call(const Repaint& repaint) {
  if (repaint) repaint();
}

struct Source {
  std::shared_ptr<OpenFile> file;
  std::uint64_t size = 0;
};

core::Result<Source> open_source(const std::filesystem::path& path) {
  auto file = open_for_reading(path);
  if (!file) return std::move(file).error().context("cannot open file");
  struct stat st;
  if (::fstat(file->fd(), &st) != 0) return os_error(errno).context("cannot read file");
  if (!S_ISREG(st.st_mode)) return core::Error("only files can be sent, not folders");
  return Source{std::make_shared<OpenFile>(std::move(*file)), static_cast<std::uint64_t>(st.st_size)};
}

// Sends the NOT_SAVED frames that wait; the first failed send gives up the rest.
asio::awaitable<core::Status> send_replies(MessageChannel& channel, FileReplies& replies) {
  auto frames = replies.take_frames();
  for (auto& frame : frames) {
    core::Status sent = co_await channel.send(std::move(frame));
    if (!sent) co_return sent;
  }
  co_return core::Status{};
}

// After each frame of a file: this side's replies go out, and the file stops when the other side
// has said that it cannot save it.
asio::awaitable<core::Status> between_frames(MessageChannel& channel, FileReplies& replies) {
  core::Status sent = co_await send_replies(channel, replies);
  if (!sent) co_return sent;
  if (replies.refused()) co_return core::Error(*replies.refused());
  co_return core::Status{};
}

asio::awaitable<core::Status> send_one_file(core::Runtime& runtime, MessageChannel& channel,
                                            std::uint32_t file_id, const std::filesystem::path& path,
                                            const std::string& name, std::uint64_t id,
                                            TransferProgress& progress, const Repaint& repaint,
                                            FileReplies& replies) {
  auto open = [path] { return open_source(path); };
  auto source = co_await run_file_work(runtime, std::move(open));
  if (!source) co_return source.error();
  const std::uint64_t size = source->size;
  progress.set_size(id, size);

  const std::string header = write_start_info(StartInfo{name, size});
  const auto* header_bytes = reinterpret_cast<const std::uint8_t*>(header.data());
  auto start = build_frame(FileFrameKind::START, file_id, {header_bytes, header.size()});
  core::Status started = co_await channel.send(std::move(start));
  if (!started) co_return started;
  started = co_await between_frames(channel, replies);
  if (!started) co_return started;

  auto buffer = std::make_shared<std::vector<std::uint8_t>>(read_ahead);
  std::uint64_t sent = 0;
  std::uint32_t frames = 0;
  while (sent < size) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size - sent, read_ahead));
    auto read = [file = source->file, buffer, want] {
      return read_some(*file, std::span(buffer->data(), want)).context("cannot read file");
    };
    auto got = co_await run_file_work(runtime, std::move(read));
    if (!got) co_return got.error();
    if (*got == 0) co_return core::Error("file changed while it was being sent");

    const std::span<const std::uint8_t> chunk(buffer->data(), *got);
    for (std::size_t offset = 0; offset < chunk.size(); offset += max_data_payload) {
      const auto piece = chunk.subspan(offset, std::min(max_data_payload, chunk.size() - offset));
      auto data = build_frame(FileFrameKind::DATA, file_id, piece);
      core::Status s = co_await channel.send(std::move(data));
      if (!s) co_return s;
      s = co_await between_frames(channel, replies);
      if (!s) co_return s;
      sent += piece.size();
      ++frames;
      progress.set_done_bytes(id, sent);
      if (frames % repaint_every_frames == 0) call(repaint);
    }
  }
  auto end = build_frame(FileFrameKind::END, file_id);
  co_return co_await channel.send(std::move(end));
}

}  // namespace

void FileReplies::could_not_save(std::uint32_t file_id, const std::string& reason) {
  if (frames_.size() >= waiting_frames) return;
  frames_.push_back(build_frame(FileFrameKind::NOT_SAVED, file_id,
                                {reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()}));
  frames_waiting_.notify();
}

void FileReplies::peer_could_not_save(std::uint32_t file_id, std::string text, TransferProgress& progress) {
  if (current_ && current_->first == file_id) {
    if (!refused_) refused_ = std::move(text);
    return;
  }
  // The newest file of that number: the count starts again only after 4,294,967,295 files.
  const auto row =
      std::find_if(sent_.rbegin(), sent_.rend(), [&](const auto& s) { return s.first == file_id; });
  if (row != sent_.rend()) progress.set_failed(row->second, std::move(text));
}

void FileReplies::sending(std::uint32_t file_id, std::uint64_t row) {
  current_.emplace(file_id, row);
  refused_.reset();
}

void FileReplies::finished() {
  if (!current_) return;
  sent_.push_back(*current_);
  if (sent_.size() > remembered_files) sent_.pop_front();
  current_.reset();
  refused_.reset();
}

std::string sent_file_name(const std::filesystem::path& path) {
  const std::string& text = path.native();
  std::string_view last;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('/', pos);
    if (end == std::string::npos) end = text.size();
    const std::string_view component(text.data() + pos, end - pos);
    if (!component.empty() && component != ".") last = component;
    pos = end + 1;
  }
  if (last.empty() || last == "..") return "file";
  return core::lossy_utf8(last);
}

asio::awaitable<void> send_files_task(core::Runtime& runtime, std::shared_ptr<MessageChannel> channel,
                                      core::Receiver<std::filesystem::path> outgoing,
                                      std::shared_ptr<TransferProgress> progress, Repaint repaint,
                                      TransfersEnabled enabled, std::shared_ptr<FileReplies> replies) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto ex = timer.get_executor();
  std::uint32_t next_file_id = 1;
  for (;;) {
    // Replies go out while no file is on its way, as they do between the frames of one.
    const core::Status replied = co_await send_replies(*channel, *replies);
    if (!replied && channel->closed()) co_return;
    auto [order, path_ec, path, woken_ec, woken] =
        co_await asio::experimental::make_parallel_group(
            outgoing.async_receive(core::deferred_on(ex)),
            replies->frames_waiting().async_wait(core::deferred_on(ex)))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)woken_ec;
    (void)woken;
    if (path_ec) continue;  // woken for a reply; the path's wait gave nothing up
    if (!path) break;
    while (!enabled->load()) {
      timer.expires_after(enabled_poll);
      co_await timer.async_wait(asio::use_awaitable);
    }
    const std::uint32_t file_id = next_file_id;
    // A file id matters only while its file is in flight, so the count starts again at 1.
    next_file_id = next_file_id == std::numeric_limits<std::uint32_t>::max() ? 1 : next_file_id + 1;
    const std::uint64_t id = next_transfer_id();
    const std::string name = sent_file_name(*path);
    const std::string path_text = core::lossy_utf8(path->native());

    progress->push(TransferEntry{name, path_text, TransferState::active(), id, 0, 0, false});
    call(repaint);

    replies->sending(file_id, id);
    core::Status status =
        co_await send_one_file(runtime, *channel, file_id, *path, name, id, *progress, repaint, *replies);
    // The other side may have said so while the END was on its way.
    if (status && replies->refused()) status = core::Error(*replies->refused());
    replies->finished();
    if (status) {
      log()->info("sent file {}", core::quoted(path_text));
      progress->set_done(id);
    } else if (channel->closed()) {
      // The connection has gone: nothing more is sent, and the row stays active until the
      // receiving task marks it, as every row still active, with its own text.
      co_return;
    } else {
      log()->warn("sending {} failed: {}", core::quoted(path_text), status.error().to_string());
      // The receiver ignores an ABORT for a file it does not hold, and one that cannot be sent
      // changes nothing for this file.
      auto abort = build_frame(FileFrameKind::ABORT, file_id);
      (void)co_await channel->send(std::move(abort));
      progress->set_error(id, status.error());
    }
    call(repaint);
  }
}

}  // namespace tovanel::media
