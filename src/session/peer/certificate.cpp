#include "session/peer/certificate.hpp"

#include "protocol/pake.hpp"
#include "session/peer/sdp.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

namespace tovanel::session {

namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<std::size_t>(len)) : std::string();
}

std::string colon_hex(const unsigned char* bytes, unsigned len) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    if (i) out += ':';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

core::Result<std::string> digest_of(X509* cert, const EVP_MD* md_type) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (X509_digest(cert, md_type, md, &len) != 1) return core::Error("could not hash the certificate");
  return colon_hex(md, len);
}

core::Result<std::string> fingerprint_of(X509* cert) {
  auto digest = digest_of(cert, EVP_sha256());
  if (!digest) return digest;
  return "sha-256 " + *digest;
}

CertPtr read_certificate(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return CertPtr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

core::Result<DtlsCertificate> make_certificate() {
  KeyPtr key(EVP_EC_gen("P-256"));
  CertPtr cert(X509_new());
  if (!key || !cert) return core::Error("could not make a key");
  unsigned char serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) return core::Error("no secure random source");
  serial[0] &= 0x7f;  // a positive number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serial_set = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The peers trust the certificate through the fingerprint in the description only, so its
  // validity need not be short; a day back covers clocks that run behind.
  if (!serial_set || X509_set_version(cert.get(), 2) != 1 ||
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600) ||
      X509_set_pubkey(cert.get(), key.get()) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tovanel"),
                                 -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
    return core::Error("could not sign the certificate");
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return core::Error("could not write the certificate");
  auto fp = fingerprint_of(cert.get());
  if (!fp) return std::move(fp).error();
  return DtlsCertificate{bio_text(bio.get()), std::move(*fp)};
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The hash functions a description may name the certificate under. Weaker ones (sha-1, md5) are
// refused, since colliding certificates can be made for them; unknown names cannot be checked.
struct HashFunction {
  std::string_view name;
  const EVP_MD* (*md)();
};
constexpr HashFunction hash_functions[] = {
    {"sha-256", EVP_sha256}, {"sha-384", EVP_sha384}, {"sha-512", EVP_sha512}};

// The presented certificate's digests, one per hash function above, in that order.
using Digests = std::array<std::string, std::size(hash_functions)>;

// Checks one reading's fingerprints (hash function name and hex) against the digests.
core::Status check_fingerprints(std::string_view reading, const std::vector<sdp::Fingerprint>& named,
                                const Digests& digests) {
  bool sha256 = false;
  for (const auto& f : named) {
    const auto* known =
        std::find_if(std::begin(hash_functions), std::end(hash_functions),
                     [&](const HashFunction& h) { return equal_ignoring_case(f.algorithm, h.name); });
    if (known == std::end(hash_functions))
      return core::Error(std::string(reading) + " names the certificate under the hash function \"" +
                         f.algorithm + "\", which is not accepted");
    const auto& digest = digests[static_cast<std::size_t>(known - std::begin(hash_functions))];
    if (!equal_ignoring_case(f.value, digest))
      return core::Error(std::string(reading) + " names " + f.algorithm + " " + f.value +
                         ", but the certificate presented is " + std::string(known->name) + " " + digest);
    sha256 = sha256 || known == std::begin(hash_functions);
  }
  if (!sha256) return core::Error(std::string(reading) + " names no sha-256 fingerprint");
  return {};
}

// A value as the binding reads it, "hash-function fingerprint", split at its first blank.
sdp::Fingerprint split_value(std::string_view value) {
  auto blank = value.find_first_of(" \t");
  if (blank == std::string_view::npos) return {std::string(value), {}};
  std::string_view rest = value.substr(blank);
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
  return {std::string(value.substr(0, blank)), std::string(rest)};
}

}  // namespace

const DtlsCertificate& process_certificate() {
  static const DtlsCertificate certificate = [] {
    auto made = make_certificate();
    if (!made) {
      // Without a certificate no connection can be made safely; nothing sensible goes on.
      std::fprintf(stderr, "could not make the DTLS certificate: %s\n", made.error().to_string().c_str());
      std::abort();
    }
    return std::move(*made);
  }();
  return certificate;
}

core::Result<std::string> certificate_fingerprint(std::string_view pem) {
  CertPtr cert = read_certificate(pem);
  if (!cert) return core::Error("no certificate");
  return fingerprint_of(cert.get());
}

core::Status check_peer_certificate(std::string_view text, std::string_view sdp, std::string_view peer_pem) {
  CertPtr cert = read_certificate(peer_pem);
  if (!cert) return core::Error("the peer presented no readable certificate");
  Digests digests;
  for (std::size_t i = 0; i < digests.size(); ++i) {
    auto digest = digest_of(cert.get(), hash_functions[i].md());
    if (!digest) return std::move(digest).error();
    digests[i] = std::move(*digest);
  }
  std::vector<sdp::Fingerprint> bound;
  for (const auto& value : protocol::sdp_fingerprint_values(text)) bound.push_back(split_value(value));
  if (auto s = check_fingerprints("the description's text", bound, digests); !s) return s;
  return check_fingerprints("its SDP", sdp::fingerprints(sdp), digests);
}

bool same_certificate(std::string_view pem_a, std::string_view pem_b) {
  auto a = certificate_fingerprint(pem_a);
  auto b = certificate_fingerprint(pem_b);
  return a && b && *a == *b;
}

}  // namespace tovanel::session
