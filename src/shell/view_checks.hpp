#pragma once
// The window-less viewer's tests for success and time-out, apart from the session so that they
// can be checked alone.

#include "media/transfer.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tovanel::shell {

// Whether the transfers let the viewer succeed: no row still active, an outgoing row when it was
// to send a file (`sent_file`), and at least `expected` incoming files done. A row that ended,
// done or failed, no longer holds success back.
bool transfers_allow_success(const std::vector<media::TransferEntry>& rows, bool sent_file,
                             std::size_t expected);

// Whether more than `seconds` whole seconds have passed, for any number of seconds.
bool past_timeout(std::chrono::steady_clock::duration elapsed, std::uint64_t seconds);

}  // namespace tovanel::shell
