#include "media/h264_reassembler.hpp"

#include <gtest/gtest.h>

namespace tovanel::media {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Payloads of single NAL unit packets: a non-IDR slice, an IDR slice, a sequence parameter set,
// a picture parameter set.
Bytes slice(std::uint8_t tag) {
  return {0x41, tag};
}
Bytes idr(std::uint8_t tag) {
  return {0x65, tag};
}
Bytes sps(std::uint8_t tag) {
  return {0x67, tag};
}
Bytes pps(std::uint8_t tag) {
  return {0x68, tag};
}

Bytes annex_b(std::initializer_list<Bytes> nals) {
  Bytes out;
  for (const auto& n : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

// Drives one reassembler with a clock of its own; each push gives what that packet completed.
struct Feed {
  H264Reassembler r;
  H264Reassembler::Clock::time_point now{std::chrono::seconds(1000)};

  std::vector<ReassemblyItem> push(std::uint16_t seq, bool marker, Bytes payload,
                                   std::chrono::milliseconds after = 0ms) {
    now += after;
    std::vector<ReassemblyItem> out;
    r.push(seq, marker, std::move(payload), now, out);
    return out;
  }
};

std::vector<Bytes> units(const std::vector<ReassemblyItem>& items) {
  std::vector<Bytes> out;
  for (const auto& i : items) {
    EXPECT_FALSE(i.keyframe_request);
    out.push_back(i.access_unit);
  }
  return out;
}

bool is_keyframe_request(const std::vector<ReassemblyItem>& items) {
  return items.size() == 1 && items[0].keyframe_request && items[0].access_unit.empty();
}

TEST(H264Reassembler, FollowsTheSequenceAcrossTheWrap) {
  Feed f;
  EXPECT_EQ(units(f.push(65535, true, slice(1))), std::vector<Bytes>{annex_b({slice(1)})});
  EXPECT_EQ(units(f.push(0, true, slice(2))), std::vector<Bytes>{annex_b({slice(2)})});
  EXPECT_EQ(units(f.push(1, true, slice(3))), std::vector<Bytes>{annex_b({slice(3)})});
}

TEST(H264Reassembler, PutsPacketsInOrder) {
  Feed f;
  EXPECT_TRUE(f.push(10, false, slice(10)).empty());
  EXPECT_TRUE(f.push(12, true, slice(12)).empty());
  EXPECT_EQ(units(f.push(11, false, slice(11))),
            std::vector<Bytes>{annex_b({slice(10), slice(11), slice(12)})});

  // With the next unit due at 13, unit 14 arrives first: both go out, in order, once 13 is there.
  EXPECT_TRUE(f.push(14, true, slice(14)).empty());
  EXPECT_EQ(units(f.push(13, true, slice(13))),
            (std::vector<Bytes>{annex_b({slice(13)}), annex_b({slice(14)})}));

  // Late and duplicate packets of emitted units are dropped; a duplicate of a held one replaces it.
  EXPECT_TRUE(f.push(13, true, slice(99)).empty());
  EXPECT_TRUE(f.push(15, false, slice(77)).empty());
  EXPECT_TRUE(f.push(15, false, slice(15)).empty());
  EXPECT_EQ(units(f.push(16, true, slice(16))), std::vector<Bytes>{annex_b({slice(15), slice(16)})});
}

TEST(H264Reassembler, LatePacketFarBehindIsDropped) {
  Feed f;
  ASSERT_EQ(f.push(40000, true, slice(1)).size(), 1u);
  // 30000 below: an old packet (extended number last - 30000), not one 35536 ahead.
  EXPECT_TRUE(f.push(10000, true, slice(2)).empty());
  EXPECT_EQ(f.push(40001, true, slice(3)).size(), 1u);
  // Had it been held as a future packet, this would now be a hole older than 400 ms.
  auto later = f.push(40002, true, slice(4), 1000ms);
  EXPECT_EQ(units(later), std::vector<Bytes>{annex_b({slice(4)})});
}

TEST(H264Reassembler, LossGivesOneKeyframeRequestAndWaitsForAKeyFrame) {
  Feed f;
  EXPECT_TRUE(f.push(10, false, slice(10)).empty());
  EXPECT_TRUE(f.push(12, true, slice(12), 100ms).empty());  // 11 is missing
  EXPECT_TRUE(f.push(13, true, slice(13), 200ms).empty());
  EXPECT_TRUE(f.push(14, true, slice(14), 100ms).empty());  // 400 ms after the hole was seen: still waiting
  EXPECT_TRUE(is_keyframe_request(f.push(15, true, slice(15), 1ms)));
  EXPECT_TRUE(f.r.waiting_for_keyframe());
  // Nothing that is not a key frame passes; the late packet 11 belongs to a unit given up.
  EXPECT_TRUE(f.push(11, false, slice(11)).empty());
  EXPECT_TRUE(f.push(16, true, slice(16)).empty());
  EXPECT_EQ(units(f.push(17, true, idr(17))), std::vector<Bytes>{annex_b({idr(17)})});
  EXPECT_FALSE(f.r.waiting_for_keyframe());
  EXPECT_EQ(units(f.push(18, true, slice(18))), std::vector<Bytes>{annex_b({slice(18)})});
}

TEST(H264Reassembler, ParameterSetsEndTheWait) {
  Feed f;
  ASSERT_EQ(f.push(1, true, slice(1)).size(), 1u);
  // 2 never comes: the 4097th packet held behind that hole gives up at once.
  for (std::uint16_t i = 0; i < 4097; ++i) {
    auto out = f.push(static_cast<std::uint16_t>(3 + i), false, slice(1));
    if (i < 4096) {
      ASSERT_TRUE(out.empty()) << i;
    } else {
      EXPECT_TRUE(is_keyframe_request(out));
    }
  }
  EXPECT_TRUE(f.push(5000, true, slice(1)).empty());
  // A unit that starts with a sequence parameter set passes and ends the wait.
  std::vector<std::uint8_t> stap = {0x78, 0x00, 0x02, 0x67, 0x01, 0x00, 0x02, 0x68, 0x02};
  EXPECT_EQ(units(f.push(5001, false, stap)).size(), 0u);
  EXPECT_EQ(units(f.push(5002, true, idr(3))), std::vector<Bytes>{annex_b({sps(1), pps(2), idr(3)})});
}

TEST(H264Reassembler, EndlessUnitIsGivenUp) {
  Feed f;
  std::vector<ReassemblyItem> last;
  for (std::uint32_t s = 0; s <= 4096; ++s) last = f.push(static_cast<std::uint16_t>(s), false, slice(1));
  EXPECT_TRUE(is_keyframe_request(last));  // a run of 4097 packets without an end
}

TEST(H264Reassembler, Fragments) {
  Feed f;
  // An FU-A fragmented IDR slice (type 5, NRI 3): start, middle, end.
  EXPECT_TRUE(f.push(1, false, {0x7c, 0x85, 0xaa}).empty());
  EXPECT_TRUE(f.push(2, false, {0x7c, 0x05, 0xbb}).empty());
  EXPECT_EQ(units(f.push(3, true, {0x7c, 0x45, 0xcc})),
            std::vector<Bytes>{annex_b({{0x65, 0xaa, 0xbb, 0xcc}})});

  // A fragment sequence whose start was never sent spoils its unit only.
  EXPECT_TRUE(f.push(4, false, {0x7c, 0x05, 0xbb}).empty());
  EXPECT_TRUE(f.push(5, true, {0x7c, 0x45, 0xcc}).empty());
  EXPECT_EQ(units(f.push(6, true, slice(6))), std::vector<Bytes>{annex_b({slice(6)})});

  // A unit that ends inside a fragmented NAL unit is spoiled; the next starts clean.
  EXPECT_TRUE(f.push(7, true, {0x7c, 0x85, 0xaa}).empty());
  EXPECT_EQ(units(f.push(8, true, slice(8))), std::vector<Bytes>{annex_b({slice(8)})});

  // Payloads this packetization mode does not use, and broken aggregates.
  for (Bytes bad : {Bytes{}, Bytes{0x00, 0x01}, Bytes{0x7d, 0x85, 0x01}, Bytes{0x7c, 0xc5, 0x01},
                    Bytes{0x78, 0x00, 0x05, 0x41}, Bytes{0x78}}) {
    std::uint16_t seq = 9;
    Feed g;
    EXPECT_TRUE(g.push(seq, true, bad).empty()) << ::testing::PrintToString(bad);
    EXPECT_EQ(g.push(seq + 1, true, slice(1)).size(), 1u);
  }
}

TEST(H264Reassembler, ReadsRtpHeaders) {
  H264Reassembler r;
  std::vector<ReassemblyItem> out;
  auto now = H264Reassembler::Clock::now();
  // Version 2, padding, extension, one CSRC; marker, payload type 102, sequence 0x1234.
  Bytes packet = {0xb1,
                  0xe6,
                  0x12,
                  0x34,
                  0,
                  0,
                  0,
                  1,
                  0,
                  0,
                  0,
                  2,
                  /*csrc*/ 0,
                  0,
                  0,
                  3,
                  /*extension*/ 0xbe,
                  0xde,
                  0x00,
                  0x01,
                  0x10,
                  0xff,
                  0x00,
                  0x00,
                  /*payload*/ 0x41,
                  0x07,
                  /*padding*/ 0x00,
                  0x00,
                  0x03};
  r.push_rtp(packet, now, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].access_unit, annex_b({{0x41, 0x07}}));

  out.clear();
  Bytes too_short = {0x80, 0xe6, 0x12};
  Bytes version1 = {0x40, 0xe6, 0x12, 0x35, 0, 0, 0, 1, 0, 0, 0, 2, 0x41, 0x01};
  Bytes bad_padding = {0xa0, 0xe6, 0x12, 0x35, 0, 0, 0, 1, 0, 0, 0, 2, 0x41, 0x09};
  for (const auto& p : {too_short, version1, bad_padding}) r.push_rtp(p, now, out);
  EXPECT_TRUE(out.empty());
  Bytes next = {0x80, 0xe6, 0x12, 0x35, 0, 0, 0, 1, 0, 0, 0, 2, 0x41, 0x08};
  r.push_rtp(next, now, out);
  EXPECT_EQ(out.size(), 1u);  // the refused packets left no trace
}

}  // namespace
}  // namespace tovanel::media
