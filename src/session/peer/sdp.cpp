/*
 * Rewrites and inspects SDP one line at a time, without building a model of it. Both rewriting
 * functions split the text into lines, copy or replace them in order into a second list, and join
 * that with the line end found in the input. Lines that no rule matches pass through unchanged, so
 * unknown attributes survive. The reading functions use the same split and only look at line
 * prefixes. Nothing is shared between calls.
 */
#include "session/peer/sdp.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

namespace tovanel::session::sdp {

namespace {

// The description's lines without their line ends, and the line end it uses.
struct Lines {
  std::vector<std::string> lines;
  std::string eol = "\r\n";
};

Lines split(std::string_view text) {
  Lines out;
  // A single CRLF anywhere selects CRLF for the whole output; bare LF is used only when the text
  // has no CRLF at all.
  if (text.find("\r\n") == std::string_view::npos && text.find('\n') != std::string_view::npos)
    out.eol = "\n";
  // A final line end adds no empty last line, while blank lines in between are kept. Since join
  // ends every line, text that came without a final line end gains one.
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string join(const Lines& l) {
  std::string out;
  for (const auto& line : l.lines) {
    out += line;
    out += l.eol;
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

// The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
// above 127 can be where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The media word of an "m=" line ("video", "audio", "application").
std::string media_of(std::string_view mline) {
  // Skips "m=" unchecked, so callers must pass a line that starts with it; substr throws on a line
  // shorter than two characters.
  auto rest = mline.substr(2);
  return std::string(rest.substr(0, rest.find(' ')));
}

// The whole text must be a number that fits: "102" gives 102, while "", "102x" and "*" give
// nothing.
std::optional<int> to_int(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The payload type an attribute line such as "a=rtpmap:102 H264/90000" speaks of.
std::optional<int> attribute_payload_type(std::string_view line) {
  for (std::string_view prefix : {"a=rtpmap:", "a=fmtp:", "a=rtcp-fb:"}) {
    if (!starts_with(line, prefix)) continue;
    auto rest = line.substr(prefix.size());
    return to_int(rest.substr(0, rest.find(' ')));
  }
  return std::nullopt;
}

// Index ranges [begin, end) of each media section ("m=" line up to the next one).
std::vector<std::pair<std::size_t, std::size_t>> sections(const Lines& l) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t i = 0; i < l.lines.size(); ++i) {
    if (!starts_with(l.lines[i], "m=")) continue;
    // Each section is first entered as running to the last line, then cut short when another one
    // starts: "m=" at 4 and 9 of 15 lines gives [4, 9) and [9, 15).
    if (!out.empty()) out.back().second = i;
    out.emplace_back(i, l.lines.size());
  }
  return out;
}

}  // namespace

std::string prepare_local(std::string_view text, const std::vector<Msid>& msids,
                          std::string_view fingerprint) {
  Lines in = split(text);
  Lines out;
  out.eol = in.eol;
  // Each entry serves one section, so two "video" entries go to the first and second video
  // sections in list order.
  std::vector<bool> used(msids.size(), false);
  std::optional<std::size_t> pending;  // msid to write after this section's a=mid
  bool section_has_msid = false;
  for (std::size_t i = 0; i < in.lines.size(); ++i) {
    const std::string& line = in.lines[i];
    if (starts_with(line, "m=")) {
      // Dropped at each new section, so that a section without an "a=mid:" line cannot pass its
      // msid on to the next one.
      pending.reset();
      section_has_msid = false;
      auto media = media_of(line);
      // The entry is used up even when the section turns out to have its own msid line; a later
      // section of the same kind then gets the next entry.
      for (std::size_t k = 0; k < msids.size(); ++k) {
        if (!used[k] && msids[k].media == media) {
          pending = k;
          used[k] = true;
          break;
        }
      }
      // A section that already names its track keeps that line.
      for (std::size_t j = i + 1; j < in.lines.size() && !starts_with(in.lines[j], "m="); ++j)
        if (starts_with(in.lines[j], "a=msid:")) section_has_msid = true;
    }
    if (!fingerprint.empty() && starts_with(line, "a=fingerprint:")) {
      out.lines.push_back("a=fingerprint:" + std::string(fingerprint));
      continue;
    }
    auto pt = attribute_payload_type(line);
    // Matched by number alone, in whichever section the line stands. Only existing fmtp lines are
    // replaced; none is added where there was none.
    if (pt && starts_with(line, "a=fmtp:") && (*pt == h264_payload_type || *pt == opus_payload_type)) {
      out.lines.push_back("a=fmtp:" + std::to_string(*pt) + " " +
                          std::string(*pt == h264_payload_type ? h264_fmtp : opus_fmtp));
      continue;
    }
    out.lines.push_back(line);
    if (starts_with(line, "a=mid:") && pending && !section_has_msid) {
      out.lines.push_back("a=msid:" + msids[*pending].stream_id + " " + msids[*pending].track_id);
      pending.reset();
    }
  }
  return join(out);
}

std::string keep_supported_codecs(std::string_view text) {
  Lines in = split(text);
  Lines out;
  out.eol = in.eol;
  auto secs = sections(in);
  std::size_t next = 0;
  for (std::size_t i = 0; i < in.lines.size();) {
    // Only session-level lines before the first "m=" get here: sections adjoin, so after one is
    // handled, i already stands at the start of the next or at the end.
    if (next >= secs.size() || i < secs[next].first) {
      out.lines.push_back(in.lines[i++]);
      continue;
    }
    auto [begin, end] = secs[next++];
    const std::string& mline = in.lines[begin];
    auto media = media_of(mline);
    if (media != "video" && media != "audio") {
      for (std::size_t j = begin; j < end; ++j) out.lines.push_back(in.lines[j]);
      i = end;
      continue;
    }
    // Which payload types of this section are the one codec this system allows for it.
    std::vector<int> keep;
    for (std::size_t j = begin + 1; j < end; ++j) {
      const auto& line = in.lines[j];
      if (!starts_with(line, "a=rtpmap:")) continue;
      auto pt = attribute_payload_type(line);
      if (!pt) continue;
      // Without a space, find gives npos and adding 1 wraps to 0, so the whole line is compared
      // and matches no codec.
      auto codec = lower(line.substr(line.find(' ') + 1));
      // Number and codec must both agree: H.264 offered as 96 is not kept, nor is another codec
      // offered as 102.
      if (media == "video" && *pt == h264_payload_type && codec == "h264/90000") keep.push_back(*pt);
      if (media == "audio" && *pt == opus_payload_type && codec == "opus/48000/2") keep.push_back(*pt);
    }
    if (keep.empty()) {
      // Nothing this system can use: the section goes unchanged to the stack, whose codec
      // preferences match none of it, so it is refused there.
      for (std::size_t j = begin; j < end; ++j) out.lines.push_back(in.lines[j]);
      i = end;
      continue;
    }
    // "m=<media> <port> <proto> <fmt> ...": keep the first three words and the kept formats.
    std::string m;
    std::string_view rest = mline;
    // With only 102 kept, "m=video 9 UDP/TLS/RTP/SAVPF 96 102" becomes "m=video 9
    // UDP/TLS/RTP/SAVPF 102". Each word brings its trailing space, which is why the first format
    // below adds none.
    for (int word = 0; word < 3; ++word) {
      auto sp = rest.find(' ');
      m += std::string(rest.substr(0, sp));
      m += ' ';
      rest = sp == std::string_view::npos ? std::string_view{} : rest.substr(sp + 1);
    }
    for (std::size_t k = 0; k < keep.size(); ++k) m += (k ? " " : "") + std::to_string(keep[k]);
    out.lines.push_back(m);
    for (std::size_t j = begin + 1; j < end; ++j) {
      const auto& line = in.lines[j];
      auto pt = attribute_payload_type(line);
      // Lines that yield no payload type stay, among them the wildcard "a=rtcp-fb:* ...", which
      // applies to the kept formats as well.
      if (pt && std::find(keep.begin(), keep.end(), *pt) == keep.end()) continue;
      // Other formats' stream groups (retransmission) would name payload types that are gone.
      if (starts_with(line, "a=ssrc-group:FID")) continue;
      out.lines.push_back(line);
    }
    i = end;
  }
  return join(out);
}

std::vector<Fingerprint> fingerprints(std::string_view text) {
  std::vector<Fingerprint> out;
  for (const auto& line : split(text).lines) {
    static constexpr std::string_view marker = "a=fingerprint:";
    if (!starts_with(line, marker)) continue;
    std::string_view rest = std::string_view(line).substr(marker.size());
    auto blank = rest.find(' ');
    // A line with no blank still yields an entry, with an empty value, so callers see that it was
    // there instead of finding one line fewer.
    std::string_view value = blank == std::string_view::npos ? std::string_view{} : rest.substr(blank + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    out.push_back({std::string(rest.substr(0, blank)), std::string(value)});
  }
  return out;
}

std::size_t count_candidates(std::string_view text) {
  auto l = split(text);
  return static_cast<std::size_t>(std::count_if(
      l.lines.begin(), l.lines.end(), [](const std::string& s) { return starts_with(s, "a=candidate:"); }));
}

// The type must be a whole word after " typ ": "host" counts a line ending in "typ host" or
// continuing "typ host generation 0", but not "typ hostx".
std::size_t count_candidates(std::string_view text, std::string_view type) {
  auto l = split(text);
  const std::string word = " typ " + std::string(type);
  return static_cast<std::size_t>(std::count_if(l.lines.begin(), l.lines.end(), [&](const std::string& s) {
    if (!starts_with(s, "a=candidate:")) return false;
    const auto at = s.find(word);
    return at != std::string::npos && (at + word.size() == s.size() || s[at + word.size()] == ' ');
  }));
}

}  // namespace tovanel::session::sdp
