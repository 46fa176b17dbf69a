#pragma once
// File transfer: the frames of the "files" data channel, the header of a file, the shared
// progress list that the transfer tasks keep and the owners read, and the two shared values
// (the process-wide counter of transfer ids, the per-session enabling flag).
//
// A frame is one byte message: kind (1 byte), the sending task's file id (32-bit big-endian),
// payload. Both directions of a session use the same frames at once, each numbering its own
// files from 1. The one frame that goes against the file's direction, NOT_SAVED, carries the
// number the sender gave the file.

#include "core/error.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tovanel::media {

enum class FileFrameKind : std::uint8_t {
  START = 1,  // payload: StartInfo as compact JSON
  DATA = 2,   // payload: the next 1 to 16,384 bytes of the file
  END = 3,    // no payload: the whole file was sent
  ABORT = 4,  // no payload: the sender gave the file up
  // From the receiver back to the sender: the file could not be saved here and is gone. The
  // payload says why, as UTF-8 text. Peers that know only the kinds above ignore it, as every
  // reader ignores a kind it does not know; an ABORT back would not do, since a peer that also
  // receives a file under the same number from us would take it for that file's ABORT.
  NOT_SAVED = 5,
};

inline constexpr std::size_t frame_header_size = 5;
inline constexpr std::size_t max_data_payload = 16384;

struct FileFrame {
  std::uint8_t kind = 0;  // not limited to FileFrameKind: unknown kinds are ignored by readers
  std::uint32_t file_id = 0;
  std::span<const std::uint8_t> payload;
};

std::vector<std::uint8_t> build_frame(FileFrameKind kind, std::uint32_t file_id,
                                      std::span<const std::uint8_t> payload = {});

// None for a message of 4 bytes or fewer. The payload refers into `message`.
std::optional<FileFrame> parse_frame(std::span<const std::uint8_t> message);

// The header of one file, carried by START.
struct StartInfo {
  std::string name;        // the last component of the path on the sending computer
  std::uint64_t size = 0;  // its length when the sender opened it

  bool operator==(const StartInfo&) const = default;
};

std::string write_start_info(const StartInfo& info);
core::Result<StartInfo> read_start_info(std::string_view json);

// What a sent file's row says when the other side could not save it, with the reason the other
// side gave (made safe to show: valid UTF-8, no control characters, at most 300 characters).
std::string not_saved_text(std::span<const std::uint8_t> reason);

struct TransferState {
  enum class Kind { Active, Done, Failed };
  Kind kind = Kind::Active;
  std::string text;  // why it failed

  static TransferState active() { return {}; }
  static TransferState done() { return {Kind::Done, {}}; }
  static TransferState failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  bool operator==(const TransferState&) const = default;
};

// "Active", "Done", or Failed("text") with the text quoted.
std::string describe(const TransferState& state);

struct TransferEntry {
  std::string name;  // shown to people
  std::string path;  // sending: as queued; receiving: the final path in the save folder
  TransferState state;
  std::uint64_t id = 0;    // from NEXT_TRANSFER_ID, not the frames' file id
  std::uint64_t size = 0;  // bytes in the file
  std::uint64_t done = 0;  // bytes so far
  bool incoming = false;

  bool operator==(const TransferEntry&) const = default;
};

// The shared list of transfers, one row per file and direction, in the order they started.
// Each operation holds the lock only for itself; none calls the repaint callback. The
// operations that take an id change the first row with that id that the list still holds, and
// nothing when none has it;
// rows are found through an index by id, since the tasks update their row for every frame.
//
// The list is bounded: once it holds more than `max_rows`, each new row makes the oldest
// finished row (Done or Failed) leave, so a peer that starts file after file cannot make it grow
// without end. Active rows never leave; there are only as many as files in flight.
class TransferProgress {
 public:
  // Far more files than a person sends in one session, so an ordinary session loses no row,
  // and few enough that the readers, which copy and draw every row many times a second, stay
  // quick: a thousand rows are some hundreds of kilobytes.
  static constexpr std::size_t max_rows = 1000;

  void push(TransferEntry entry);
  void set_size(std::uint64_t id, std::uint64_t size);
  // A received file that had to move to a fresh name because its first one was taken.
  void set_path(std::uint64_t id, std::string path);
  void set_done_bytes(std::uint64_t id, std::uint64_t count);
  void set_done(std::uint64_t id);
  // A row that has failed already keeps its first reason: a later report (the other side's
  // NOT_SAVED after this side gave the file up, say) does not replace it.
  void set_failed(std::uint64_t id, std::string text);
  void set_error(std::uint64_t id, const core::Error& error);
  void fail_all_active(const std::string& text);
  std::vector<TransferEntry> snapshot() const;
  void clear();

 private:
  using Rows = std::list<TransferEntry>;
  TransferEntry* find(std::uint64_t id);
  // Drops the oldest finished rows while the list is over its bound.
  void trim();

  mutable std::mutex mutex_;
  Rows rows_;
  // Every row of each id, in the list's order: when the first leaves, the next one is found.
  std::unordered_map<std::uint64_t, std::vector<Rows::iterator>> by_id_;
};

// Process-wide counter of transfer ids; the first row of a process gets 1.
extern std::atomic<std::uint64_t> NEXT_TRANSFER_ID;
std::uint64_t next_transfer_id();

// A session's flag that holds transfers back until the peer has authenticated. Created
// false; set once by the session; never cleared.
using TransfersEnabled = std::shared_ptr<std::atomic<bool>>;
inline TransfersEnabled make_transfers_enabled() {
  return std::make_shared<std::atomic<bool>>(false);
}

// The owner's repaint callback; may be empty.
using Repaint = std::function<void()>;

}  // namespace tovanel::media
