// File transfer over a real "files" data channel between two processes: this test plays the host
// and runs the session's receiving task (with its sending task) on its end of the channel;
// tovanel-test-peer plays the viewer and does the same on its end. They meet through
// tovanel-test-server on 127.0.0.1.

#include "core/runtime.hpp"
#include "media/receive_files.hpp"
#include "media/transfer.hpp"
#include "session/files_channel.hpp"
#include "session/peer/peer.hpp"
#include "session/signal.hpp"
#include "support/process.hpp"
#include "support/test_server.hpp"
#include "waits.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

using namespace tovanel;
using namespace tovanel::session;
using namespace tovanel::testsupport;
using namespace std::chrono_literals;
using media::TransferEntry;
using media::TransferState;
using protocol::ClientMsg;
using protocol::ServerMsg;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t big_size = 200ull * 1024 * 1024;
// Not a multiple of the 16 KiB piece, so the last DATA frame is a short one.
constexpr std::uint64_t small_size = 3ull * 1024 * 1024 + 777;
constexpr auto transfer_limit = 600s;

template <class T>
std::optional<T> receive_within(core::Receiver<T>& rx, std::chrono::milliseconds limit) {
  T v;
  if (rx.receive_for(limit, v) != core::Receiver<T>::Wait::item) return std::nullopt;
  return v;
}

// Bytes from a seeded generator, so that a piece out of place or repeated changes the hash.
void write_generated(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block(128 * 1024);
  std::uint64_t state = seed;
  for (std::uint64_t written = 0; written < size;) {
    for (auto& word : block) {
      state += 0x9e3779b97f4a7c15ull;
      std::uint64_t z = state;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      word = z ^ (z >> 31);
    }
    const auto n = std::min<std::uint64_t>(size - written, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    written += n;
  }
  if (!out.flush()) throw std::runtime_error("could not write " + path.native());
}

std::string sha256_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "missing";
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(in.gcount()));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", digest[i]);
    hex += b;
  }
  return hex;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().native());
  std::sort(out.begin(), out.end());
  return out;
}

// One row as seen at one moment, from either side.
struct RowSeen {
  std::uint64_t id = 0;
  bool incoming = false;
  std::uint64_t size = 0;
  std::uint64_t done = 0;
  std::string state;  // "Active", "Done" or Failed("...")
};

// Every row only moves forward: its bytes done never shrink nor pass its size, and once it has
// left Active it changes no more. Gives the problems found, one a line.
class ProgressChecker {
 public:
  void see(const RowSeen& row) {
    auto [it, fresh] = last_.try_emplace(row.id, row);
    if (fresh) return;
    const RowSeen& before = it->second;
    if (before.state != "Active" && (row.state != before.state || row.done != before.done))
      problems_ << "row " << row.id << " changed after " << before.state << "\n";
    if (row.done < before.done)
      problems_ << "row " << row.id << " went back from " << before.done << " to " << row.done << "\n";
    if (row.size > 0 && row.done > row.size) problems_ << "row " << row.id << " passed its size\n";
    it->second = row;
  }
  std::string problems() const { return problems_.str(); }
  const std::map<std::uint64_t, RowSeen>& last() const { return last_; }

 private:
  std::map<std::uint64_t, RowSeen> last_;
  std::ostringstream problems_;
};

RowSeen seen_of(const TransferEntry& e) {
  return {e.id, e.incoming, e.size, e.done, media::describe(e.state)};
}

// "row <id> <in|out> <size> <done> <state>" from tovanel-test-peer.
std::optional<RowSeen> parse_row(const std::string& line) {
  std::istringstream in(line);
  std::string word, direction;
  RowSeen row;
  if (!(in >> word >> row.id >> direction >> row.size >> row.done) || word != "row") return std::nullopt;
  row.incoming = direction == "in";
  std::getline(in >> std::ws, row.state);
  return row;
}

class FilesOverPeer : public ::testing::Test {
 protected:
  core::Runtime rt{3};

  template <class F>
  auto run(F f) {
    return run_to_end(rt, std::move(f));
  }

  // The host's side of a session, played by this test, with tovanel-test-peer as the viewer.
  struct HostFiles {
    session::SignalLink link;
    ChildProcess viewer;
    std::optional<Peer> peer;
    DataChannelPtr files;
    std::shared_ptr<media::TransferProgress> progress = std::make_shared<media::TransferProgress>();
    core::Sender<fs::path> paths;
    std::future<void> receiving;
  };

  // Registers, starts the viewer (`viewer_args` after its server and ID; `wrapper` in front of the
  // program), makes the host's tracks and channels with the receiving task on "files" saving into
  // `host_saves`, runs offer and answer, and waits for "files" to open.
  void open(HostFiles& h, TestServer& server, const fs::path& host_saves,
            const std::vector<std::string>& wrapper, const std::vector<std::string>& viewer_args) {
    auto linked = run([&] { return connect_signalling(server.url()); });
    ASSERT_TRUE(linked) << linked.error().to_string();
    h.link = std::move(*linked);
    h.link.outgoing.send(ClientMsg::Register{});
    auto reg = receive_within(h.link.incoming, 15s);
    ASSERT_TRUE(reg && std::holds_alternative<ServerMsg::Registered>(*reg));
    std::vector<std::string> argv = wrapper;
    argv.insert(argv.end(), {built_program("tests/session/tovanel-test-peer"), "--server", server.url(),
                             "--id", std::get<ServerMsg::Registered>(*reg).id});
    argv.insert(argv.end(), viewer_args.begin(), viewer_args.end());
    h.viewer = ChildProcess::start(argv);
    auto incoming = receive_within(h.link.incoming, 30s);
    ASSERT_TRUE(incoming && std::holds_alternative<ServerMsg::Incoming>(*incoming));
    const auto in = std::get<ServerMsg::Incoming>(*incoming);

    // The host's side of a session: tracks, "control" then "files", the receiving task on "files".
    auto options = PeerOptions::defaults();
    options.bind_addresses = {"127.0.0.1"};
    auto peer = create_peer_connection(in.ice_servers, options);
    ASSERT_TRUE(peer) << peer.error().to_string();
    h.peer = std::move(*peer);
    ASSERT_TRUE(h.peer->pc->add_track({MediaKind::Video, "tovanel-screen", "tovanel-screen-video"}));
    ASSERT_TRUE(h.peer->pc->add_track({MediaKind::Audio, "tovanel-screen", "tovanel-screen-audio"}));
    ASSERT_TRUE(h.peer->pc->create_data_channel("control"));
    auto files = h.peer->pc->create_data_channel("files");
    ASSERT_TRUE(files);
    h.files = *files;

    auto enabled = media::make_transfers_enabled();
    enabled->store(true);
    auto [paths, outgoing] = core::make_queue<fs::path>();
    h.paths = std::move(paths);
    // Every argument of the coroutine has its parameter's own type: GCC 12 mishandles a converted
    // temporary passed by value to a coroutine.
    std::shared_ptr<media::MessageChannel> channel = std::make_shared<FilesChannel>(h.files, enabled);
    media::Repaint repaint;
    h.receiving = asio::co_spawn(asio::make_strand(rt.io()),
                                 media::receive_files_task(rt, host_saves, std::move(channel),
                                                           std::move(outgoing), h.progress, repaint, enabled),
                                 asio::use_future);

    auto offered = run([&]() -> asio::awaitable<core::Result<std::string>> {
      if (auto st = co_await h.peer->pc->create_offer(); !st) co_return st.error();
      co_return co_await create_local_description(*h.peer);
    });
    ASSERT_TRUE(offered) << offered.error().to_string();
    h.link.outgoing.send(ClientMsg::Signal{in.session, protocol::SignalPayload::Offer{*offered}});
    std::optional<ServerMsg> reply;
    while ((reply = receive_within(h.link.incoming, 30s)) &&
           !std::holds_alternative<ServerMsg::Signal>(*reply)) {
    }
    ASSERT_TRUE(reply) << "no answer";
    auto applied = run(
        [&] { return apply_remote_description(*h.peer, std::get<ServerMsg::Signal>(*reply).payload.sdp()); });
    ASSERT_TRUE(applied) << applied.error().to_string();

    // The sending task sends at once, and a send before the channel is open fails the file.
    const auto open_by = std::chrono::steady_clock::now() + 30s;
    while (!h.files->is_open() && std::chrono::steady_clock::now() < open_by)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(h.files->is_open()) << "the files channel did not open";
  }

  // Closing the connection ends the receiving task, with nothing left active.
  void close(HostFiles& h) {
    h.paths.reset();
    run_to_end(rt, [&] { return h.peer->pc->close(); });
    EXPECT_EQ(h.receiving.wait_for(30s), std::future_status::ready);
    h.viewer.stop();
  }
};

TEST_F(FilesOverPeer, LargeFileOneWayWhileSmallerFileGoesTheOther) {
  TempDir work;
  const fs::path sources = fs::path(work.path()) / "sources";
  const fs::path host_saves = fs::path(work.path()) / "host";
  const fs::path viewer_saves = fs::path(work.path()) / "viewer";
  fs::create_directories(sources);
  const fs::path big = sources / "big.bin";
  const fs::path small = sources / "small notes.txt";
  write_generated(big, big_size, 1);
  write_generated(small, small_size, 2);

  TestServer server;
  HostFiles h;
  open(h, server, host_saves, {}, {"--save-dir", viewer_saves.native(), "--send", small.native()});
  if (HasFatalFailure()) return;
  h.paths.send(big);

  // Both rows of this side, watched while the bytes flow, and the viewer's rows from its lines.
  ProgressChecker host_rows, viewer_rows;
  auto viewer_lines = [&](std::chrono::milliseconds wait) {
    while (auto line = h.viewer.read_line(wait)) {
      if (auto row = parse_row(*line)) viewer_rows.see(*row);
      wait = 0ms;
    }
  };
  auto finished = [](const ProgressChecker& rows) {
    int done = 0;
    for (const auto& [id, row] : rows.last()) {
      if (row.state == "Active") return false;
      ++done;
    }
    return done == 2;
  };
  const auto deadline = std::chrono::steady_clock::now() + transfer_limit;
  while (std::chrono::steady_clock::now() < deadline && !(finished(host_rows) && finished(viewer_rows))) {
    for (const auto& e : h.progress->snapshot()) host_rows.see(seen_of(e));
    viewer_lines(20ms);
  }
  for (const auto& e : h.progress->snapshot()) host_rows.see(seen_of(e));
  EXPECT_EQ(host_rows.problems(), "");
  EXPECT_EQ(viewer_rows.problems(), "");

  // Each side sent one file and received the other, and both rows of each side ended Done.
  for (const auto* rows : {&host_rows, &viewer_rows}) {
    ASSERT_EQ(rows->last().size(), 2u);
    for (const auto& [id, row] : rows->last()) {
      const bool host_side = rows == &host_rows;
      const std::uint64_t want = row.incoming == host_side ? small_size : big_size;
      EXPECT_EQ(row.state, "Done") << "row " << id;
      EXPECT_EQ(row.size, want) << "row " << id;
      EXPECT_EQ(row.done, want) << "row " << id;
    }
  }
  // Byte-identical under the sent names, with no partial file left beside them.
  EXPECT_EQ(names_in(viewer_saves), std::vector<std::string>{"big.bin"});
  EXPECT_EQ(names_in(host_saves), std::vector<std::string>{"small notes.txt"});
  EXPECT_EQ(sha256_of(viewer_saves / "big.bin"), sha256_of(big));
  EXPECT_EQ(sha256_of(host_saves / "small notes.txt"), sha256_of(small));

  close(h);
}

// When the receiving side cannot save a file, the sending side's row says so instead of "Sent":
// here the viewer's file finds no save folder on the host (one cannot be made where a plain file
// stands), and the host's file finds the viewer's disk full partway (the viewer may write no file
// longer than 1 MiB, as a full disk refuses more). Neither side keeps anything of the file.
TEST_F(FilesOverPeer, TheSenderLearnsThatTheOtherSideCouldNotSaveTheFile) {
  TempDir work;
  const fs::path sources = fs::path(work.path()) / "sources";
  const fs::path blocker = fs::path(work.path()) / "blocker";
  const fs::path host_saves = blocker / "host";
  const fs::path viewer_saves = fs::path(work.path()) / "viewer";
  fs::create_directories(sources);
  std::ofstream(blocker) << "a plain file where a folder should be";
  const fs::path to_viewer = sources / "to-viewer.bin";
  const fs::path to_host = sources / "to-host.bin";
  // Far more than the channel holds on its way, so that the refusal comes while it is sent.
  constexpr std::uint64_t to_viewer_size = 32ull * 1024 * 1024;
  write_generated(to_viewer, to_viewer_size, 3);
  write_generated(to_host, 64 * 1024, 4);

  TestServer server;
  HostFiles h;
  // A file size limit of 2048 blocks of 512 bytes; writing past it fails instead of killing.
  open(h, server, host_saves, {"sh", "-c", "trap '' XFSZ; ulimit -f 2048; exec \"$0\" \"$@\""},
       {"--save-dir", viewer_saves.native(), "--send", to_host.native()});
  if (HasFatalFailure()) return;
  h.paths.send(to_viewer);

  std::optional<RowSeen> viewer_out, host_out;
  const auto failed = [](const std::optional<RowSeen>& row) {
    return row && row->state.starts_with("Failed");
  };
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline && !(failed(viewer_out) && failed(host_out))) {
    for (const auto& e : h.progress->snapshot())
      if (!e.incoming) host_out = seen_of(e);
    while (auto line = h.viewer.read_line(20ms))
      if (auto row = parse_row(*line); row && !row->incoming) viewer_out = row;
  }
  ASSERT_TRUE(host_out && viewer_out);
  EXPECT_EQ(
      host_out->state,
      "Failed(\"The other computer could not save the file: cannot write file: File too large (os error "
      "27)\")");
  EXPECT_TRUE(viewer_out->state.starts_with(
      "Failed(\"The other computer could not save the file: cannot create the downloads folder: "))
      << viewer_out->state;
  // The file stopped where the viewer gave up, well short of its end.
  EXPECT_LT(host_out->done, to_viewer_size);
  EXPECT_FALSE(fs::exists(host_saves));
  EXPECT_TRUE(names_in(viewer_saves).empty());

  close(h);
}

}  // namespace
