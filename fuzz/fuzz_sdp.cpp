// Any text as the session description the other side sends, down the road it takes: read as
// the JSON {"type","sdp"}, its SDP filtered to this system's two codecs before it is applied,
// its fingerprints read for the password binding; and as a local description, the lines added
// before it is sent. The filter keeps every fingerprint line as it was (up to the line ends it
// writes anew). A text that passes the certificate check binds the proof to that certificate
// and to nothing else.
//
// Input: the JSON text; when it does not read, the bytes themselves as SDP.

#include "protocol/pake.hpp"
#include "protocol/signalling.hpp"
#include "session/peer/certificate.hpp"
#include "session/peer/sdp.hpp"

#include "fuzz_support.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace tovanel;

std::vector<std::string> fingerprint_lines(std::string_view sdp) {
  std::vector<std::string> out;
  while (!sdp.empty()) {
    auto nl = sdp.find('\n');
    std::string_view line = sdp.substr(0, nl);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("a=fingerprint:")) out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    sdp.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto read = protocol::read_session_description(bytes);
  const std::string sdp = read ? read->sdp : std::string(bytes);

  const std::string kept = session::sdp::keep_supported_codecs(sdp);
  fuzz::require(fingerprint_lines(kept) == fingerprint_lines(sdp));
  (void)session::sdp::count_candidates(sdp);

  const std::string binding = protocol::binding(sdp, kept);
  fuzz::require(binding.find('|') != std::string::npos);

  // The certificate is made anew in each run, so an input names it as "@@".
  const auto& cert = session::process_certificate();
  std::string text(bytes);
  for (auto at = text.find("@@"); at != std::string::npos; at = text.find("@@", at))
    text.replace(at, 2, cert.fingerprint.substr(8));
  if (auto decoded = protocol::read_session_description(text);
      decoded && session::check_peer_certificate(text, decoded->sdp, cert.pem)) {
    std::string named = cert.fingerprint;
    for (char& c : named) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const auto values = protocol::sdp_fingerprint_values(text);
    fuzz::require(std::find(values.begin(), values.end(), named) != values.end());
    for (const auto& v : values)
      fuzz::require(v == named || v.starts_with("sha-384 ") || v.starts_with("sha-512 "));
  }

  const std::vector<session::sdp::Msid> msids = {{"video", "tovanel-screen", "tovanel-screen-video"},
                                                 {"audio", "tovanel-screen", "tovanel-screen-audio"}};
  (void)session::sdp::prepare_local(sdp, msids);
  return 0;
}
