#pragma once
// Sends this side's files over the "files" channel, one after the other in queue order,
// keeping each file's row of the progress list up to date.

#include "core/queue.hpp"
#include "core/runtime.hpp"
#include "core/wake.hpp"
#include "media/message_channel.hpp"
#include "media/transfer.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovanel::media {

// What the receiving task and the sending task of one side tell each other about files that
// could not be saved. Only the sending task sends on the channel, so this side's NOT_SAVED
// frames go out through it. Both tasks run on one strand: nothing here is locked.
class FileReplies {
 public:
  // Receiving task: this side could not save the other side's file `file_id`; the other side is
  // told why.
  void could_not_save(std::uint32_t file_id, const std::string& reason);
  // Receiving task: the other side could not save our file `file_id`. The file being sent stops;
  // the row of one already sent turns Failed with `text`.
  void peer_could_not_save(std::uint32_t file_id, std::string text, TransferProgress& progress);

  // Sending task: `file_id` is being sent under the row `row`, until `finished`.
  void sending(std::uint32_t file_id, std::uint64_t row);
  void finished();
  // Why the other side could not save the file being sent, once it said so.
  const std::optional<std::string>& refused() const { return refused_; }
  // The frames waiting to be sent, oldest first.
  std::deque<std::vector<std::uint8_t>> take_frames() { return std::exchange(frames_, {}); }
  // Woken when a frame is waiting.
  const core::WakeSignal& frames_waiting() const { return frames_waiting_; }

 private:
  // Files sent earlier that the other side may still report on: it does so once it has taken
  // their END, moments later.
  static constexpr std::size_t remembered_files = 64;
  // Reports waiting to go out: a peer that sends file after file that cannot be saved here, and
  // reads nothing, gets no more than these.
  static constexpr std::size_t waiting_frames = 256;

  std::deque<std::vector<std::uint8_t>> frames_;
  core::WakeSignal frames_waiting_;
  std::optional<std::pair<std::uint32_t, std::uint64_t>> current_;
  std::optional<std::string> refused_;
  std::deque<std::pair<std::uint32_t, std::uint64_t>> sent_;
};

// Runs until the queue of paths ends, the task is cancelled (the receiving task does that when
// the channel closes) or a send finds the channel closed. A file cut off by the channel's close
// gets no ABORT and its row stays active, for the receiving task to mark. A queued path waits
// while `enabled` is false. Besides the files it sends the NOT_SAVED frames of `replies`, and a
// file that the other side could not save stops and fails with the other side's reason.
boost::asio::awaitable<void> send_files_task(core::Runtime& runtime, std::shared_ptr<MessageChannel> channel,
                                             core::Receiver<std::filesystem::path> outgoing,
                                             std::shared_ptr<TransferProgress> progress, Repaint repaint,
                                             TransfersEnabled enabled, std::shared_ptr<FileReplies> replies);

// The name a sent file is shown and announced under: the last component of the path (with
// invalid UTF-8 replaced), or "file" when the path has none.
std::string sent_file_name(const std::filesystem::path& path);

}  // namespace tovanel::media
