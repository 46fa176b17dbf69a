#pragma once
// The records that the window-less roles and the window's self-test print on standard output
// for automated checks: one record a line, each beginning with an upper-case keyword, flushed at
// every line end. The *_record functions give a record's text without its line feed;
// `print_record` writes one.
//
// Every free text in a record (chat, names, notices, IDs, paths, error texts) is written with
// `core::one_line`, so a record is one line whatever the other computer or the server sent;
// quoted fields and debug forms escape the same characters the same way.
//
// Passwords appear only where a record is made to carry one (READY); nothing here logs.

#include "core/debug_text.hpp"
#include "core/error.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tovanel::protocol {

// Writes `record` and a line feed to standard output and flushes, under the process's
// standard-output lock, so records from different threads never interleave. Fails when
// standard output can no longer be written (for example when the reading end of a pipe has
// closed); the caller decides whether to go on.
core::Status print_record(std::string_view record);

std::string service_record(bool installed);
std::string autostart_record(bool on);
std::string unattended_set_record(std::string_view id);
std::string unattended_failed_record(std::string_view error_text);
std::string ready_record(std::string_view id, std::string_view password);
std::string state_record(std::string_view status_line);
std::string chat_record(bool mine, std::string_view text);
std::string peer_record(std::string_view name);
std::string notice_record(std::string_view text);
std::string ok_record(std::uint64_t frames, std::uint32_t width, std::uint32_t height,
                      std::chrono::nanoseconds first_frame_after, std::chrono::nanoseconds total);
// `path` as it was written on the command line.
std::string saved_record(std::string_view path);
std::string recent_record(std::string_view id, std::string_view os, std::string_view name);

// The window's own description, as the toolkit reports it: whether it is maximised and full
// screen, and the size of its inner area in points.
struct WindowDescription {
  std::optional<bool> maximized;
  std::optional<bool> fullscreen;
  std::optional<std::pair<float, float>> size;
};
std::string window_record(const WindowDescription& window);

// "CONTROL x0 y0 x1 y1 in x0 y0 x1 y1 label": where a control of the window is, then the visible
// area of the panel or card it was laid out in, in points with one decimal. A label may hold the
// other computer's text (a chat line, a name).
std::string control_record(const std::array<float, 4>& rect, const std::array<float, 4>& area,
                           std::string_view label);

// "{link} controlled={} notice={} peer={}", e.g. Ready("123456789") controlled=false notice=None
// peer=None. `link_state` is the server link state's debug form.
std::string host_status_line(std::string_view link_state, bool controlled,
                             const std::optional<std::string>& notice,
                             const std::optional<std::string>& peer);

// "FILE {in|out} {quoted name} {state} {done}/{size} bytes at {path}".
std::string file_record(bool incoming, std::string_view name, std::string_view state_debug,
                        std::uint64_t done, std::uint64_t size, std::string_view path);

inline std::string_view path_text(const std::string& path) {
  return path;
}
inline std::string_view path_text(const std::filesystem::path& path) {
  return path.native();
}

// Transfer states as the FILE record shows them: Active, Done or Failed("reason"). `State` has a
// `kind` of the enumeration `State::Kind` {Active, Done, Failed} and a `text`, the reason.
template <class State>
std::string transfer_state_debug(const State& state) {
  switch (state.kind) {
    case State::Kind::Active:
      return "Active";
    case State::Kind::Done:
      return "Done";
    case State::Kind::Failed:
      break;
  }
  return core::debug_tagged("Failed", state.text);
}

// What the FILE records have said so far: each row's state by its id.
template <class State>
using PrintedTransfers = std::unordered_map<std::uint64_t, State>;

// The FILE records for the transfer rows that are new or changed since `printed`, in row
// order; `printed` then holds the rows' states. Rows are known by their id, so a row that left
// the list (the list keeps a bounded number, or was replaced) changes nothing, and a row with an
// id not printed before is new. A change of the bytes done alone is no change. `Entry` has `id`,
// `incoming`, `name`, `state`, `done`, `size` and `path`.
template <class State, class Entry>
std::vector<std::string> transfer_changes(PrintedTransfers<State>& printed, const std::vector<Entry>& rows) {
  std::vector<std::string> records;
  PrintedTransfers<State> now;
  for (const auto& row : rows) {
    const auto before = printed.find(row.id);
    const bool changed = before == printed.end() || before->second.kind != row.state.kind ||
                         (row.state.kind == State::Kind::Failed && before->second.text != row.state.text);
    if (changed)
      records.push_back(file_record(row.incoming, row.name, transfer_state_debug(row.state), row.done,
                                    row.size, path_text(row.path)));
    now.emplace(row.id, row.state);
  }
  printed = std::move(now);
  return records;
}

// Prints `transfer_changes` as records; stops at the first failed write.
template <class State, class Entry>
core::Status print_transfer_changes(PrintedTransfers<State>& printed, const std::vector<Entry>& rows) {
  for (const auto& record : transfer_changes(printed, rows))
    if (auto s = print_record(record); !s) return s;
  return {};
}

}  // namespace tovanel::protocol
