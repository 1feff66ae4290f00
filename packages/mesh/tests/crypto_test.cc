// Noise IK handshake, transport counters and the replay window.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "crypto/noise.h"
#include "crypto/transport_cipher.h"
#include "mesh/keys.h"

namespace mesh {
namespace {

// The two ends of one session, each holding the keys its side derived.
struct Pair {
  TransportCipher initiator;
  TransportCipher responder;
};

// Runs a full handshake between two fresh keys with a payload each way, and checks that the
// responder learns the initiator's static key and that both payloads arrive intact; the initiator
// gets its keys from read_message2, the responder from respond.
Pair handshake() {
  auto server = NodePrivateKey::generate();
  auto client = NodePrivateKey::generate();
  noise::Initiator init(client, server.public_key());
  wire::Bytes payload{1, 2, 3};
  auto m1 = init.write_message1(payload);
  auto r = noise::respond(server, m1, wire::Bytes{9});
  EXPECT_TRUE(r.is_ok()) << r.message();
  EXPECT_EQ(r->initiator, client.public_key());
  EXPECT_EQ(r->payload, payload);
  wire::Bytes reply_payload;
  auto keys = init.read_message2(r->reply, reply_payload);
  EXPECT_TRUE(keys.is_ok()) << keys.message();
  EXPECT_EQ(reply_payload, wire::Bytes{9});
  return {TransportCipher(*keys), TransportCipher(r->keys)};
}

TEST(Keys, GeneratedKeysAreClampedAndDistinct) {
  auto a = NodePrivateKey::generate(), b = NodePrivateKey::generate();
  EXPECT_NE(a.bytes, b.bytes);
  // Clamped X25519 scalars: the low three bits of byte 0 are clear, and in byte 31 bit 6 is set
  // and bit 7 clear, hence 0x40 under mask 0xc0.
  EXPECT_EQ(a.bytes[0] & 7, 0);
  EXPECT_EQ(a.bytes[31] & 0xc0, 0x40);
  EXPECT_EQ(a.public_key(), a.public_key());
  // 32 key bytes give 64 hex digits.
  EXPECT_EQ(a.public_key().hex().size(), 64u);
}

TEST(Noise, BothDirectionsCarryTraffic) {
  auto p = handshake();
  wire::Bytes pkt, plain;
  p.initiator.seal(wire::Bytes{'h', 'i'}, pkt);
  ASSERT_EQ(p.responder.open(pkt, plain), OpenResult::kOk);
  EXPECT_EQ(plain, (wire::Bytes{'h', 'i'}));
  // seal appends, so the buffer is emptied before the second packet.
  pkt.clear();
  p.responder.seal(wire::Bytes{'y', 'o'}, pkt);
  ASSERT_EQ(p.initiator.open(pkt, plain), OpenResult::kOk);
  EXPECT_EQ(plain, (wire::Bytes{'y', 'o'}));
}

// Each relay lane seals under keys of its own, which only that lane of the
// other end opens.
TEST(Noise, RelayLaneKeysMirrorAtBothEndsAndDifferByLane) {
  noise::TransportKeys a;
  randombytes_buf(a.send.data(), a.send.size());
  randombytes_buf(a.recv.data(), a.recv.size());
  // b is the other end of a: what a sends with, b receives with.
  noise::TransportKeys b{.send = a.recv, .recv = a.send};
  TransportCipher a1(noise::lane_keys(a, 1));
  wire::Bytes pkt, plain;
  a1.seal(wire::Bytes{'l', '1'}, pkt);
  // Only lane 1 of the mirrored end opens a lane-1 packet; lane 2 and the base keys both fail to.
  EXPECT_EQ(TransportCipher(noise::lane_keys(b, 1)).open(pkt, plain), OpenResult::kOk);
  EXPECT_EQ(plain, (wire::Bytes{'l', '1'}));
  EXPECT_EQ(TransportCipher(noise::lane_keys(b, 2)).open(pkt, plain), OpenResult::kUndecryptable);
  EXPECT_EQ(TransportCipher(b).open(pkt, plain), OpenResult::kUndecryptable);
  // A lane's keys differ from the base keys and from each other.
  EXPECT_NE(noise::lane_keys(a, 1).send, a.send);
  EXPECT_NE(noise::lane_keys(a, 1).send, noise::lane_keys(a, 1).recv);
}

TEST(Noise, HandshakeForAnotherKeyIsRefused) {
  auto server = NodePrivateKey::generate();
  auto other = NodePrivateKey::generate();
  // The initiator aims at other's public key, so the server holding a different private key must
  // refuse message 1.
  noise::Initiator init(NodePrivateKey::generate(), other.public_key());
  auto m1 = init.write_message1({});
  EXPECT_FALSE(noise::respond(server, m1, {}).is_ok());
}

TEST(Noise, AlteredHandshakeMessagesFail) {
  auto server = NodePrivateKey::generate();
  noise::Initiator init(NodePrivateKey::generate(), server.public_key());
  auto m1 = init.write_message1(wire::Bytes(8, 0));
  // One flipped bit at each of several offsets, the first and last byte included, must make
  // respond fail.
  for (std::size_t i : {0u, 31u, 40u, 79u, 90u, static_cast<unsigned>(m1.size() - 1)}) {
    auto bad = m1;
    bad[i] ^= 1;
    EXPECT_FALSE(noise::respond(server, bad, {}).is_ok()) << i;
  }
  EXPECT_FALSE(noise::respond(server, wire::ByteSpan(m1).first(50), {}).is_ok());
  auto r = noise::respond(server, m1, {});
  ASSERT_TRUE(r.is_ok());
  auto bad_reply = r->reply;
  bad_reply[40] ^= 1;
  wire::Bytes payload;
  EXPECT_FALSE(init.read_message2(bad_reply, payload).is_ok());
}

// Opened into a buffer of its own and in place (the packet's own bytes).
TEST(Transport, ReplayedAndAlteredPacketsAreDroppedAndTheSessionGoesOn) {
  for (bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "in place" : "into a buffer");
    auto p = handshake();
    std::vector<wire::Bytes> pkts(4);
    for (int i = 0; i < 4; ++i) p.initiator.seal(wire::Bytes{std::uint8_t(i)}, pkts[i]);
    wire::Bytes plain;
    // The packet is taken by value, so open_in_place rewrites a copy and pkts stay intact to be
    // replayed; the opened span points into that copy, which is why it is copied into plain before
    // returning.
    auto open = [&](wire::Bytes packet) {
      if (!in_place) return p.responder.open(packet, plain);
      wire::ByteSpan opened;
      OpenResult r = p.responder.open_in_place(packet, opened);
      plain.assign(opened.begin(), opened.end());
      return r;
    };
    ASSERT_EQ(open(pkts[0]), OpenResult::kOk);
    EXPECT_EQ(plain, wire::Bytes{0});
    EXPECT_EQ(open(pkts[0]), OpenResult::kReplayed);
    auto altered = pkts[1];
    altered.back() ^= 0x80;
    // The altered copy of pkts[1] fails, yet pkts[1] itself still opens later: a packet that fails
    // authentication does not use up its counter.
    EXPECT_EQ(open(altered), OpenResult::kUndecryptable);
    auto recountered = pkts[1];
    recountered[7] ^= 1;  // the counter is authenticated too
    EXPECT_EQ(open(recountered), OpenResult::kUndecryptable);
    // Three bytes are reported as malformed rather than undecryptable.
    EXPECT_EQ(open(wire::Bytes{3, 0, 0}), OpenResult::kMalformed);
    // Out of order within the window is fine; each only once.
    ASSERT_EQ(open(pkts[3]), OpenResult::kOk);
    ASSERT_EQ(open(pkts[1]), OpenResult::kOk);
    EXPECT_EQ(plain, wire::Bytes{1});
    ASSERT_EQ(open(pkts[2]), OpenResult::kOk);
    EXPECT_EQ(open(pkts[2]), OpenResult::kReplayed);
  }
}

TEST(ReplayWindow, AcceptsEachCounterOnceWithinTheWindow) {
  ReplayWindow w;
  const std::uint64_t K = ReplayWindow::kSize;
  struct Step {
    std::uint64_t counter;
    bool fresh;
  };
  // After 0, 5 and 3, K + 5 jumps ahead; 5 is then K below the highest and refused, while 6, K - 1
  // below, is the oldest still taken, and only once. The jump to 5K refuses 4K, exactly K below,
  // though it was never seen, but takes 5K - 1 behind it and 5K + 1 ahead.
  std::vector<Step> steps = {{0, true},        {0, false},    {5, true},          {3, true},
                             {3, false},       {K + 5, true}, {5, false},         {6, true},
                             {6, false},       {5 * K, true}, {5 * K - K, false}, {5 * K - 1, true},
                             {5 * K + 1, true}};
  for (auto [c, fresh] : steps) {
    EXPECT_EQ(w.fresh(c), fresh) << c;
    // Only counters found fresh are marked.
    if (w.fresh(c)) w.mark(c);
  }
}

// The published Noise test vector for Noise_IK_25519_ChaChaPoly_SHA256 (the
// cacophony set): fixed keys, ephemerals and prologue give exactly these
// handshake messages, handshake hash and transport messages.
wire::Bytes unhex(std::string_view h) {
  wire::Bytes out;
  // Reads pairs of hex digits; with an odd count the last digit is left out.
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

NodePrivateKey private_key(std::string_view h) {
  NodePrivateKey k;
  auto b = unhex(h);
  // Expects 64 hex digits; the 32 bytes are used as given.
  std::copy(b.begin(), b.end(), k.bytes.begin());
  return k;
}

TEST(Noise, PublishedVectorForTheProtocolInUse) {
  const wire::Bytes prologue = unhex("4a6f686e2047616c74");
  const auto init_static =
      private_key("e6154a70103e72cf47569e0590b3019c1b3f4d47c1c87ee29bb70421ae1ce017");
  const auto resp_static =
      private_key("4a362507e9fe2d27812c198405fd287088d09317c5a86fcf8ced5bda39e2e65f");
  // Checks the public-key derivation on the vector's responder key before the handshake is tested.
  ASSERT_EQ(resp_static.public_key().hex(),
            "31e0303fd6418d2f8c0e78b91f22e8caed0fbe48656dcf4767e4834f701b8f62");
  struct Message {
    const char* payload;
    const char* ciphertext;
  };
  // The first two entries are the handshake messages and the rest transport messages, alternating
  // from the initiator.
  const Message messages[] = {
      {"4c756477696720766f6e204d69736573",
       "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c7944"
       "718da798efbcd91528520204f904b9bd6c7413dccdc214d951e15253e39987f1"
       "8146e8cd0873654207148333479d4d16c289f0294b29960a72f48e0b7bba2e89"
       "083169825e59642148d492020664ccf7"},
      {"4d757272617920526f746862617264",
       "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f144808843"
       "5361e70b2ed446e6c9ec387d1d6b3b840f194e373979d241b203c4acafccf5"},
      {"462e20412e20486179656b", "050e9f3c8fac16b68dbce8f8c4bfbf6617c897f9ada4aa29aa19c8"},
      {"4361726c204d656e676572", "344233a6cabb7141d80f3da2fedc311d9646bbb0f505afe403a667"},
      {"4a65616e2d426170746973746520536179",
       "62cdeeb172ad7ade7aa7d9e069da5790f12331bfa00177787a1d0810c67dc3b2"
       "b4"},
      {"457567656e2042f6686d20766f6e2042617765726b",
       "029bead1b40992327044d409d9a1f3ad8f36c3c452775d557e18bbeb2e8dfcea"
       "d32d514024"},
  };
  // The third argument gives the prologue and a fixed ephemeral key, which makes the handshake
  // bytes reproducible.
  noise::Initiator init(
      init_static, resp_static.public_key(),
      {prologue, private_key("893bf26ae2e3070dd5f2f5140fe7e8ebfd41d67dab9702ad3701a43e3ac93cbb")});
  const auto m1 = init.write_message1(unhex(messages[0].payload));
  EXPECT_EQ(m1, unhex(messages[0].ciphertext));
  auto r = noise::respond(
      resp_static, m1, unhex(messages[1].payload),
      {prologue, private_key("bbd2a72b5d076505598d37bf219749d1c66408dcdd6d6558d1c8d5aca2203197")});
  ASSERT_TRUE(r.is_ok()) << r.message();
  EXPECT_EQ(r->initiator, init_static.public_key());
  EXPECT_EQ(r->payload, unhex(messages[0].payload));
  EXPECT_EQ(r->reply, unhex(messages[1].ciphertext));
  wire::Bytes reply_payload;
  auto keys = init.read_message2(r->reply, reply_payload);
  ASSERT_TRUE(keys.is_ok()) << keys.message();
  EXPECT_EQ(reply_payload, unhex(messages[1].payload));
  const wire::Bytes hash =
      unhex("0b0f68fb0c27e03ce9b97565995ed4838cc0581b762ef72b062f6a546419fad7");
  EXPECT_EQ(wire::Bytes(init.handshake_hash().begin(), init.handshake_hash().end()), hash);
  // Both ends must reach the same handshake hash.
  EXPECT_EQ(wire::Bytes(r->handshake_hash.begin(), r->handshake_hash.end()), hash);
  // Transport: the initiator first, then turn about, each side counting from 0.
  for (std::size_t i = 2; i < std::size(messages); ++i) {
    const bool from_initiator = i % 2 == 0;
    const noise::Key& k = from_initiator ? keys->send : r->keys.send;
    // The initiator's send key must equal the responder's receive key, and the other way round for
    // odd i.
    EXPECT_EQ(from_initiator ? keys->send : r->keys.send,
              from_initiator ? r->keys.recv : keys->recv);
    wire::Bytes sealed;
    // Counters: i = 2 and 3 use 0, i = 4 and 5 use 1, since each direction counts on its own;
    // there is no associated data.
    noise::seal(k, (i - 2) / 2, {}, unhex(messages[i].payload), sealed);
    EXPECT_EQ(sealed, unhex(messages[i].ciphertext)) << "message " << i;
  }
}

}  // namespace
}  // namespace mesh

namespace mesh {
namespace {

// The transport AEAD gives the bytes of libsodium's ChaCha20-Poly1305 (IETF)
// at every size, with and without associated data, and takes them back.
TEST(Aead, SameBytesAsLibsodiumAtEverySize) {
  noise::Key key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const std::uint64_t counter = 0x0102030405060708ull;
  // The nonce is 4 zero bytes followed by the 64-bit counter little-endian, so 0x0102030405060708
  // becomes 08 07 06 05 04 03 02 01.
  std::uint8_t nonce[12] = {0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
  // Sizes on each side of 16 and 64, the Poly1305 and ChaCha20 block sizes, plus large ones.
  for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 63u, 64u, 65u, 4096u, 61440u}) {
    for (std::size_t ad_size : {0u, 9u}) {
      SCOPED_TRACE(std::to_string(size) + " bytes, " + std::to_string(ad_size) + " of ad");
      wire::Bytes plain(size), ad(ad_size, 0xad);
      for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i * 31 + 5);
      wire::Bytes expected(size + crypto_aead_chacha20poly1305_ietf_ABYTES);
      unsigned long long len = 0;
      crypto_aead_chacha20poly1305_ietf_encrypt(expected.data(), &len, plain.data(), size,
                                                ad.data(), ad.size(), nullptr, nonce, key.data());
      wire::Bytes sealed{0xee};  // sealing appends
      noise::seal(key, counter, ad, plain, sealed);
      ASSERT_EQ(wire::Bytes(sealed.begin() + 1, sealed.end()), expected);

      wire::Bytes opened{0xee};
      ASSERT_TRUE(noise::open(key, counter, ad, expected, opened));
      EXPECT_EQ(wire::Bytes(opened.begin() + 1, opened.end()), plain);
      // One flipped byte in the middle of the sealed output must make open fail.
      expected[expected.size() / 2] ^= 1;
      opened = {0xee};
      EXPECT_FALSE(noise::open(key, counter, ad, expected, opened));
      EXPECT_EQ(opened.size(), 1u);  // nothing of a forgery is kept
      // The right bytes under the next counter fail too, because the counter is part of the nonce.
      EXPECT_FALSE(noise::open(key, counter + 1, ad, wire::ByteSpan(sealed).subspan(1), opened));
    }
  }
}

}  // namespace
}  // namespace mesh
