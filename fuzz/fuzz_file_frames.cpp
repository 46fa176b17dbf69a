// Any messages on the "files" channel, as the other computer may send them, through the real
// receiving task into a save folder: every file it keeps is complete, named inside the folder
// and listed as done; nothing partial is left behind; no row stays active once the channel has
// closed.
//
// Input: records of one byte (bit 0: sent as a text message), then a length-prefixed message.

#include "core/runtime.hpp"
#include "fuzz_support.hpp"
#include "media/receive_files.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace tovanel;

// The other computer's side of the channel: the messages of one input, then the close.
class ScriptedChannel final : public media::MessageChannel {
 public:
  explicit ScriptedChannel(std::deque<media::ChannelMessage> messages) : messages_(std::move(messages)) {}

  boost::asio::awaitable<core::Status> send(std::vector<std::uint8_t>) override { co_return core::Status{}; }

  boost::asio::awaitable<std::optional<media::ChannelMessage>> receive() override {
    if (messages_.empty()) {
      closed_ = true;
      co_return std::nullopt;
    }
    auto next = std::move(messages_.front());
    messages_.pop_front();
    co_return next;
  }

  bool closed() const override { return closed_; }

 private:
  std::deque<media::ChannelMessage> messages_;
  bool closed_ = false;
};

struct Fixture {
  core::Runtime runtime{1, 2};
  fs::path save_dir;

  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "tovanel-fuzz-files-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    save_dir = fs::path(pattern) / "in";
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(save_dir.parent_path(), ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& f = fixture();
  fuzz::Records in({data, size});
  std::deque<media::ChannelMessage> messages;
  while (!in.empty()) {
    const bool text = (in.byte() & 1) != 0;
    auto message = in.record();
    if (!message) break;
    messages.push_back(media::ChannelMessage{{message->begin(), message->end()}, text});
  }

  auto progress = std::make_shared<media::TransferProgress>();
  auto enabled = media::make_transfers_enabled();
  enabled->store(true);
  // Nothing to send: the sending task ends at once.
  auto outgoing = core::make_queue<fs::path>().second;
  boost::asio::co_spawn(
      f.runtime.executor(),
      media::receive_files_task(f.runtime, f.save_dir, std::make_shared<ScriptedChannel>(std::move(messages)),
                                std::move(outgoing), progress, {}, enabled),
      boost::asio::use_future)
      .get();

  std::set<fs::path> done;
  std::error_code ec;
  for (const auto& row : progress->snapshot()) {
    fuzz::require(row.incoming && row.state.kind != media::TransferState::Kind::Active);
    if (row.state.kind != media::TransferState::Kind::Done) continue;
    const fs::path path(row.path);
    fuzz::require(path.parent_path() == f.save_dir && done.insert(path).second);
    fuzz::require(fs::is_regular_file(path, ec) && fs::file_size(path, ec) == row.size &&
                  row.done == row.size);
  }
  // Nothing else: no partial file, nothing outside the rows.
  std::size_t kept = 0;
  for (const auto& entry : fs::directory_iterator(f.save_dir, ec)) {
    fuzz::require(entry.is_regular_file() && done.contains(entry.path()));
    ++kept;
  }
  fuzz::require(kept == done.size());
  fs::remove_all(f.save_dir, ec);
  return 0;
}
