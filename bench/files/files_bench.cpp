// files_bench [megabytes]: one generated file (1024 MB unless given) sent over the "files" data
// channel from a host process to a viewer process, both on 127.0.0.1, through the session's
// transfer tasks on both ends. The descriptions go over pipes between the two processes.
// Prints MB/s from queueing the file to the viewer's row being Done (the file synced and moved
// into place), and the sender's own rate (all bytes handed to the channel).

#include "core/runtime.hpp"
#include "media/receive_files.hpp"
#include "media/transfer.hpp"
#include "session/files_channel.hpp"
#include "session/peer/peer.hpp"
#include "../common.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

using namespace tovanel;
using namespace tovanel::session;
using bench::await;
using bench::fail;
using bench::must;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {


void write_line(int fd, const std::string& text) {
  std::string line = text + "\n";
  for (std::size_t off = 0; off < line.size();) {
    auto n = ::write(fd, line.data() + off, line.size() - off);
    if (n <= 0) fail("pipe write");
    off += static_cast<std::size_t>(n);
  }
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1) {
    if (c == '\n') return line;
    line += c;
  }
  fail("the other process went away");
}

void write_generated(const fs::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block(128 * 1024);
  std::uint64_t state = 7;
  for (std::uint64_t written = 0; written < size;) {
    for (auto& word : block) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      word = state ^ (state >> 29);
    }
    const auto n = std::min<std::uint64_t>(size - written, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    written += n;
  }
  if (!out.flush()) fail("could not write " + path.native());
}

PeerOptions loopback() {
  auto o = PeerOptions::defaults();
  o.bind_addresses = {"127.0.0.1"};
  o.force_relay = false;
  return o;
}

struct Transfers {
  std::shared_ptr<media::TransferProgress> progress = std::make_shared<media::TransferProgress>();
  core::Sender<fs::path> paths;
  std::future<void> ended;

  void start(core::Runtime& rt, const fs::path& save_dir, const DataChannelPtr& channel) {
    auto [tx, rx] = core::make_queue<fs::path>();
    paths = std::move(tx);
    auto enabled = media::make_transfers_enabled();
    enabled->store(true);
    // Every argument of the coroutine has its parameter's own type: GCC 12 mishandles a
    // converted temporary passed by value to a coroutine.
    std::shared_ptr<media::MessageChannel> files = std::make_shared<FilesChannel>(channel);
    media::Repaint repaint;
    ended = asio::co_spawn(
        rt.executor(),
        media::receive_files_task(rt, save_dir, std::move(files), std::move(rx), progress, repaint, enabled),
        asio::use_future);
  }

  // The first row's final state, once it has one.
  std::optional<media::TransferEntry> finished() const {
    auto rows = progress->snapshot();
    if (rows.empty() || rows[0].state.kind == media::TransferState::Kind::Active) return std::nullopt;
    return rows[0];
  }
};

// The viewer: answers the offer from `in`, saves what arrives, reports on `out`.
int viewer(int in, int out, const fs::path& save_dir) {
  core::Runtime rt(3);
  auto peer = must(create_peer_connection({}, loopback()), "viewer peer");
  must(await(rt, apply_remote_description(peer, read_line(in))), "apply offer");
  must(await(rt, peer.pc->create_answer()), "answer");
  write_line(out, must(await(rt, create_local_description(peer)), "answer text"));

  Transfers transfers;
  for (;;) {
    PeerEvent ev;
    if (peer.events.receive_for(30s, ev) != core::Receiver<PeerEvent>::Wait::item)
      fail("no files channel on the viewer");
    auto* ch = std::get_if<DataChannelPtr>(&ev);
    if (ch && (*ch)->label() == "files") {
      transfers.start(rt, save_dir, *ch);
      break;
    }
  }
  std::optional<media::TransferEntry> row;
  while (!(row = transfers.finished())) std::this_thread::sleep_for(1ms);
  write_line(out, media::describe(row->state) + " " + std::to_string(row->done));
  // Nothing of this process is needed any more: leave without waiting for the connection.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::uint64_t total = megabytes * 1024 * 1024;
  char dir_template[] = "/tmp/tovanel-files-bench-XXXXXX";
  if (!::mkdtemp(dir_template)) fail("mkdtemp");
  const fs::path dir = dir_template;
  const fs::path source = dir / "sent.bin";
  fs::create_directories(dir / "viewer");
  write_generated(source, total);

  // Forked before either side starts a thread.
  int to_viewer[2], to_host[2];
  if (::pipe(to_viewer) != 0 || ::pipe(to_host) != 0) fail("pipe");
  const pid_t child = ::fork();
  if (child < 0) fail("fork");
  if (child == 0) {
    ::close(to_viewer[1]);
    ::close(to_host[0]);
    std::_Exit(viewer(to_viewer[0], to_host[1], dir / "viewer"));
  }
  ::close(to_viewer[0]);
  ::close(to_host[1]);

  int status = 0;
  {
    core::Runtime rt(3);
    auto host = must(create_peer_connection({}, loopback()), "host peer");
    must(host.pc->create_data_channel("control"), "control channel");
    auto files = must(host.pc->create_data_channel("files"), "files channel");
    Transfers transfers;
    transfers.start(rt, dir / "host", files);
    must(await(rt, host.pc->create_offer()), "offer");
    write_line(to_viewer[1], must(await(rt, create_local_description(host)), "offer text"));
    must(await(rt, apply_remote_description(host, read_line(to_host[0]))), "apply answer");
    const auto open_by = Clock::now() + 30s;
    while (!files->is_open() && Clock::now() < open_by) std::this_thread::sleep_for(1ms);
    if (!files->is_open()) fail("the files channel did not open");

    const auto start = Clock::now();
    transfers.paths.send(source);
    std::optional<media::TransferEntry> sent;
    while (!(sent = transfers.finished())) std::this_thread::sleep_for(1ms);
    const double sender_s = std::chrono::duration<double>(Clock::now() - start).count();
    const std::string received = read_line(to_host[0]);
    const double total_s = std::chrono::duration<double>(Clock::now() - start).count();
    if (received != "Done " + std::to_string(total)) fail("the viewer reports " + received);

    std::printf("file of %llu MB host->viewer over the files channel: %.1f MB/s (%.2f s, until saved)\n",
                static_cast<unsigned long long>(megabytes), total / total_s / 1e6, total_s);
    std::printf("sender handed all bytes to the channel at:        %.1f MB/s (%.2f s)\n",
                total / sender_s / 1e6, sender_s);
    std::fflush(stdout);
    transfers.paths.reset();
    host.pc->close_blocking();
    transfers.ended.wait();
  }
  ::waitpid(child, &status, 0);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
