#pragma once
// The small set of primitives that the key exchange, the password proofs and the identity file
// share: hashing, MACs, secure random bytes, constant-time comparison and the hex form of
// authentication data.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovanel::protocol {

using Bytes = std::vector<std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::span<const std::uint8_t> data);
Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// Fills `out` from the operating system's secure random source. A failure of that source leaves
// nothing safe to do, so the process stops instead of going on with predictable secrets.
void random_bytes(std::span<std::uint8_t> out);

// Compares every byte whatever the contents; texts of different lengths are unequal.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Lowercase, two digits per byte, high nibble first.
std::string hex_encode(std::span<const std::uint8_t> bytes);
// Accepts upper- and lowercase digits; none for an odd length or any other character.
std::optional<Bytes> hex_decode(std::string_view text);

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace tovanel::protocol
