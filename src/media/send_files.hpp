#pragma once
// Sends this side's files over the "files" channel, one after the other in queue order,
// keeping each file's row of the progress list up to date.

#include "core/queue.hpp"
#include "core/runtime.hpp"
#include "media/message_channel.hpp"
#include "media/transfer.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <string>

namespace tovanel::media {

// Runs until the queue of paths ends, the task is cancelled (the receiving task does that when
// the channel closes) or a send finds the channel closed. A file cut off by the channel's close
// gets no ABORT and its row stays active, for the receiving task to mark. A queued path waits
// while `enabled` is false.
boost::asio::awaitable<void> send_files_task(core::Runtime& runtime, std::shared_ptr<MessageChannel> channel,
                                             core::Receiver<std::filesystem::path> outgoing,
                                             std::shared_ptr<TransferProgress> progress, Repaint repaint,
                                             TransfersEnabled enabled);

// The name a sent file is shown and announced under: the last component of the path (with
// invalid UTF-8 replaced), or "file" when the path has none.
std::string sent_file_name(const std::filesystem::path& path);

}  // namespace tovanel::media
