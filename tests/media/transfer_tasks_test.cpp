// The receiving and sending tasks over an in-memory channel: whole files in both directions,
// the frames a sender puts on the wire, and what a receiver does with good and bad frames.

#include "core/runtime.hpp"
#include "media/file_names.hpp"
#include "media/receive_files.hpp"
#include "media/send_files.hpp"
#include "media/transfer.hpp"
#include "support/process.hpp"

#include "memory_channel.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

using namespace tovanel;
using namespace tovanel::media;
using namespace std::chrono_literals;
using testsupport::MemoryChannel;
using testsupport::TempDir;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Polls on the calling thread, so a condition must do its own locking. The condition is tested
// before the deadline, so it is tried at least once, and one that comes true during the last sleep
// still counts.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Writes `size` bytes of a pattern that differs for every seed and offset.
void write_pattern_file(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
  std::ofstream out(path, std::ios::binary);
  // 131072 words of 8 bytes: the file is written in blocks of 1 MiB.
  std::vector<std::uint64_t> block(1 << 17);
  // The xorshift below would stay at zero forever if it started there; adding 1 keeps seed 0 from
  // doing that.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::uint64_t written = 0; written < size;) {
    for (auto& v : block) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      v = x;
    }
    // The last block is cut to what remains, so a 10-byte file gets the first 10 bytes of its
    // block. Size 0 skips the loop and leaves the empty file that opening created.
    const auto n = std::min<std::uint64_t>(size - written, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    written += n;
  }
}

bool same_contents(const fs::path& a, const fs::path& b) {
  // A missing file makes file_size throw, which fails the test as well.
  if (fs::file_size(a) != fs::file_size(b)) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    // The last read comes up short and ends the loop, but its bytes are still counted and compared
    // first.
    if (fa.gcount() != fb.gcount()) return false;
    if (std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(fa.gcount())) != 0) return false;
  }
  return true;
}

// Comparing the whole set, rather than looking for one name, also catches stray files such as
// leftover partial ones.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

std::vector<std::uint8_t> start_frame(std::uint32_t file_id, const std::string& name, std::uint64_t size) {
  return build_frame(FileFrameKind::START, file_id, bytes_of(write_start_info({name, size})));
}

// One side of a session: the receiving task (which runs the sending task) on one channel end.
struct Side {
  TempDir save;
  // Initialised from save, which therefore has to be declared first. A test may point it
  // elsewhere, but only before start, which hands it to the task.
  fs::path save_dir = save.path();
  std::shared_ptr<TransferProgress> progress = std::make_shared<TransferProgress>();
  // The switch that holds transfers back; tests flip it while the task is running.
  TransfersEnabled enabled = make_transfers_enabled();
  // The sending end of the queue of outgoing paths. It is set by start, so nothing can be queued
  // before that.
  core::Sender<fs::path> files;
  // Shared with the repaint callback, which keeps its own reference and so does not depend on this
  // object's lifetime.
  std::shared_ptr<std::atomic<int>> repaints = std::make_shared<std::atomic<int>>(0);
  // Becomes ready when the receiving task returns, which the tests expect soon after the channel
  // closes.
  std::future<void> ended;
  asio::any_io_executor strand;  // the receiving task's

  void start(core::Runtime& rt, std::shared_ptr<MessageChannel> channel, bool enable = true) {
    auto [tx, rx] = core::make_queue<fs::path>();
    files = std::move(tx);
    // Set before the task is spawned, so the task cannot begin with the wrong setting.
    enabled->store(enable);
    strand = asio::make_strand(rt.io());
    ended = asio::co_spawn(
        strand,
        receive_files_task(
            rt, save_dir, std::move(channel), std::move(rx), progress, [r = repaints] { ++*r; }, enabled),
        asio::use_future);
  }

  std::vector<TransferEntry> rows() const { return progress->snapshot(); }

  // Asks for at least count rows as well as no active one: between two queued files nothing is
  // active, and without the count that gap would pass for the end.
  bool settled(std::size_t count) const {
    auto r = rows();
    if (r.size() < count) return false;
    return std::none_of(r.begin(), r.end(),
                        [](const TransferEntry& e) { return e.state.kind == TransferState::Kind::Active; });
  }

  // The first match in row order, so of two rows with the same name the earlier one is returned.
  std::optional<TransferEntry> row(const std::string& name) const {
    for (auto& e : rows())
      if (e.name == name) return e;
    return std::nullopt;
  }
};

// The raw other end of a channel: sends hand-made frames and records what arrives.
struct RawPeer {
  explicit RawPeer(std::shared_ptr<MemoryChannel> c) : channel(std::move(c)) {}

  std::shared_ptr<MemoryChannel> channel;
  // Guards received, which the recording coroutine fills on a runtime thread while the test reads
  // it.
  std::mutex mutex;
  std::vector<ChannelMessage> received;

  // Until this is called nothing is read, which lets a test make the channel fill up. The
  // coroutine holds a bare pointer to this peer, so the peer has to outlive its loop.
  void record(core::Runtime& rt) {
    asio::co_spawn(
        rt.executor(),
        [this]() -> asio::awaitable<void> {
          for (;;) {
            std::optional<ChannelMessage> m = co_await channel->receive();
            // An empty result means that the channel has closed and ends the loop.
            if (!m) break;
            // Taken only after the wait is over, so the lock is never held while the coroutine is
            // suspended.
            std::lock_guard lock(mutex);
            received.push_back(std::move(*m));
          }
        },
        asio::detached);
  }

  // Returns a copy, so the caller can walk through it while further messages arrive.
  std::vector<ChannelMessage> messages() {
    std::lock_guard lock(mutex);
    return received;
  }

  // Blocks until the send has completed, so frames enter the channel in the order of the calls. A
  // failed ASSERT here leaves only this method; the test itself goes on.
  void send(core::Runtime& rt, std::vector<std::uint8_t> bytes) {
    auto status = asio::co_spawn(rt.executor(), channel->send(std::move(bytes)), asio::use_future).get();
    ASSERT_TRUE(status);
  }

  void send_text(core::Runtime& rt, std::string text) {
    auto status = asio::co_spawn(rt.executor(), channel->send_text(std::move(text)), asio::use_future).get();
    ASSERT_TRUE(status);
  }
};

void expect_no_partial_files(const fs::path& dir) {
  for (const auto& name : names_in(dir)) EXPECT_FALSE(name.ends_with(".part")) << name;
}

}  // namespace

// Two full sides exchange files at once: A sends one while B sends two, so each side ends up with
// three rows, outgoing and incoming together.
TEST(FileTransfer, LargeFilesCrossBothWaysByteIdentical) {
  core::Runtime rt(4, 4);
  auto [a_end, b_end] = MemoryChannel::pair();
  Side a, b;
  a.start(rt, a_end);
  b.start(rt, b_end);

  TempDir source;
  const fs::path big = fs::path(source.path()) / "big.bin";
  const fs::path other = fs::path(source.path()) / "other way.dat";
  const fs::path small = fs::path(source.path()) / "small.txt";
  // At 16384 bytes a piece this is 19200 full pieces and a last one of 12345 bytes.
  constexpr std::uint64_t big_size = 300ull * 1024 * 1024 + 12345;  // not a whole number of pieces
  write_pattern_file(big, big_size, 1);
  write_pattern_file(other, 40ull * 1024 * 1024, 2);
  write_pattern_file(small, 10, 3);

  a.files.send(big);
  b.files.send(other);
  b.files.send(small);

  // While the big file travels, its rows only move forward.
  std::map<std::uint64_t, std::uint64_t> last_done;
  bool went_back = false;
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& rows : {a.rows(), b.rows()}) {
          for (const auto& r : rows) {
            // An id seen for the first time starts at 0 in the map, so its first reading can never
            // count as a step back.
            if (r.done < last_done[r.id] || r.done > r.size) went_back = true;
            last_done[r.id] = r.done;
          }
        }
        return a.settled(3) && b.settled(3);
      },
      240s));
  EXPECT_FALSE(went_back);

  EXPECT_TRUE(same_contents(big, fs::path(b.save.path()) / "big.bin"));
  EXPECT_TRUE(same_contents(other, fs::path(a.save.path()) / "other way.dat"));
  EXPECT_TRUE(same_contents(small, fs::path(a.save.path()) / "small.txt"));
  // An exact match of the folder also shows that no partial file was left beside the finished
  // ones.
  EXPECT_EQ(names_in(a.save.path()), (std::set<std::string>{"other way.dat", "small.txt"}));
  EXPECT_EQ(names_in(b.save.path()), (std::set<std::string>{"big.bin"}));

  const auto sent = a.row("big.bin");
  ASSERT_TRUE(sent);
  // The sender's row keeps the path of the source file, while the receiver's row below holds the
  // path where the file was saved. Only the last field, incoming, tells the direction.
  EXPECT_EQ(*sent, (TransferEntry{"big.bin", big.native(), TransferState::done(), sent->id, big_size,
                                  big_size, false}));
  const auto got = b.row("big.bin");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (TransferEntry{"big.bin", (fs::path(b.save.path()) / "big.bin").native(),
                                 TransferState::done(), got->id, big_size, big_size, true}));
  EXPECT_NE(got->id, sent->id);

  // Rows stand in the order they started; ids are drawn in that order.
  for (const auto& rows : {a.rows(), b.rows()}) {
    for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_LT(rows[i - 1].id, rows[i].id);
  }
  // B's files went out one after the other, in queue order.
  const auto b_rows = b.rows();
  std::vector<std::string> b_out;
  for (const auto& r : b_rows)
    if (!r.incoming) b_out.push_back(r.name);
  EXPECT_EQ(b_out, (std::vector<std::string>{"other way.dat", "small.txt"}));

  // Closing one end has to finish the tasks on both sides.
  a_end->close();
  ASSERT_EQ(a.ended.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(b.ended.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(a.settled(3));  // finished rows stay Done after the close
  EXPECT_EQ(a.row("big.bin")->state, TransferState::done());
}

TEST(FileTransfer, SenderFramesAndRows) {
  core::Runtime rt(2, 2);
  auto [b_end, peer_end] = MemoryChannel::pair();
  RawPeer peer{peer_end};
  // Recording starts before the sender does, so unread messages never hold it up.
  peer.record(rt);
  Side b;
  b.start(rt, b_end, false);

  TempDir source;
  const fs::path empty = fs::path(source.path()) / "empty.txt";
  const fs::path odd = fs::path(source.path()) / "odd.bin";
  const fs::path folder = fs::path(source.path()) / "folder";
  const fs::path missing = fs::path(source.path()) / "missing.txt";
  write_pattern_file(empty, 0, 1);
  // One byte more than a full piece, so the file must go out as 16384 bytes and then 1.
  write_pattern_file(odd, 16385, 2);
  fs::create_directory(folder);
  for (const auto& p : {empty, odd, folder, missing}) b.files.send(p);

  // Nothing starts while transfers are held back.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(b.rows().empty());
  EXPECT_TRUE(peer.messages().empty());

  b.enabled->store(true);
  // Rows can settle before the recorder has taken the last frames, so the wait covers both.
  ASSERT_TRUE(wait_until([&] { return b.settled(4) && peer.messages().size() >= 8; }));

  struct Expected {
    std::uint8_t kind;
    std::uint32_t file_id;
    std::size_t payload;
  };
  // Kinds are given as the numbers on the wire: 1 opens a file, 2 carries data, 3 ends it and 4
  // aborts it. The folder and the missing file use up ids 3 and 4 but send only an abort, with no
  // opening frame. An empty file has no data frame at all.
  const Expected expected[] = {{1, 1, 0}, {3, 1, 0}, {1, 2, 0}, {2, 2, 16384},
                               {2, 2, 1}, {3, 2, 0}, {4, 3, 0}, {4, 4, 0}};
  const auto messages = peer.messages();
  ASSERT_EQ(messages.size(), std::size(expected));
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_FALSE(messages[i].text);
    const auto frame = parse_frame(messages[i].bytes);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->kind, expected[i].kind) << i;
    EXPECT_EQ(frame->file_id, expected[i].file_id) << i;
    // Only data sizes are compared; the zeros listed for the other kinds are not checked.
    if (frame->kind == 2) {
      EXPECT_EQ(frame->payload.size(), expected[i].payload) << i;
    }
  }
  // Reads the file header out of the payload of message i. It is meant for opening frames, here
  // messages 0 and 2.
  const auto header = [&](std::size_t i) {
    const auto frame = parse_frame(messages[i].bytes);
    return read_start_info(
        std::string_view(reinterpret_cast<const char*>(frame->payload.data()), frame->payload.size()));
  };
  ASSERT_TRUE(header(0));
  EXPECT_EQ(*header(0), (StartInfo{"empty.txt", 0}));
  ASSERT_TRUE(header(2));
  EXPECT_EQ(*header(2), (StartInfo{"odd.bin", 16385}));

  const auto rows = b.rows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0],
            (TransferEntry{"empty.txt", empty.native(), TransferState::done(), rows[0].id, 0, 0, false}));
  EXPECT_EQ(rows[1],
            (TransferEntry{"odd.bin", odd.native(), TransferState::done(), rows[1].id, 16385, 16385, false}));
  EXPECT_EQ(rows[2], (TransferEntry{"folder", folder.native(),
                                    TransferState::failed("only files can be sent, not folders"), rows[2].id,
                                    0, 0, false}));
  EXPECT_EQ(rows[3].state, TransferState::failed("cannot open file: No such file or directory (os error 2)"));
  // Only one side draws ids in this test, so they must rise by exactly one, even across the files
  // that failed.
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i].id, rows[i - 1].id + 1);

  peer_end->close();
  ASSERT_EQ(b.ended.wait_for(10s), std::future_status::ready);
}

// The last named component is what gets sent; a trailing slash or dot is skipped. Where no name is
// left, as with the root or "..", the name is "file" and the parent folder is not looked up. A
// byte that is not valid UTF-8 becomes the replacement character.
TEST(FileTransfer, SentNames) {
  EXPECT_EQ(sent_file_name("/home/u/report.pdf"), "report.pdf");
  EXPECT_EQ(sent_file_name("dir/sub/"), "sub");
  EXPECT_EQ(sent_file_name("dir/sub/."), "sub");
  EXPECT_EQ(sent_file_name("dir/.."), "file");
  EXPECT_EQ(sent_file_name("/"), "file");
  EXPECT_EQ(sent_file_name(""), "file");
  EXPECT_EQ(sent_file_name("."), "file");
  EXPECT_EQ(sent_file_name("/tmp/bad\xFFname"), "bad\uFFFDname");
}

TEST(FileTransfer, FramesBeforeEnablingAndMalformedMessagesAreDropped) {
  core::Runtime rt(2, 2);
  auto [b_end, peer_end] = MemoryChannel::pair();
  RawPeer peer{peer_end};
  Side b;
  const fs::path save = fs::path(b.save.path()) / "new" / "Downloads";  // made with its parents on demand
  // Has to be set before start, since the task gets its folder there.
  b.save_dir = save;
  b.start(rt, b_end, false);

  peer.send(rt, start_frame(1, "early.txt", 3));
  peer.send(rt, build_frame(FileFrameKind::DATA, 1, bytes_of("abc")));
  // Once the receiving task has taken both, a step queued on its strand runs after the step
  // that looked at the last one. Every message is dropped, so none of them causes a repaint.
  ASSERT_TRUE(wait_until([&] { return peer_end->buffered() == 0; }));
  asio::post(b.strand, asio::use_future([] {})).get();
  EXPECT_EQ(*b.repaints, 0);
  b.enabled->store(true);

  // The file that began too early is not in flight, so the rest of it is ignored.
  peer.send(rt, build_frame(FileFrameKind::DATA, 1, bytes_of("abc")));
  peer.send(rt, build_frame(FileFrameKind::END, 1));
  // The explicit length of 7 keeps the zero bytes, at the first of which the string would
  // otherwise end. The content is laid out like an opening frame, but it arrives as text and so
  // must be ignored.
  peer.send_text(rt, std::string("\x01\x00\x00\x00\x09{}", 7));
  // Shorter than a kind byte and a four-byte file id, so it cannot be a frame; the next message
  // has no bytes at all.
  peer.send(rt, {1, 0, 0, 0});
  peer.send(rt, {});
  peer.send(rt, build_frame(static_cast<FileFrameKind>(0), 2, bytes_of("x")));
  peer.send(rt, build_frame(static_cast<FileFrameKind>(5), 2, bytes_of("x")));
  peer.send(rt, build_frame(static_cast<FileFrameKind>(255), 2));

  // Messages are read in order, so once this file is done every bad one before it has been
  // handled, and the task has survived them.
  peer.send(rt, start_frame(3, "late.txt", 3));
  peer.send(rt, build_frame(FileFrameKind::DATA, 3, {}));  // an empty piece is accepted and adds nothing
  peer.send(rt, build_frame(FileFrameKind::DATA, 3, bytes_of("xyz")));
  peer.send(rt, build_frame(FileFrameKind::END, 3));
  ASSERT_TRUE(wait_until([&] { return b.settled(1); }));

  const auto rows = b.rows();
  // One row in total: neither the early file nor a malformed message may have added another.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "late.txt");
  EXPECT_EQ(rows[0].state, TransferState::done());
  EXPECT_EQ(names_in(save), std::set<std::string>{"late.txt"});

  peer_end->close();
  ASSERT_EQ(b.ended.wait_for(10s), std::future_status::ready);
}

TEST(FileTransfer, FailedReceivesLeaveNoPartialFile) {
  core::Runtime rt(2, 2);
  auto [b_end, peer_end] = MemoryChannel::pair();
  RawPeer peer{peer_end};
  Side b;
  b.start(rt, b_end);

  // Announces 3 bytes and sends 4. The piece that goes over the limit is not counted, so the row
  // stays at 0 done.
  peer.send(rt, start_frame(1, "over.bin", 3));
  peer.send(rt, build_frame(FileFrameKind::DATA, 1, bytes_of("abcd")));
  peer.send(rt, build_frame(FileFrameKind::END, 1));  // no longer in flight: ignored

  // Ends after 3 of 10 bytes; unlike the file before, its row keeps the 3 that arrived.
  peer.send(rt, start_frame(2, "short.bin", 10));
  peer.send(rt, build_frame(FileFrameKind::DATA, 2, bytes_of("abc")));
  peer.send(rt, build_frame(FileFrameKind::END, 2));

  peer.send(rt, start_frame(3, "gone.bin", 10));
  peer.send(rt, build_frame(FileFrameKind::DATA, 3, bytes_of("abc")));
  // The payload of an abort is not shown: the row gets a fixed text instead.
  peer.send(rt, build_frame(FileFrameKind::ABORT, 3, bytes_of("ignored payload")));

  // Neither header is usable, the second for want of a size, so id 4 never gets a row. That leaves
  // five rows, for ids 1, 2, 3, 5 and 6.
  peer.send(rt, build_frame(FileFrameKind::START, 4, bytes_of("not json")));
  peer.send(rt, build_frame(FileFrameKind::START, 4, bytes_of("{\"name\":\"nosize.txt\"}")));

  peer.send(rt, start_frame(5, "empty.txt", 0));
  peer.send(rt, build_frame(FileFrameKind::END, 5));

  peer.send(rt, start_frame(6, "first.txt", 5));
  // Fails the file already using the id, and the new one gets no row either.
  peer.send(rt, start_frame(6, "second.txt", 5));  // reuses a file id in flight

  ASSERT_TRUE(wait_until([&] { return b.settled(5); }));
  const auto rows = b.rows();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].state, TransferState::failed("sender sent more data than it announced"));
  EXPECT_EQ(rows[0].done, 0u);
  EXPECT_EQ(rows[1].state, TransferState::failed("file arrived incomplete"));
  EXPECT_EQ(rows[1].done, 3u);
  EXPECT_EQ(rows[2].state, TransferState::failed("Cancelled by sender"));
  EXPECT_EQ(rows[3], (TransferEntry{"empty.txt", (fs::path(b.save.path()) / "empty.txt").native(),
                                    TransferState::done(), rows[3].id, 0, 0, true}));
  EXPECT_EQ(rows[4].name, "first.txt");
  EXPECT_EQ(rows[4].state, TransferState::failed("too many files at once"));
  EXPECT_EQ(names_in(b.save.path()), std::set<std::string>{"empty.txt"});

  // A file cut off by the channel's close, and a file of this side on its way out.
  peer.send(rt, start_frame(7, "half.bin", 100));
  peer.send(rt, build_frame(FileFrameKind::DATA, 7, std::vector<std::uint8_t>(50, 7)));
  TempDir source;
  const fs::path outgoing = fs::path(source.path()) / "out.bin";
  // The peer in this test reads nothing, so the file cannot finish and is still on its way when
  // the channel closes.
  write_pattern_file(outgoing, 8ull * 1024 * 1024, 4);  // more than the channel buffers unread
  b.files.send(outgoing);
  // Waits until both files are truly under way, so that the close below interrupts a receive and a
  // send.
  ASSERT_TRUE(wait_until([&] {
    const auto in = b.row("half.bin");
    const auto out = b.row("out.bin");
    return in && in->done == 50 && out && out->done > 0;
  }));
  ASSERT_TRUE(fs::exists(fs::path(b.save.path()) / "half.bin.part"));

  peer_end->close();
  ASSERT_EQ(b.ended.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(b.row("half.bin")->state, TransferState::failed("Connection closed"));
  // The file on its way out ends with the receiving side's text, not a failed send's.
  EXPECT_EQ(b.row("out.bin")->state, TransferState::failed("Connection closed"));
  expect_no_partial_files(b.save.path());
  EXPECT_EQ(names_in(b.save.path()), std::set<std::string>{"empty.txt"});
}

TEST(FileTransfer, AFileThatCannotBeSavedShowsItsRowAsFailedWithTheReason) {
  core::Runtime rt(2, 2);
  auto [b_end, peer_end] = MemoryChannel::pair();
  RawPeer peer{peer_end};
  peer.record(rt);
  Side b;
  // The save folder cannot be made: a plain file stands where one of its parents should be.
  const fs::path blocker = fs::path(b.save.path()) / "blocker";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // task starts.
  std::ofstream(blocker) << "not a folder";
  b.save_dir = blocker / "Downloads";
  b.start(rt, b_end);

  peer.send(rt, start_frame(1, "photo.jpg", 5));
  peer.send(rt, build_frame(FileFrameKind::DATA, 1, bytes_of("abcde")));
  peer.send(rt, build_frame(FileFrameKind::END, 1));
  ASSERT_TRUE(wait_until([&] { return b.settled(1); }));
  auto rows = b.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "photo.jpg");
  // Even a file that was never created shows the path it would have had.
  EXPECT_EQ(rows[0].path, (b.save_dir / "photo.jpg").native());
  EXPECT_EQ(rows[0].state.kind, TransferState::Kind::Failed);
  // Only the beginning is compared, because the rest is the system's own wording.
  EXPECT_TRUE(rows[0].state.text.starts_with("cannot create the downloads folder: ")) << rows[0].state.text;
  EXPECT_EQ(rows[0].size, 5u);
  EXPECT_EQ(rows[0].done, 0u);
  EXPECT_TRUE(rows[0].incoming);
  // The sender hears why, so that its row does not say "Sent".
  ASSERT_TRUE(wait_until([&] { return !peer.messages().empty(); }));
  const auto replies = peer.messages();
  const auto reply = parse_frame(replies[0].bytes);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, static_cast<std::uint8_t>(FileFrameKind::NOT_SAVED));
  EXPECT_EQ(reply->file_id, 1u);
  // The sender is told exactly the text that stands in the local row.
  EXPECT_EQ(std::string(reply->payload.begin(), reply->payload.end()), rows[0].state.text);

  // Once the folder can be made, the next file arrives; the failed one stays as it was.
  fs::remove(blocker);
  peer.send(rt, start_frame(2, "next.txt", 2));
  peer.send(rt, build_frame(FileFrameKind::DATA, 2, bytes_of("ok")));
  peer.send(rt, build_frame(FileFrameKind::END, 2));
  ASSERT_TRUE(wait_until([&] { return b.settled(2); }));
  rows = b.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].state.kind, TransferState::Kind::Failed);
  EXPECT_EQ(rows[1].state, TransferState::done());
  EXPECT_EQ(names_in(b.save_dir), std::set<std::string>{"next.txt"});

  peer_end->close();
  ASSERT_EQ(b.ended.wait_for(10s), std::future_status::ready);
}

// Every file this side gives up, except one its sender cancelled, is reported back with the
// reason, once; a file saved, or cut off by the channel's close, is not.
TEST(FileTransfer, EveryFileThatCouldNotBeSavedIsReportedToItsSender) {
  core::Runtime rt(2, 2);
  auto [b_end, peer_end] = MemoryChannel::pair();
  RawPeer peer{peer_end};
  peer.record(rt);
  Side b;
  b.start(rt, b_end);
  // Ids 1, 2 and 4 fail on this side and call for a report. Id 3 is cancelled by its sender, id 5
  // is saved, and id 6 is still open when the channel closes.
  peer.send(rt, start_frame(1, "over.bin", 3));
  peer.send(rt, build_frame(FileFrameKind::DATA, 1, bytes_of("abcd")));
  peer.send(rt, start_frame(2, "short.bin", 10));
  peer.send(rt, build_frame(FileFrameKind::END, 2));
  peer.send(rt, start_frame(3, "gone.bin", 10));
  peer.send(rt, build_frame(FileFrameKind::ABORT, 3));
  peer.send(rt, build_frame(FileFrameKind::START, 4, bytes_of("not json")));
  peer.send(rt, start_frame(5, "fine.txt", 0));
  peer.send(rt, build_frame(FileFrameKind::END, 5));
  peer.send(rt, start_frame(6, "cut.bin", 10));
  // Five rows, as the bad header has none, and three reports. The row of cut.bin shows that its
  // opening frame was read before the close.
  ASSERT_TRUE(wait_until([&] { return b.rows().size() == 5 && peer.messages().size() >= 3; }));
  peer_end->close();
  ASSERT_EQ(b.ended.wait_for(10s), std::future_status::ready);

  std::vector<std::pair<std::uint32_t, std::string>> replies;
  const auto messages = peer.messages();
  for (const auto& m : messages) {
    const auto frame = parse_frame(m.bytes);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->kind, static_cast<std::uint8_t>(FileFrameKind::NOT_SAVED));
    replies.emplace_back(frame->file_id, std::string(frame->payload.begin(), frame->payload.end()));
  }
  // Exactly three: a report for the cancelled, the saved or the interrupted file would make it
  // more.
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0], std::make_pair(1u, std::string("sender sent more data than it announced")));
  EXPECT_EQ(replies[1], std::make_pair(2u, std::string("file arrived incomplete")));
  // A file without a row is still reported, under the id from its frame.
  EXPECT_EQ(replies[2].first, 4u);
  EXPECT_TRUE(replies[2].second.starts_with("bad file header: ")) << replies[2].second;
}

// The other side could not save a file of ours: the one on its way stops within a frame and ends
// with an ABORT, one already sent turns from Done to Failed, and a report about a file this side
// never sent changes nothing. Either row says why.
TEST(FileTransfer, AFileTheOtherSideCouldNotSaveFailsAtTheSender) {
  core::Runtime rt(2, 2);
  auto [b_end, peer_end] = MemoryChannel::pair();
  RawPeer peer{peer_end};
  Side b;
  b.start(rt, b_end);
  // Builds the report that a receiver sends back, with the reason as its payload.
  const auto not_saved = [](std::uint32_t file_id, std::string_view reason) {
    return build_frame(FileFrameKind::NOT_SAVED, file_id, bytes_of(reason));
  };
  TempDir source;
  const fs::path big = fs::path(source.path()) / "big.bin";
  const fs::path small = fs::path(source.path()) / "small.txt";
  // 8 MiB make 512 pieces of 16384 bytes, far more than the channel takes while nobody reads.
  write_pattern_file(big, 8ull * 1024 * 1024, 5);
  write_pattern_file(small, 10, 6);

  // The peer reads nothing yet: the sender waits once the channel holds its high mark.
  b.files.send(big);
  ASSERT_TRUE(wait_until([&] { return b_end->buffered() > (1u << 20); }));
  // Sent while the sender is stuck and before anyone reads; the other way round, the whole file
  // might be gone before the report arrives. The id is 1 because this is the first file that side
  // sends.
  peer.send(rt, not_saved(1, "cannot write file: No space left on device (os error 28)"));
  peer.record(rt);
  ASSERT_TRUE(wait_until([&] { return b.settled(1); }));
  EXPECT_EQ(b.rows()[0].state,
            TransferState::failed("The other computer could not save the file: cannot write "
                                  "file: No space left on device (os error 28)"));
  // The row may fail before the last frames have been read, so this waits until the abort is the
  // latest message.
  ASSERT_TRUE(wait_until([&] {
    const auto m = peer.messages();
    return !m.empty() && parse_frame(m.back().bytes)->kind == static_cast<std::uint8_t>(FileFrameKind::ABORT);
  }));
  const auto sent = peer.messages();
  const auto data_frames = std::count_if(sent.begin(), sent.end(), [](const ChannelMessage& m) {
    return parse_frame(m.bytes)->kind == static_cast<std::uint8_t>(FileFrameKind::DATA);
  });
  // A file sent to its end would give 512 data frames, so anything less shows that it was cut
  // short.
  EXPECT_LT(data_frames, 8 * 1024 * 1024 / 16384) << "the file went on after the report";

  b.files.send(small);
  ASSERT_TRUE(wait_until([&] { return b.settled(2); }));
  EXPECT_EQ(b.rows()[1].state, TransferState::done());
  // No file has the id 77. It goes ahead of the real report, so by the time the row changes it has
  // already been read, and the row count below shows that it added nothing.
  peer.send(rt, not_saved(77, "about a file never sent"));
  peer.send(rt, not_saved(2, "cannot save file: Permission denied (os error 13)"));
  ASSERT_TRUE(wait_until([&] { return b.rows()[1].state.kind == TransferState::Kind::Failed; }));
  EXPECT_EQ(b.rows()[1].state.text,
            "The other computer could not save the file: cannot save file: Permission denied (os error 13)");
  EXPECT_EQ(b.rows().size(), 2u);

  // Later words about files that have failed already change nothing: each row keeps its first
  // reason. The START after them is read after them, so its row shows they have been read.
  peer.send(rt, not_saved(1, "a later word about the big file"));
  peer.send(rt, not_saved(2, "a later word about the small file"));
  // The peer numbers its own files, so this id 1 has nothing to do with the big file, which was
  // number 1 in the other direction.
  peer.send(rt, start_frame(1, "marker.txt", 1));
  ASSERT_TRUE(wait_until([&] { return b.rows().size() == 3; }));
  EXPECT_EQ(
      b.rows()[0].state.text,
      "The other computer could not save the file: cannot write file: No space left on device (os error 28)");
  EXPECT_EQ(b.rows()[1].state.text,
            "The other computer could not save the file: cannot save file: Permission denied (os error 13)");

  peer_end->close();
  ASSERT_EQ(b.ended.wait_for(10s), std::future_status::ready);
}

TEST(FileTransfer, AtMostSixteenFilesInFlight) {
  core::Runtime rt(2, 2);
  auto [b_end, peer_end] = MemoryChannel::pair();
  RawPeer peer{peer_end};
  Side b;
  b.start(rt, b_end);
  // All 17 are opened before any is finished; if each ended before the next began, the limit of 16
  // would never be reached.
  for (std::uint32_t id = 1; id <= 17; ++id) peer.send(rt, start_frame(id, "f" + std::to_string(id), 1));
  for (std::uint32_t id = 1; id <= 17; ++id) {
    // File 17 was refused, so its data and end frames have no file to go to and must be ignored.
    peer.send(rt, build_frame(FileFrameKind::DATA, id, bytes_of("z")));
    peer.send(rt, build_frame(FileFrameKind::END, id));
  }
  ASSERT_TRUE(wait_until([&] { return b.settled(16); }));
  const auto rows = b.rows();
  // The refused file leaves no row, not even a failed one.
  ASSERT_EQ(rows.size(), 16u);
  for (const auto& r : rows) EXPECT_EQ(r.state, TransferState::done()) << r.name;
  EXPECT_FALSE(fs::exists(fs::path(b.save.path()) / "f17"));
  peer_end->close();
  ASSERT_EQ(b.ended.wait_for(10s), std::future_status::ready);
}

TEST(FileTransfer, ReceivedNamesStayInTheSaveFolder) {
  core::Runtime rt(2, 2);
  auto [c_end, c_peer_end] = MemoryChannel::pair();
  RawPeer c_peer{c_peer_end};
  Side c;
  c.start(rt, c_end);

  TempDir outside;
  // Lies outside the save folder and is the target of the symbolic link below, so writing through
  // the link would change it.
  const fs::path target = fs::path(outside.path()) / "victim.txt";
  write_pattern_file(target, 4, 9);
  std::string long_name;
  // Three bytes a character, so a name cut at a byte limit could easily end in the middle of one.
  for (int i = 0; i < 190; ++i) long_name += "\u6587";  // 574 bytes
  long_name += ".pdf";

  struct Case {
    std::string sent;
    std::string stored;  // empty: checked separately
  };
  // Path parts are dropped with either kind of slash, control characters become underscores, and
  // con, a device name on Windows, gets a prefix. A taken name gets a number before its extension.
  const std::vector<Case> cases = {
      {"../../victim.txt", "victim.txt"},
      {"/etc/passwd", "passwd"},
      {"..\\..\\win.ini", "win.ini"},
      {"a\x01"
       "b\x1b"
       ".txt",
       "a_b_.txt"},
      {"con.txt", "_con.txt"},
      {"..", "file"},
      {"photo.jpg", "photo.jpg"},
      {"photo.jpg", "photo (2).jpg"},  // the first one's partial file still blocks the name
      {"link.txt", "link (2).txt"},    // a symbolic link already has the plain name
      {long_name, ""},
  };
  ASSERT_EQ(::symlink(target.c_str(), (fs::path(c.save.path()) / "link.txt").c_str()), 0);

  std::uint32_t id = 1;
  // Every file is opened before any is finished, so the first photo.jpg exists only as a partial
  // file when the second one asks for the name.
  for (const auto& cs : cases) c_peer.send(rt, start_frame(id++, cs.sent, 2));
  for (std::uint32_t i = 1; i < id; ++i) {
    c_peer.send(rt, build_frame(FileFrameKind::DATA, i, bytes_of("ok")));
    c_peer.send(rt, build_frame(FileFrameKind::END, i));
  }
  ASSERT_TRUE(wait_until([&] { return c.settled(cases.size()); }));

  const auto rows = c.rows();
  ASSERT_EQ(rows.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(rows[i].state, TransferState::done()) << cases[i].sent;
    const fs::path stored = rows[i].path;
    // Holds for every case, whatever folders the sent name asked for.
    EXPECT_EQ(stored.parent_path(), fs::path(c.save.path())) << cases[i].sent;
    if (!cases[i].stored.empty()) {
      EXPECT_EQ(stored.filename(), cases[i].stored) << cases[i].sent;
    }
    EXPECT_EQ(fs::file_size(stored), 2u);
  }
  const std::string long_stored = fs::path(rows.back().path).filename().string();
  // The name is shortened before the extension and between whole characters, so it still ends in a
  // complete character and .pdf.
  EXPECT_LE(long_stored.size(), file_name_max_bytes);
  EXPECT_TRUE(long_stored.ends_with("\u6587.pdf")) << long_stored;
  EXPECT_EQ(rows.back().name, received_file_name(long_name));  // the row shows the cleaned name

  std::ifstream untouched(target, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(untouched)), {});
  // The target still has its 4 bytes and not the 2 that were sent, so the link was neither
  // followed nor written through.
  EXPECT_EQ(content.size(), 4u);
  EXPECT_NE(content, "ok");
  expect_no_partial_files(c.save.path());

  c_peer_end->close();
  ASSERT_EQ(c.ended.wait_for(10s), std::future_status::ready);
}
