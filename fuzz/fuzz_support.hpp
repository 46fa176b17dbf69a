#pragma once
// What the fuzz targets share: quiet logging, and taking the input apart into records.

#include "core/log.hpp"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <utility>

namespace tovanel::fuzz {

// The readers log what they refuse; millions of refusals would drown the fuzzer's own output.
inline void quiet_logging() {
  (void)core::init_logging(core::LogFilter::parse_lenient("off"), core::LogOptions{false, std::nullopt});
}

// Takes the input apart front to back: one byte, or a record of a two-byte big-endian length
// and that many bytes (cut short by the end of the input).
class Records {
 public:
  explicit Records(std::span<const std::uint8_t> data) : rest_(data) {}

  bool empty() const { return rest_.empty(); }

  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const std::uint8_t b = rest_.front();
    rest_ = rest_.subspan(1);
    return b;
  }

  std::optional<std::span<const std::uint8_t>> record() {
    if (rest_.size() < 2) return std::nullopt;
    const std::size_t want = (static_cast<std::size_t>(rest_[0]) << 8) | rest_[1];
    rest_ = rest_.subspan(2);
    const std::size_t n = want < rest_.size() ? want : rest_.size();
    auto out = rest_.first(n);
    rest_ = rest_.subspan(n);
    return out;
  }

 private:
  std::span<const std::uint8_t> rest_;
};

// A property that does not hold: the fuzzer keeps the input that broke it.
inline void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace tovanel::fuzz
