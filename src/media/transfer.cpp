/*
 * Packs file-transfer messages into bytes and reads them back, and keeps the shared list of
 * transfers. Rows sit in a linked list in the order they were pushed, and a map from id to list
 * iterators leads each setter to its row. List and map change together under one mutex, because an
 * iterator left in the map after its row is gone would dangle. Readers take a copy of the rows, so
 * they hold no lock while using them.
 */
#include "media/transfer.hpp"

#include "core/debug_text.hpp"
#include "core/utf8.hpp"
#include "protocol/json.hpp"

#include <algorithm>
#include <iterator>

namespace tovanel::media {

std::atomic<std::uint64_t> NEXT_TRANSFER_ID{1};

std::uint64_t next_transfer_id() {
  // Gives the value before the addition, as one atomic step, so threads asking at once get
  // different ids.
  return NEXT_TRANSFER_ID.fetch_add(1);
}

std::vector<std::uint8_t> build_frame(FileFrameKind kind, std::uint32_t file_id,
                                      std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> frame;
  frame.reserve(frame_header_size + payload.size());
  frame.push_back(static_cast<std::uint8_t>(kind));
  // Highest byte first, each cast keeping the low 8 bits: a DATA frame for file 258 begins 2, 0,
  // 0, 1, 2.
  frame.push_back(static_cast<std::uint8_t>(file_id >> 24));
  frame.push_back(static_cast<std::uint8_t>(file_id >> 16));
  frame.push_back(static_cast<std::uint8_t>(file_id >> 8));
  frame.push_back(static_cast<std::uint8_t>(file_id));
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

std::optional<FileFrame> parse_frame(std::span<const std::uint8_t> message) {
  if (message.size() < frame_header_size) return std::nullopt;
  FileFrame frame;
  frame.kind = message[0];
  // Each byte is widened before its shift; as a plain int, 0x80 or more shifted by 24 would not
  // fit.
  frame.file_id = (std::uint32_t{message[1]} << 24) | (std::uint32_t{message[2]} << 16) |
                  (std::uint32_t{message[3]} << 8) | std::uint32_t{message[4]};
  frame.payload = message.subspan(frame_header_size);
  return frame;
}

// Found by the JSON mapping through argument-dependent lookup, so it lives beside StartInfo.
auto describe(protocol::json::Tag<StartInfo>) {
  namespace json = protocol::json;
  return json::record<StartInfo>("StartInfo", json::field("name", &StartInfo::name),
                                 json::field("size", &StartInfo::size));
}

std::string write_start_info(const StartInfo& info) {
  return protocol::json::write_compact(info);
}

core::Result<StartInfo> read_start_info(std::string_view json) {
  return protocol::json::read<StartInfo>(json);
}

std::string not_saved_text(std::span<const std::uint8_t> reason) {
  constexpr std::size_t max_reason_chars = 300;
  const std::string whole =
      core::lossy_utf8(std::string_view(reinterpret_cast<const char*>(reason.data()), reason.size()));
  // A view into `whole`, which therefore has to outlive it.
  const std::string_view text = core::utf8::trim_white_space(whole);
  std::string shown;
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < text.size() && chars < max_reason_chars;) {
    const char32_t c = core::utf8::next(text, pos);
    // `next` has already moved `pos`, so skipping a control character still advances. Skipped ones
    // do not count towards the 300, and line breaks vanish too: "disk\nfull" shows as "diskfull".
    if (c < 0x20 || (c >= 0x7f && c < 0xa0)) continue;
    core::utf8::append(shown, c);
    ++chars;
  }
  std::string out = "The other computer could not save the file";
  if (!shown.empty()) out += ": " + shown;
  return out;
}

std::string describe(const TransferState& state) {
  switch (state.kind) {
    case TransferState::Kind::Active:
      return core::debug_tagged("Active");
    case TransferState::Kind::Done:
      return core::debug_tagged("Done");
    case TransferState::Kind::Failed:
      break;
  }
  return core::debug_tagged("Failed", state.text);
}

void TransferProgress::push(TransferEntry entry) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = entry.id;
  rows_.push_back(std::move(entry));
  // List iterators stay valid while other rows come and go, so the index can keep them.
  by_id_[id].push_back(std::prev(rows_.end()));
  trim();
}

void TransferProgress::trim() {
  auto row = rows_.begin();
  while (rows_.size() > max_rows) {
    // The search resumes where the last removal happened: all rows before that point are active,
    // so they need no second look.
    row = std::find_if(row, rows_.end(),
                       [](const TransferEntry& e) { return e.state.kind != TransferState::Kind::Active; });
    if (row == rows_.end()) return;
    if (auto indexed = by_id_.find(row->id); indexed != by_id_.end()) {
      auto& same_id = indexed->second;
      // The index entry goes first, while `row` is still valid to compare with.
      same_id.erase(std::find(same_id.begin(), same_id.end(), row));
      if (same_id.empty()) by_id_.erase(indexed);
    }
    row = rows_.erase(row);
  }
}

// The caller must hold `mutex_`, also while using the pointer. `front()` is safe because an id
// whose last row leaves is removed from the map.
TransferEntry* TransferProgress::find(std::uint64_t id) {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &*it->second.front();
}

void TransferProgress::set_size(std::uint64_t id, std::uint64_t size) {
  std::lock_guard lock(mutex_);
  if (auto* row = find(id)) row->size = size;
}

void TransferProgress::set_path(std::uint64_t id, std::string path) {
  std::lock_guard lock(mutex_);
  if (auto* row = find(id)) row->path = std::move(path);
}

void TransferProgress::set_done_bytes(std::uint64_t id, std::uint64_t count) {
  std::lock_guard lock(mutex_);
  if (auto* row = find(id)) row->done = count;
}

void TransferProgress::set_done(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  if (auto* row = find(id)) row->state = TransferState::done();
}

void TransferProgress::set_failed(std::uint64_t id, std::string text) {
  std::lock_guard lock(mutex_);
  auto* row = find(id);
  if (row && row->state.kind != TransferState::Kind::Failed)
    row->state = TransferState::failed(std::move(text));
}

void TransferProgress::set_error(std::uint64_t id, const core::Error& error) {
  // Takes no lock here: `set_failed` locks the same mutex, which is not recursive.
  set_failed(id, error.to_string());
}

void TransferProgress::fail_all_active(const std::string& text) {
  std::lock_guard lock(mutex_);
  for (auto& row : rows_) {
    if (row.state.kind == TransferState::Kind::Active) row.state = TransferState::failed(text);
  }
}

std::vector<TransferEntry> TransferProgress::snapshot() const {
  std::lock_guard lock(mutex_);
  return {rows_.begin(), rows_.end()};
}

void TransferProgress::clear() {
  std::lock_guard lock(mutex_);
  rows_.clear();
  by_id_.clear();
}

}  // namespace tovanel::media
