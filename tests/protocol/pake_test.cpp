// The key exchange and the password proofs, checked against each other and against Debian's
// python3-spake2 and hashlib as independent references.

#include "protocol/pake.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace tovanel::protocol {
namespace {

// Hex keeps blanks, quotes and non-ASCII bytes of a password intact on the shell command line that
// reference() builds. An empty text gives an empty string, which reference() then has to write as
// ''.
std::string hex_of(std::string_view text) {
  return hex_encode(as_bytes(text));
}

// Runs the reference script with Debian's interpreter (the one that sees python3-spake2) and gives
// the hex words of its one output line. The arguments are command words and hex, so they need no
// quoting.
std::vector<std::string> reference(const std::vector<std::string>& args) {
  // The pieces are joined at compile time, so TOVANEL_SOURCE_DIR has to be a string literal given
  // by the build.
  std::string command = "/usr/bin/python3 " TOVANEL_SOURCE_DIR "/tests/protocol/spake2_peer.py";
  // An empty argument would disappear between two blanks and move the later ones forward. With an
  // empty password, the script would take the host identity for the password.
  for (const auto& a : args) command += " " + (a.empty() ? std::string("''") : a);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "could not run " << command;
    return {};
  }
  std::string output;
  // The output is read until fread gives 0 before pclose waits for the script, so a long line
  // cannot leave the script blocked on a full pipe.
  std::array<char, 4096> buffer{};
  while (std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
  // pclose gives a wait status, not an exit code, hence the two macros. A failed run only records
  // a failure here and still returns its words, so callers check the word count with ASSERT_EQ
  // before they index.
  int status = pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
  std::istringstream words(output);
  std::vector<std::string> out;
  for (std::string w; words >> w;) out.push_back(w);
  return out;
}

// Builds the proof in the hex form that PakeReply carries, for a test that plays the viewer by
// hand instead of calling viewer_replies.
std::string hex_proof(const Spake2Key& key, std::string_view binding_text) {
  return hex_encode(pake_proof(key, binding_text));
}

// 64 hex digits are 32 zero bytes, the length of a real proof. The viewer sends this for an offer
// it cannot use, and neither side may accept it as a proof.
const std::string zero_proof(64, '0');

// Drops the host's tag and keeps the kind, so that a refusal and an accepted kind can be compared
// in one EXPECT_EQ.
std::optional<PasswordKind> kind_of(const std::optional<HostPake::Accepted>& accepted) {
  if (!accepted) return std::nullopt;
  return accepted->kind;
}

// Two SDP texts with the session-level and media-level fingerprint lines a real offer has.
const std::string offer_sdp =
    "v=0\r\na=fingerprint:sha-256 AA:BB:CC\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\n"
    "a=fingerprint:sha-256 aa:bb:cc\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=fingerprint:sha-256 aa:bb:cc\r\n";
// This has a media-level fingerprint only, while the offer repeats one fingerprint in two letter
// cases. Both must still reduce to a single entry in the binding.
const std::string answer_sdp = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\na=fingerprint:sha-256 11:22:33\r\n";
// Only the last fingerprint digit differs from answer_sdp (34 instead of 33), so a proof that
// fails with it fails because of the binding alone.
const std::string relayed_answer_sdp =
    "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\na=fingerprint:sha-256 11:22:34\r\n";

// The host side speaks first, so one run of the script is enough: it receives our message and
// prints its own message and its key. The passwords show that Spake2 takes text byte for byte: the
// trailing blank is part of what the reference gets, so trimming it on our side would give another
// key.
TEST(Spake2Interop, OurHostSideWithReferenceViewerSide) {
  for (const std::string& password :
       std::vector<std::string>{"482913", "", "pässwörd with blanks ", std::string(64, 'f')}) {
    SCOPED_TRACE(password);
    Spake2 a = Spake2::start(Spake2Side::A, password, pake_host_identity, pake_viewer_identity);
    auto b = reference({"b", hex_of(password), hex_of(pake_host_identity), hex_of(pake_viewer_identity),
                        hex_encode(a.message())});
    ASSERT_EQ(b.size(), 2u);
    auto msg_b = hex_decode(b[0]);
    ASSERT_TRUE(msg_b);
    auto key = a.finish(*msg_b);
    ASSERT_TRUE(key);
    EXPECT_EQ(hex_encode(*key), b[1]);
  }
}

// Here the reference speaks first and needs our answer before it has a key, which takes two runs.
// The second word of "a-start" is handed back to "a-finish" so that the second process can go on
// from the first.
TEST(Spake2Interop, ReferenceHostSideWithOurViewerSide) {
  for (const std::string password : {"482913", "correct horse battery"}) {
    SCOPED_TRACE(password);
    auto a =
        reference({"a-start", hex_of(password), hex_of(pake_host_identity), hex_of(pake_viewer_identity)});
    ASSERT_EQ(a.size(), 2u);
    Spake2 b = Spake2::start(Spake2Side::B, password, pake_host_identity, pake_viewer_identity);
    auto msg_a = hex_decode(a[0]);
    ASSERT_TRUE(msg_a);
    auto key = b.finish(*msg_a);
    ASSERT_TRUE(key);
    auto key_a = reference({"a-finish", a[1], hex_encode(b.message())});
    ASSERT_EQ(key_a.size(), 1u);
    EXPECT_EQ(hex_encode(*key), key_a[0]);
  }
}

// A side accepts one message: 33 bytes, the other side's letter and then a usable point that is
// not its own. Any call of finish, refused or not, uses the state up.
TEST(Spake2, RefusesBadMessagesAndIsFinishedOnce) {
  // This side is never finished. It only supplies a valid point and a valid message for the cases
  // below.
  Spake2 b = Spake2::start(Spake2Side::B, "pw", "a", "b");
  auto with_side = [](char side, const std::string& point_hex) {
    auto bytes = *hex_decode(point_hex);
    bytes.insert(bytes.begin(), static_cast<std::uint8_t>(side));
    return bytes;
  };
  // The first two hex digits are the side letter, so 64 digits, the 32-byte point, remain.
  std::string good_point = hex_encode(b.message()).substr(2);
  struct Case {
    const char* what;
    Bytes message;
  };
  // The length and letter cases carry a good point, so the point cannot be why they are refused.
  // Points are written as a little-endian y, modulo p = 2^255 - 19. "ec ff .. 7f" is p - 1, so y =
  // -1, the point of order 2. "ee ff .. 7f" is p + 1, which reduces to 1: the identity written a
  // second way.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"32 bytes", *hex_decode(good_point)},
      {"34 bytes",
       [&] {
         auto m = with_side('B', good_point);
         m.push_back(0);
         return m;
       }()},
      {"own side letter", with_side('A', good_point)},
      {"unknown side letter", with_side('S', good_point)},
      {"identity", with_side('B', "01" + std::string(62, '0'))},
      {"point of order 2", with_side('B', "ec" + std::string(60, 'f') + "7f")},
      {"outside the prime-order subgroup", with_side('B', std::string(2, '9') + "5" + std::string(61, '9'))},
      {"not on the curve", with_side('B', "02" + std::string(62, '0'))},
      {"non-canonical y", with_side('B', "ee" + std::string(60, 'f') + "7f")},
  };
  // Each case needs a fresh side. After one refusal the state is spent, and the later cases would
  // pass without their message being looked at.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Spake2 a = Spake2::start(Spake2Side::A, "pw", "a", "b");
    EXPECT_FALSE(a.finish(c.message));
  }

  // Our own point sent back as if it came from the other side.
  Spake2 a = Spake2::start(Spake2Side::A, "pw", "a", "b");
  // Only the letter is changed, so the message has the right length, the right letter and a valid
  // point. What is left to refuse it is the comparison with the side's own point.
  Bytes reflected(a.message().begin(), a.message().end());
  reflected[0] = 'B';
  EXPECT_FALSE(a.finish(reflected));

  // A state that refused once, or finished once, is spent.
  Spake2 a2 = Spake2::start(Spake2Side::A, "pw", "a", "b");
  // The empty message spends a2, so the valid message that a3 accepts below is refused here.
  EXPECT_FALSE(a2.finish(Bytes{}));
  EXPECT_FALSE(a2.finish(b.message()));
  Spake2 a3 = Spake2::start(Spake2Side::A, "pw", "a", "b");
  EXPECT_TRUE(a3.finish(b.message()));
  EXPECT_FALSE(a3.finish(b.message()));
}

// Without a lasting password the host makes one offer, otherwise two. An empty expected means that
// no pair of offer and reply matches.
struct Agreement {
  const char* what;
  std::string typed;
  std::optional<std::string> lasting;  // as set on the host
  std::optional<PasswordKind> expected;
};

// Runs the whole exchange for each row: the host's offers, one viewer reply per offer, then the
// host's check over the same binding.
TEST(Pake, HostAndViewerAgreeOnlyOnTheRightPassword) {
  const std::string one_time = "K7PQ2X";
  const std::string id = "123456789";
  // Blanks around the typed text are ignored for the one-time password, including U+3000 and
  // U+00A0, but count for the lasting one. So " \tK7PQ2X\r\n" matches "K7PQ2X", while "lasting
  // pass" does not match a lasting password set as "lasting pass ".
  const std::vector<Agreement> cases = {
      {"one-time password", one_time, std::nullopt, PasswordKind::Session},
      {"wrong password", "K7PQ2Y", std::nullopt, std::nullopt},
      {"one-time password with blanks and line breaks", " \t" + one_time + "\r\n", std::nullopt,
       PasswordKind::Session},
      {"one-time password with Unicode blanks", "\u3000" + one_time + "\u00a0", std::nullopt,
       PasswordKind::Session},
      {"lasting password offered second", "lasting pass", "lasting pass", PasswordKind::Fixed},
      {"one-time password while a lasting one is set", one_time, "lasting pass", PasswordKind::Session},
      {"lasting password without its trailing blank", "lasting pass", "lasting pass ", std::nullopt},
      {"lasting password with its trailing blank", "lasting pass ", "lasting pass ", PasswordKind::Fixed},
  };
  const std::string bound = binding(offer_sdp, answer_sdp);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<PasswordKind, std::string>> passwords = {{PasswordKind::Session, one_time}};
    // The host runs the exchange on the secret derived from password and ID, not on the password
    // itself. The viewer derives the same secret from the typed text, so both must use the same
    // ID.
    if (c.lasting) passwords.emplace_back(PasswordKind::Fixed, fixed_secret(*c.lasting, id));
    auto [pake, offers] = HostPake::start(passwords);
    // The viewer cannot tell which password was typed, so it answers both offers with the same
    // text. The replies keep the order of the offers because finish pairs them by position.
    auto replies = viewer_replies(offers, c.typed, id, bound).replies;
    ASSERT_EQ(replies.size(), offers.size());
    EXPECT_EQ(kind_of(std::move(pake).finish(replies, bound)), c.expected);
  }
}

// Each reply is one password guess for the host: at most one offer of each kind is answered.
TEST(Pake, AChallengeIsAnswerableWithAtMostOneOfferPerKind) {
  using K = PasswordKind;
  struct Case {
    const char* what;
    std::vector<K> kinds;
    bool answerable;
  };
  // What counts is that no kind repeats. Order does not matter, an empty list passes, and with two
  // kinds a third offer is bound to repeat one.
  const Case cases[] = {
      {"none (an older host)", {}, true},
      {"the one-time password", {K::Session}, true},
      {"both kinds", {K::Session, K::Fixed}, true},
      {"both kinds, lasting first", {K::Fixed, K::Session}, true},
      {"the lasting password alone", {K::Fixed}, true},
      {"two of the session kind", {K::Session, K::Session}, false},
      {"two of the fixed kind", {K::Fixed, K::Fixed}, false},
      {"three", {K::Session, K::Fixed, K::Session}, false},
      {"300", std::vector<K>(300, K::Session), false},
  };
  for (const auto& c : cases) {
    std::vector<PakeOffer> offers;
    // The message is no valid one, not even in its letter, so the verdict rests on the kinds
    // alone.
    for (K kind : c.kinds) offers.push_back({kind, std::string(66, '0')});
    EXPECT_EQ(answerable_offers(offers), c.answerable) << c.what;
  }
}

TEST(Pake, ProofsFailWhenTheBindingDiffers) {
  auto [pake, offers] = HostPake::start({{PasswordKind::Session, "K7PQ2X"}});
  // A relay that replaced the answer's certificate shows each side a different answer.
  auto replies = viewer_replies(offers, "K7PQ2X", "1", binding(offer_sdp, relayed_answer_sdp)).replies;
  // The password is right on both sides, so the keys agree. The proofs differ because one covers
  // 11:22:34 and the other 11:22:33.
  EXPECT_EQ(kind_of(std::move(pake).finish(replies, binding(offer_sdp, answer_sdp))), std::nullopt);
}

// A message is 33 bytes, so 66 hex digits, and starts with its side letter: 41 is 'A' for the
// host, 42 is 'B' for the viewer. A proof is 32 bytes, so 64 digits.
TEST(Pake, OffersAndRepliesHaveTheirWireShape) {
  auto [pake, offers] = HostPake::start({{PasswordKind::Session, "a"}, {PasswordKind::Fixed, "b"}});
  ASSERT_EQ(offers.size(), 2u);
  EXPECT_EQ(pake.size(), 2u);
  EXPECT_EQ(offers[0].kind, PasswordKind::Session);
  EXPECT_EQ(offers[1].kind, PasswordKind::Fixed);
  for (const auto& o : offers) {
    EXPECT_EQ(o.msg.size(), 66u);
    EXPECT_EQ(o.msg.substr(0, 2), "41");
  }
  // The same password must give another message each time, since each exchange draws a fresh
  // secret.
  auto again = HostPake::start({{PasswordKind::Session, "a"}});
  EXPECT_NE(again.offers[0].msg, offers[0].msg);

  // "a" fits the first offer only, yet both replies must have the full shape. A wrong guess cannot
  // be told from a right one by its length.
  auto replies = viewer_replies(offers, "a", "1", "|").replies;
  for (const auto& r : replies) {
    EXPECT_EQ(r.msg.size(), 66u);
    EXPECT_EQ(r.msg.substr(0, 2), "42");
    EXPECT_EQ(r.proof.size(), 64u);
  }
  EXPECT_TRUE(HostPake::start({}).offers.empty());
}

// The viewer does not skip an unusable offer, as that would shift the later replies onto the wrong
// offers. It sends a message with its own letter and a proof that cannot match.
TEST(Pake, ViewerAnswersUnusableOffersWithAZeroProof) {
  auto good = HostPake::start({{PasswordKind::Session, "pw"}}).offers[0].msg;
  auto viewer_letter = "42" + good.substr(2);
  const std::vector<std::string> bad = {
      good.substr(0, 65),           // 65 characters
      good.substr(0, 64) + "zz",    // outside the hex digits
      viewer_letter,                // the viewer's own side letter
      "41" + std::string(64, '0'),  // not a point of the group
      "",                           // empty
  };
  std::vector<PakeOffer> offers;
  for (const auto& msg : bad) offers.push_back({PasswordKind::Session, msg});
  auto replies = viewer_replies(offers, "pw", "1", "|").replies;
  ASSERT_EQ(replies.size(), bad.size());
  for (std::size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(bad[i]);
    EXPECT_EQ(replies[i].proof, zero_proof);
    EXPECT_EQ(replies[i].msg.substr(0, 2), "42");
  }
}

TEST(Pake, HostRefusesMalformedRepliesAndChecksEveryPair) {
  const std::string bound = "x|y";
  // Each call runs a fresh exchange, because finish consumes the host's state. The viewer answers
  // only the first of two offers, correctly, and mutate then spoils that one reply.
  auto check = [&](auto mutate) {
    auto [pake, offers] = HostPake::start({{PasswordKind::Session, "pw"}, {PasswordKind::Fixed, "fx"}});
    std::vector<PakeReply> replies = viewer_replies({offers[0]}, "pw", "1", bound).replies;
    mutate(replies);
    return kind_of(std::move(pake).finish(replies, bound));
  };
  // The unchanged reply has to pass, otherwise the refusals below would prove nothing. It also
  // shows that a missing reply for the second offer does no harm.
  EXPECT_EQ(check([](auto&) {}), PasswordKind::Session);
  EXPECT_EQ(check([](auto& r) { r.clear(); }), std::nullopt);
  // Two hex digits go, 64 to 62, so the text still decodes and the length check on the bytes has
  // to refuse it. Taking one digit, as below, already fails in decoding.
  EXPECT_EQ(check([](auto& r) { r[0].proof.pop_back(), r[0].proof.pop_back(); }), std::nullopt);  // 31 bytes
  EXPECT_EQ(check([](auto& r) { r[0].proof += "00"; }), std::nullopt);                            // 33 bytes
  EXPECT_EQ(check([](auto& r) { r[0].proof.pop_back(); }), std::nullopt);  // odd length
  EXPECT_EQ(check([](auto& r) { r[0].msg[5] = 'g'; }), std::nullopt);
  EXPECT_EQ(check([](auto& r) { r[0].msg = "41" + r[0].msg.substr(2); }), std::nullopt);  // host's letter
  EXPECT_EQ(check([](auto& r) { r[0].proof = std::string(64, '0'); }), std::nullopt);
  // Uppercase hex reads like lowercase.
  EXPECT_EQ(check([](auto& r) {
              // toupper is undefined for negative values other than EOF, and char may be signed,
              // hence the cast to unsigned char.
              for (char& c : r[0].proof) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }),
            PasswordKind::Session);

  // A failing first pair does not hide a matching second one; extra replies are ignored.
  auto [pake, offers] = HostPake::start({{PasswordKind::Session, "pw"}, {PasswordKind::Fixed, "fx"}});
  // With "wrong" typed, neither pair matches yet. The second reply is then replaced by a correct
  // one.
  auto replies = viewer_replies(offers, "wrong", "1", bound).replies;
  // The host was given "fx" itself as the fixed secret, so answer that offer with it directly.
  replies[1] = [&] {
    // viewer_replies would derive a secret from the typed text and the ID, so it could not answer
    // an offer that was started from plain "fx".
    Spake2 b = Spake2::start(Spake2Side::B, "fx", pake_host_identity, pake_viewer_identity);
    auto key = b.finish(*hex_decode(offers[1].msg));
    return PakeReply{hex_encode(b.message()), hex_proof(*key, bound)};
  }();
  // Now three replies meet two offers, and the last has no offer to pair with.
  replies.push_back(replies[0]);
  EXPECT_EQ(pake.size(), 2u);
  EXPECT_EQ(kind_of(std::move(pake).finish(replies, bound)), PasswordKind::Fixed);
  // Finishing consumed every state: the same replies no longer match.
  EXPECT_EQ(pake.size(), 0u);
  // finish empties the host's list of states, so replies recorded from one exchange cannot be used
  // again on the same object.
  EXPECT_EQ(kind_of(std::move(pake).finish(replies, bound)), std::nullopt);
}

// After accepting a reply, the host returns a tag over the same key and binding, and host_proves
// checks it. This way the viewer also learns that the host knows the password.
TEST(Pake, TheHostProvesThePasswordBackOverTheSameBinding) {
  const std::string id = "123456789";
  const std::string bound = binding(offer_sdp, answer_sdp);
  // A host that knows the password, for both kinds, and the tags a host must not pass with.
  for (const std::string typed : {"K7PQ2X", "lasting pass"}) {
    SCOPED_TRACE(typed);
    auto [pake, offers] = HostPake::start(
        {{PasswordKind::Session, "K7PQ2X"}, {PasswordKind::Fixed, fixed_secret("lasting pass", id)}});
    // The viewer keeps what it needs to check the tag for both offers, since it does not know
    // which one the host matched.
    const auto viewer = viewer_replies(offers, typed, id, bound);
    auto accepted = std::move(pake).finish(viewer.replies, bound);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->host_proof.size(), 64u);
    EXPECT_TRUE(viewer.host_proves(accepted->host_proof));
    std::string upper = accepted->host_proof;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(viewer.host_proves(upper));

    // The index of the offer that matched: the one-time password is offer 0, the lasting one offer
    // 1. Its proof comes from the same key as the host's tag, which makes it the hardest of the
    // wrong tags to tell apart.
    const std::size_t used = typed == "K7PQ2X" ? 0 : 1;
    // The wrong lengths are 62 digits (31 bytes), 66 digits (33 bytes) and 63 digits, which do not
    // decode. The zeros matter because the viewer itself sends them for unusable offers.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"the viewer's own tag copied back", viewer.replies[used].proof},
        {"the truncated tag", accepted->host_proof.substr(0, 62)},
        {"the tag with one more byte", accepted->host_proof + "00"},
        {"an odd-length tag", accepted->host_proof.substr(1)},
        {"no tag", ""},
        {"zeros", zero_proof},
    };
    for (const auto& [what, tag] : refused) {
      SCOPED_TRACE(what);
      EXPECT_FALSE(viewer.host_proves(tag));
    }
  }

  // A host that finished the exchange over another binding (a relay between the two) or with
  // another password than the viewer's.
  auto relayed = HostPake::start({{PasswordKind::Session, "K7PQ2X"}});
  const auto viewer = viewer_replies(relayed.offers, "K7PQ2X", id, bound);
  const std::string relayed_bound = binding(offer_sdp, relayed_answer_sdp);
  // The second call of viewer_replies is another viewer side, answering over the relayed binding.
  // The host rightly accepts it, but the resulting tag must not satisfy the first viewer.
  auto other_binding =
      std::move(relayed.pake)
          .finish(viewer_replies(relayed.offers, "K7PQ2X", id, relayed_bound).replies, relayed_bound);
  ASSERT_TRUE(other_binding);
  EXPECT_FALSE(viewer.host_proves(other_binding->host_proof));

  auto guessing = HostPake::start({{PasswordKind::Session, "ABCDEF"}});
  const auto fooled = viewer_replies(guessing.offers, "K7PQ2X", id, bound);
  // The host gets a tag only from a successful finish, so it answers its own offer with its own
  // guess "ABCDEF". That tag comes from another key than the one of the viewer who typed "K7PQ2X".
  auto own =
      std::move(guessing.pake).finish(viewer_replies(guessing.offers, "ABCDEF", id, bound).replies, bound);
  ASSERT_TRUE(own);
  EXPECT_FALSE(fooled.host_proves(own->host_proof));
  // Without an exchange behind it, ViewerReplies has nothing to compare with and must refuse even
  // a well-formed tag.
  EXPECT_FALSE(ViewerReplies{}.host_proves(own->host_proof));
}

// Fixes the format of the host's tag: HMAC with the exchanged key over the host label directly
// followed by the binding.
TEST(PakeInterop, OurViewerChecksTheHostTagAsTheReferenceComputesIt) {
  const std::string bound = binding(offer_sdp, answer_sdp);
  auto a = reference({"a-start", hex_of("K7PQ2X"), hex_of(pake_host_identity), hex_of(pake_viewer_identity)});
  ASSERT_EQ(a.size(), 2u);
  const auto viewer = viewer_replies({{PasswordKind::Session, a[0]}}, "K7PQ2X", "1", bound);
  auto key = reference({"a-finish", a[1], viewer.replies[0].msg});
  ASSERT_EQ(key.size(), 1u);
  auto host_tag = reference({"hmac", key[0], hex_of(std::string(pake_host_confirm_label) + bound)});
  ASSERT_EQ(host_tag.size(), 1u);
  EXPECT_TRUE(viewer.host_proves(host_tag[0]));
  // Key and binding stay the same and only the label changes. The label is what keeps a viewer's
  // proof from passing as a host's tag.
  auto viewer_tag = reference({"hmac", key[0], hex_of(std::string(pake_confirm_label) + bound)});
  ASSERT_EQ(viewer_tag.size(), 1u);
  EXPECT_FALSE(viewer.host_proves(viewer_tag[0]));
}

// The reference plays the viewer with its own derivation, exchange and HMAC, so a mistake shared
// by our host and viewer code would show here.
TEST(PakeInterop, ReferenceViewerProvesToOurHost) {
  const std::string id = "987654321";
  const std::string bound = binding(offer_sdp, answer_sdp);
  auto [pake, offers] = HostPake::start(
      {{PasswordKind::Session, "K7PQ2X"}, {PasswordKind::Fixed, fixed_secret("lasting pass", id)}});
  // The reference viewer derives the fixed password with hashlib itself and answers only the
  // fixed offer correctly.
  auto secret =
      reference({"pbkdf2", hex_of("lasting pass"), hex_of(std::string(fixed_secret_salt_prefix) + id),
                 std::to_string(fixed_secret_iterations)});
  ASSERT_EQ(secret.size(), 1u);
  std::vector<PakeReply> replies;
  for (std::size_t i = 0; i < offers.size(); ++i) {
    // The offers come in the order given to start, so index 0 is the one-time password. The
    // derived secret is used as its hex text, not as decoded bytes, which is why hex_of encodes it
    // once more below.
    std::string password = i == 0 ? "wrong!" : secret[0];
    auto b = reference(
        {"b", hex_of(password), hex_of(pake_host_identity), hex_of(pake_viewer_identity), offers[i].msg});
    ASSERT_EQ(b.size(), 2u);
    auto tag = reference({"hmac", b[1], hex_of(std::string(pake_confirm_label) + bound)});
    ASSERT_EQ(tag.size(), 1u);
    replies.push_back({b[0], tag[0]});
  }
  EXPECT_EQ(kind_of(std::move(pake).finish(replies, bound)), PasswordKind::Fixed);
}

TEST(PakeInterop, OurViewerProvesToReferenceHost) {
  const std::string id = "987654321";
  const std::string bound = binding(offer_sdp, answer_sdp);
  struct Case {
    PasswordKind kind;
    std::string host_password;
    std::string typed;
  };
  // host_password is what the exchange runs on and typed is what a person enters. The viewer has
  // to get from one to the other by trimming (one-time) or by deriving with the ID (lasting).
  const std::vector<Case> cases = {{PasswordKind::Session, "K7PQ2X", " K7PQ2X\n"},
                                   {PasswordKind::Fixed, fixed_secret("lasting pass", id), "lasting pass"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto a = reference(
        {"a-start", hex_of(c.host_password), hex_of(pake_host_identity), hex_of(pake_viewer_identity)});
    ASSERT_EQ(a.size(), 2u);
    auto replies = viewer_replies({{c.kind, a[0]}}, c.typed, id, bound).replies;
    ASSERT_EQ(replies.size(), 1u);
    auto key = reference({"a-finish", a[1], replies[0].msg});
    ASSERT_EQ(key.size(), 1u);
    auto tag = reference({"hmac", key[0], hex_of(std::string(pake_confirm_label) + bound)});
    ASSERT_EQ(tag.size(), 1u);
    // The reference computes this from its own key, so equality shows that both the key and the
    // layout of the proof agree.
    EXPECT_EQ(replies[0].proof, tag[0]);
  }
}

// The lasting secret is PBKDF2 with the prefix and the ID as salt. Blanks at the ends count, and
// an empty password with an empty ID still gives a result.
TEST(PasswordProofs, MatchIndependentComputations) {
  for (auto [password, id] : {std::pair<std::string, std::string>{"lasting pass", "123456789"},
                              {" blanks kept ", "123456789"},
                              {"Grüße 🔑", "1"},
                              {"", ""}}) {
    SCOPED_TRACE(password);
    auto expected = reference({"pbkdf2", hex_of(password), hex_of(std::string(fixed_secret_salt_prefix) + id),
                               std::to_string(fixed_secret_iterations)});
    ASSERT_EQ(expected.size(), 1u);
    EXPECT_EQ(fixed_secret(password, id), expected[0]);
  }
  // The IDs differ in the last digit only. The same lasting password on two hosts must not give
  // the same secret.
  EXPECT_NE(fixed_secret("lasting pass", "123456789"), fixed_secret("lasting pass", "123456780"));

  const std::string nonce = "00112233445566778899aabbccddeeff";
  // The nonce is hashed as its 32 characters of text, not as the 16 bytes they stand for, and a
  // line feed separates it from the password.
  auto expected = reference({"sha256", hex_of(std::string(auth_proof_tag) + nonce + "\n" + "K7PQ2X")});
  ASSERT_EQ(expected.size(), 1u);
  EXPECT_EQ(auth_proof(nonce, "K7PQ2X"), expected[0]);
  EXPECT_NE(auth_proof(nonce, "K7PQ2Y"), expected[0]);
}

// Fingerprints are lowercased, sorted, freed of duplicates and joined with commas, so both sides
// get the same text however the SDP lines are arranged. The offer's three lines become one entry.
// Without fingerprints only the "|" between offer and answer remains.
TEST(Binding, FingerprintsAreNormalised) {
  EXPECT_EQ(sdp_fingerprint(offer_sdp), "sha-256 aa:bb:cc");
  EXPECT_EQ(binding(offer_sdp, answer_sdp), "sha-256 aa:bb:cc|sha-256 11:22:33");
  EXPECT_EQ(binding("v=0\r\n", ""), "|");
  struct Case {
    std::string sdp;
    std::string expected;
  };
  // "sha-1" sorts before "sha-256" because '1' comes before '2'. An empty value still counts as an
  // entry and sorts first, hence the leading comma. Lowercasing covers ASCII only: U+00C4 stays as
  // it is while the B after it changes.
  const std::vector<Case> cases = {
      {"a=fingerprint:sha-256 BB\na=fingerprint:sha-1 AA", "sha-1 aa,sha-256 bb"},
      {"a=fingerprint:  sha-256 AB \r\n", "sha-256 ab"},
      {"a=fingerprint:sha-256 AB", "sha-256 ab"},
      // Inside JSON text a value ends at a quote or an escape.
      {R"({"sdp":"a=fingerprint:sha-256 AB\r\nx","type":"a=fingerprint:sha-256 CD"})",
       "sha-256 ab,sha-256 cd"},
      {"a=fingerprint:\r\na=fingerprint:sha-256 AB", ",sha-256 ab"},
      {"a=fingerprint:sha-256 \u00c4B", "sha-256 \u00c4b"},
  };
  for (const auto& c : cases) EXPECT_EQ(sdp_fingerprint(c.sdp), c.expected) << c.sdp;
}

TEST(Hex, ReadsBothCasesAndRefusesTheRest) {
  EXPECT_EQ(hex_encode(Bytes{0x00, 0xab, 0xff}), "00abff");
  EXPECT_EQ(hex_decode("00AbfF"), (Bytes{0x00, 0xab, 0xff}));
  // Empty text is valid and gives zero bytes, which is not the same as the empty optional for a
  // refusal.
  EXPECT_EQ(hex_decode(""), Bytes{});
  // A lenient number parser would take "0x00", "+1" or leading blanks, so each character has to be
  // checked as a hex digit.
  for (const char* bad : {"0", "0g", "  ", "0x00", "+1"}) EXPECT_FALSE(hex_decode(bad)) << bad;
}

}  // namespace
}  // namespace tovanel::protocol
