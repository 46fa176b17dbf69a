#pragma once
// The DTLS certificate of this process and the check of the other side's certificate against
// the fingerprints its session description announced.
//
// The key exchange binds its proof to the fingerprints in both descriptions; that binding is
// worth something only if the certificate each side really presents in the DTLS handshake is
// the one its description announced. The DTLS elements of the stack accept any certificate, so
// the comparison is made here. No WebRTC stack involved, so it is tested on its own.

#include "core/error.hpp"

#include <string>
#include <string_view>

namespace tovanel::session {

struct DtlsCertificate {
  // The certificate and its private key, PEM encoded, as the DTLS elements take them. Stays in
  // this process: never logged, never written.
  std::string pem;
  // "sha-256" and the SHA-256 of the certificate's DER bytes as colon-separated uppercase hex
  // pairs: the value of an "a=fingerprint:" line.
  std::string fingerprint;
};

// One self-signed ECDSA P-256 certificate, made at the first call and used by every peer
// connection of the process.
const DtlsCertificate& process_certificate();

// The "a=fingerprint:" value of the first certificate in a PEM text; none when there is none.
core::Result<std::string> certificate_fingerprint(std::string_view pem);

// Whether the certificate the other side presented (PEM) is the one its description names, in
// both readings of the description: `text` as it travelled (the JSON text of the signal message,
// which the password proof's binding reads as it is) and `sdp` as decoded and applied. Every
// fingerprint value the binding finds in `text` and every "a=fingerprint:" line of `sdp` must be
// a digest of the certificate under the hash function it names (sha-256, sha-384 or sha-512; hex
// compared without regard to case), and each reading must name it at least once under sha-256.
// Anything else could let the binding name one certificate while the connection runs with
// another. The error says why not.
core::Status check_peer_certificate(std::string_view text, std::string_view sdp, std::string_view peer_pem);

// Whether two PEM texts hold the same certificate: a DTLS handshake done again must present the
// one already checked.
bool same_certificate(std::string_view pem_a, std::string_view pem_b);

}  // namespace tovanel::session
