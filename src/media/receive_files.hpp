#pragma once
// The one task per session and side that owns the "files" channel: it receives the other
// side's files into the save folder (under a ".part" name until complete) and runs the task
// that sends this side's files.

#include "core/queue.hpp"
#include "core/runtime.hpp"
#include "media/message_channel.hpp"
#include "media/transfer.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>

namespace tovanel::media {

inline constexpr std::size_t max_incoming_files = 16;

// Runs until the channel closes. Messages are dropped while `enabled` is false. A file that
// cannot be saved here is reported to its sender (NOT_SAVED), and the other side's reports fail
// the rows of this side's files. When it ends it stops the sending task, deletes every partial
// file and fails every row still active with "Connection closed". Runs on its caller's executor, which must
// be a strand: the sending task it starts runs on the same strand.
boost::asio::awaitable<void> receive_files_task(core::Runtime& runtime, std::filesystem::path save_dir,
                                                std::shared_ptr<MessageChannel> channel,
                                                core::Receiver<std::filesystem::path> outgoing,
                                                std::shared_ptr<TransferProgress> progress, Repaint repaint,
                                                TransfersEnabled enabled);

}  // namespace tovanel::media
