/*
 * Builds the text of each record and writes finished records to standard output. The builders only
 * return strings; `print_record` alone touches the stream, adding the line feed and holding a lock
 * shared by all threads. Free text is passed through `core::one_line` or a quoted or debug form on
 * its way in. The status line, link state and transfer state are inserted unchanged, so they must
 * already be single-line text. `host_status_line` has no keyword of its own, and its result can be
 * given to `state_record`.
 */
#include "protocol/line_protocol.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace tovanel::protocol {

namespace {

std::string debug_optional_bool(std::optional<bool> value) {
  return value ? "Some(" + std::string(core::debug_bool(*value)) + ")" : "None";
}

}  // namespace

core::Status print_record(std::string_view record) {
  static std::mutex stdout_lock;
  std::lock_guard lock(stdout_lock);
  // A failing stream call need not set errno, and a successful one does not clear it; without this
  // an old error could be reported as the cause.
  errno = 0;
  // The chain stops at the first step that fails. Flushing here makes a closed pipe show up for
  // this record and not for a later one.
  const bool written = std::fwrite(record.data(), 1, record.size(), stdout) == record.size() &&
                       std::fputc('\n', stdout) != EOF && std::fflush(stdout) == 0;
  if (written) return {};
  // Copied at once, before later calls can change errno.
  const int error = errno;
  // The stream's error mark would otherwise remain set; clearing it lets a caller that goes on try
  // the next record afresh.
  std::clearerr(stdout);
  return core::Error(error != 0 ? std::strerror(error) : "write failed")
      .context("could not write to standard output");
}

std::string service_record(bool installed) {
  return installed ? "SERVICE installed" : "SERVICE not installed";
}

std::string autostart_record(bool on) {
  return on ? "AUTOSTART on" : "AUTOSTART off";
}

std::string unattended_set_record(std::string_view id) {
  return fmt::format("UNATTENDED set for {}", core::one_line(id));
}

std::string unattended_failed_record(std::string_view error_text) {
  return fmt::format("UNATTENDED failed: {}", core::one_line(error_text));
}

std::string ready_record(std::string_view id, std::string_view password) {
  return fmt::format("READY id={} password={}", core::one_line(id), core::one_line(password));
}

// `status_line` goes in as it is, so a line feed in it would split the record.
std::string state_record(std::string_view status_line) {
  return fmt::format("STATE {}", status_line);
}

std::string chat_record(bool mine, std::string_view text) {
  return fmt::format("CHAT {}: {}", mine ? "me" : "them", core::one_line(text));
}

std::string peer_record(std::string_view name) {
  return fmt::format("PEER {}", core::one_line(name));
}

std::string notice_record(std::string_view text) {
  return fmt::format("NOTICE {}", core::one_line(text));
}

std::string ok_record(std::uint64_t frames, std::uint32_t width, std::uint32_t height,
                      std::chrono::nanoseconds first_frame_after, std::chrono::nanoseconds total) {
  return fmt::format("OK frames={} size={}x{} first_frame_after={} total={}", frames, width, height,
                     core::debug_duration(first_frame_after), core::debug_duration(total));
}

std::string saved_record(std::string_view path) {
  return "SAVED " + core::one_line(path);
}

// Single blanks separate the fields, so the name comes last, where blanks of its own do not shift
// the others.
std::string recent_record(std::string_view id, std::string_view os, std::string_view name) {
  return fmt::format("RECENT {} {} {}", core::one_line(id), core::one_line(os), core::one_line(name));
}

std::string window_record(const WindowDescription& window) {
  // A known size is shown with one decimal and no comma, as in "Some([800.0 600.0])".
  const std::string size =
      window.size ? fmt::format("Some([{:.1f} {:.1f}])", window.size->first, window.size->second) : "None";
  return fmt::format("WINDOW maximized={} fullscreen={} size={} bottom_corner_radius=0",
                     debug_optional_bool(window.maximized), debug_optional_bool(window.fullscreen), size);
}

// Both rectangles are printed in array order, four numbers each, with the word "in" between them.
// The label ends the record, so it may contain blanks.
std::string control_record(const std::array<float, 4>& rect, const std::array<float, 4>& area,
                           std::string_view label) {
  return fmt::format("CONTROL {:.1f} {:.1f} {:.1f} {:.1f} in {:.1f} {:.1f} {:.1f} {:.1f} {}", rect[0],
                     rect[1], rect[2], rect[3], area[0], area[1], area[2], area[3], core::one_line(label));
}

std::string host_status_line(std::string_view link_state, bool controlled,
                             const std::optional<std::string>& notice,
                             const std::optional<std::string>& peer) {
  return fmt::format("{} controlled={} notice={} peer={}", link_state, core::debug_bool(controlled),
                     core::debug_optional(notice), core::debug_optional(peer));
}

// The name is quoted because fields follow it and it may hold blanks; the path needs no quotes as
// the last field.
std::string file_record(bool incoming, std::string_view name, std::string_view state_debug,
                        std::uint64_t done, std::uint64_t size, std::string_view path) {
  return fmt::format("FILE {} {} {} {}/{} bytes at {}", incoming ? "in" : "out", core::quoted(name),
                     state_debug, done, size, core::one_line(path));
}

}  // namespace tovanel::protocol
