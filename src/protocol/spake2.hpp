#pragma once
// SPAKE2 over the Ed25519 group, asymmetric form, wire-compatible with python-spake2 0.8:
// 33-byte messages (a side letter 'A' or 'B', then a compressed Edwards25519 point), the same
// M and N points, the same password-to-scalar mapping and the same transcript hash, so either
// side may talk to that implementation.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace tovanel::protocol {

enum class Spake2Side : std::uint8_t { A = 'A', B = 'B' };

inline constexpr std::size_t spake2_message_size = 33;
inline constexpr std::size_t spake2_key_size = 32;
using Spake2Message = std::array<std::uint8_t, spake2_message_size>;
using Spake2Key = std::array<std::uint8_t, spake2_key_size>;

// One side of one exchange. It holds secrets (the random scalar and the password's scalar),
// which are wiped when it is dropped; it is finished at most once.
class Spake2 {
 public:
  // Starts `side` with a fresh random scalar; `password`, `id_a` and `id_b` are taken as bytes.
  static Spake2 start(Spake2Side side, std::string_view password, std::string_view id_a,
                      std::string_view id_b);

  Spake2(Spake2&&) noexcept;
  Spake2& operator=(Spake2&&) noexcept;
  ~Spake2();

  // The message to send to the other side.
  const Spake2Message& message() const { return message_; }

  // Takes the other side's message and gives the shared key. None when the message is not 33
  // bytes, does not carry the other side's letter, its point is not a canonical point of the
  // prime-order subgroup (the identity and small-order points included), it is our own point sent
  // back, or the exchange collapses to the identity. The secrets are dropped either way, so a
  // second call (or a call on a moved-from object) gives none.
  std::optional<Spake2Key> finish(std::span<const std::uint8_t> inbound);

 private:
  struct Secrets;
  Spake2(Spake2Side side, std::unique_ptr<Secrets> secrets, const Spake2Message& message);

  Spake2Side side_;
  std::unique_ptr<Secrets> secrets_;
  Spake2Message message_{};
};

}  // namespace tovanel::protocol
