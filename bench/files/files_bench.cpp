// files_bench [file megabytes] [raw megabytes]: one connection between a host process and a
// viewer process, both on 127.0.0.1, with the descriptions passed over pipes, and on its "files"
// data channel, one after the other:
//   - the raw channel: 16 KiB binary messages from the host (as many megabytes as the file
//     unless given), through the same back-pressure the file transfer uses, counted on the viewer;
//   - a file: one generated file (1024 MB unless given) sent through the session's transfer
//     tasks on both ends.
// Prints the raw rate (until the viewer has every byte), the file rate (from queueing the file
// to the viewer's row being Done: the file synced and moved into place), the sender's own rate
// for the file (all bytes handed to the channel), and file / raw.

#include "../common.hpp"
#include "core/runtime.hpp"
#include "media/receive_files.hpp"
#include "media/transfer.hpp"
#include "session/files_channel.hpp"
#include "session/peer/peer.hpp"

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
using bench::load_average;
using bench::must;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Transfers are on from the start: the bench measures the channel, not the password.
media::TransfersEnabled transfers_on() {
  auto enabled = media::make_transfers_enabled();
  enabled->store(true);
  return enabled;
}

// The raw messages: as large as the payload of the file transfer's DATA frames.
constexpr std::size_t RAW_MESSAGE = media::max_data_payload;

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

  void start(core::Runtime& rt, const fs::path& save_dir, std::shared_ptr<media::MessageChannel> files) {
    auto [tx, rx] = core::make_queue<fs::path>();
    paths = std::move(tx);
    auto enabled = media::make_transfers_enabled();
    enabled->store(true);
    // Every argument of the coroutine has its parameter's own type: GCC 12 mishandles a
    // converted temporary passed by value to a coroutine.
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

// `messages` raw messages, each sent once the channel takes more, as the transfer tasks send.
asio::awaitable<core::Status> send_raw(std::shared_ptr<media::MessageChannel> channel,
                                       std::uint64_t messages) {
  const std::vector<std::uint8_t> message(RAW_MESSAGE, 0xa5);
  for (std::uint64_t i = 0; i < messages; ++i) {
    core::Status sent = co_await channel->send(message);
    if (!sent) co_return sent;
  }
  co_return core::Status{};
}

// Bytes received until `total` have come or the channel has closed.
asio::awaitable<std::uint64_t> receive_raw(std::shared_ptr<media::MessageChannel> channel,
                                           std::uint64_t total) {
  std::uint64_t got = 0;
  while (got < total) {
    auto message = co_await channel->receive();
    if (!message) break;
    got += message->bytes.size();
  }
  co_return got;
}

// The viewer: answers the offer from `in`, takes the raw messages, then saves what arrives;
// reports each on `out`.
int viewer(int in, int out, const fs::path& save_dir, std::uint64_t raw_total) {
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
      std::shared_ptr<media::MessageChannel> files = std::make_shared<FilesChannel>(*ch, transfers_on());
      write_line(out, "raw " + std::to_string(await(rt, receive_raw(files, raw_total))));
      transfers.start(rt, save_dir, std::move(files));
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
  const std::uint64_t raw_megabytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : megabytes;
  if (megabytes == 0 || raw_megabytes == 0) fail("usage: files_bench [file megabytes] [raw megabytes]");
  const std::uint64_t total = megabytes * 1024 * 1024;
  const std::uint64_t raw_messages = raw_megabytes * 1024 * 1024 / RAW_MESSAGE;
  const std::uint64_t raw_total = raw_messages * RAW_MESSAGE;
  std::printf("files_bench: load average %s\n", load_average().c_str());
  std::fflush(stdout);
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
    std::_Exit(viewer(to_viewer[0], to_host[1], dir / "viewer", raw_total));
  }
  ::close(to_viewer[0]);
  ::close(to_host[1]);

  int status = 0;
  {
    core::Runtime rt(3);
    auto host = must(create_peer_connection({}, loopback()), "host peer");
    must(host.pc->create_data_channel("control"), "control channel");
    auto files = must(host.pc->create_data_channel("files"), "files channel");
    std::shared_ptr<media::MessageChannel> channel = std::make_shared<FilesChannel>(files, transfers_on());
    must(await(rt, host.pc->create_offer()), "offer");
    write_line(to_viewer[1], must(await(rt, create_local_description(host)), "offer text"));
    must(await(rt, apply_remote_description(host, read_line(to_host[0]))), "apply answer");
    const auto open_by = Clock::now() + 30s;
    while (!files->is_open() && Clock::now() < open_by) std::this_thread::sleep_for(1ms);
    if (!files->is_open()) fail("the files channel did not open");

    const auto raw_start = Clock::now();
    must(await(rt, send_raw(channel, raw_messages)), "raw messages");
    const std::string raw_received = read_line(to_host[0]);
    const double raw_s = std::chrono::duration<double>(Clock::now() - raw_start).count();
    if (raw_received != "raw " + std::to_string(raw_total)) fail("the viewer reports " + raw_received);
    const double raw_rate = raw_total / raw_s / 1e6;
    std::printf("raw channel, %llu MB in 16 KiB messages host->viewer: %.1f MB/s (%.2f s, until received)\n",
                static_cast<unsigned long long>(raw_megabytes), raw_rate, raw_s);
    std::fflush(stdout);

    Transfers transfers;
    transfers.start(rt, dir / "host", channel);
    const auto start = Clock::now();
    transfers.paths.send(source);
    std::optional<media::TransferEntry> sent;
    while (!(sent = transfers.finished())) std::this_thread::sleep_for(1ms);
    const double sender_s = std::chrono::duration<double>(Clock::now() - start).count();
    const std::string received = read_line(to_host[0]);
    const double total_s = std::chrono::duration<double>(Clock::now() - start).count();
    if (received != "Done " + std::to_string(total)) fail("the viewer reports " + received);

    const double file_rate = total / total_s / 1e6;
    std::printf("file of %llu MB host->viewer over the files channel: %.1f MB/s (%.2f s, until saved)\n",
                static_cast<unsigned long long>(megabytes), file_rate, total_s);
    std::printf("sender handed all bytes to the channel at:        %.1f MB/s (%.2f s)\n",
                total / sender_s / 1e6, sender_s);
    std::printf("file / raw channel: %.2f; load average at the end %s\n", file_rate / raw_rate,
                load_average().c_str());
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
