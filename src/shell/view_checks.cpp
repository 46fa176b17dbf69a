/*
 * Judges transfers by the direction and state of their rows, and time by whole seconds plus any
 * remainder.
 */
#include "shell/view_checks.hpp"

#include <algorithm>

namespace tovanel::shell {

bool transfers_allow_success(const std::vector<media::TransferEntry>& rows, bool sent_file,
                             std::size_t expected) {
  using Kind = media::TransferState::Kind;
  if (std::any_of(rows.begin(), rows.end(), [](const auto& r) { return r.state.kind == Kind::Active; }))
    return false;
  // Any outgoing row will do, even a failed one.
  if (sent_file && std::none_of(rows.begin(), rows.end(), [](const auto& r) { return !r.incoming; }))
    return false;
  const auto done = std::count_if(rows.begin(), rows.end(),
                                  [](const auto& r) { return r.incoming && r.state.kind == Kind::Done; });
  return static_cast<std::size_t>(done) >= expected;
}

bool past_timeout(std::chrono::steady_clock::duration elapsed, std::uint64_t seconds) {
  // Comparing in whole seconds avoids turning a huge `seconds` into clock ticks, which could
  // overflow. With a limit of 5, exactly 5 s is not past it, but 5.1 s is.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  if (whole.count() < 0) return false;
  const auto whole_seconds = static_cast<std::uint64_t>(whole.count());
  return whole_seconds > seconds || (whole_seconds == seconds && elapsed > whole);
}

}  // namespace tovanel::shell
