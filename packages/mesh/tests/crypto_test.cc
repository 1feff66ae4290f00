// Noise IK handshake, transport counters and the replay window.
#include <gtest/gtest.h>

#include "mesh/keys.h"
#include "noise.h"
#include "transport_cipher.h"

namespace mesh {
namespace {

struct Pair {
  TransportCipher initiator;
  TransportCipher responder;
};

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
  EXPECT_EQ(a.bytes[0] & 7, 0);
  EXPECT_EQ(a.bytes[31] & 0xc0, 0x40);
  EXPECT_EQ(a.public_key(), a.public_key());
  EXPECT_EQ(a.public_key().hex().size(), 64u);
}

TEST(Noise, BothDirectionsCarryTraffic) {
  auto p = handshake();
  wire::Bytes pkt, plain;
  p.initiator.seal(wire::Bytes{'h', 'i'}, pkt);
  ASSERT_EQ(p.responder.open(pkt, plain), OpenResult::kOk);
  EXPECT_EQ(plain, (wire::Bytes{'h', 'i'}));
  pkt.clear();
  p.responder.seal(wire::Bytes{'y', 'o'}, pkt);
  ASSERT_EQ(p.initiator.open(pkt, plain), OpenResult::kOk);
  EXPECT_EQ(plain, (wire::Bytes{'y', 'o'}));
}

TEST(Noise, HandshakeForAnotherKeyIsRefused) {
  auto server = NodePrivateKey::generate();
  auto other = NodePrivateKey::generate();
  noise::Initiator init(NodePrivateKey::generate(), other.public_key());
  auto m1 = init.write_message1({});
  EXPECT_FALSE(noise::respond(server, m1, {}).is_ok());
}

TEST(Noise, AlteredHandshakeMessagesFail) {
  auto server = NodePrivateKey::generate();
  noise::Initiator init(NodePrivateKey::generate(), server.public_key());
  auto m1 = init.write_message1(wire::Bytes(8, 0));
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

TEST(Transport, ReplayedAndAlteredPacketsAreDroppedAndTheSessionGoesOn) {
  auto p = handshake();
  std::vector<wire::Bytes> pkts(4);
  for (int i = 0; i < 4; ++i) p.initiator.seal(wire::Bytes{std::uint8_t(i)}, pkts[i]);
  wire::Bytes plain;
  ASSERT_EQ(p.responder.open(pkts[0], plain), OpenResult::kOk);
  EXPECT_EQ(p.responder.open(pkts[0], plain), OpenResult::kReplayed);
  auto altered = pkts[1];
  altered.back() ^= 0x80;
  EXPECT_EQ(p.responder.open(altered, plain), OpenResult::kUndecryptable);
  auto recountered = pkts[1];
  recountered[7] ^= 1;  // the counter is authenticated too
  EXPECT_EQ(p.responder.open(recountered, plain), OpenResult::kUndecryptable);
  EXPECT_EQ(p.responder.open(wire::Bytes{3, 0, 0}, plain), OpenResult::kMalformed);
  // Out of order within the window is fine; each only once.
  ASSERT_EQ(p.responder.open(pkts[3], plain), OpenResult::kOk);
  ASSERT_EQ(p.responder.open(pkts[1], plain), OpenResult::kOk);
  EXPECT_EQ(plain, wire::Bytes{1});
  ASSERT_EQ(p.responder.open(pkts[2], plain), OpenResult::kOk);
  EXPECT_EQ(p.responder.open(pkts[2], plain), OpenResult::kReplayed);
}

TEST(ReplayWindow, AcceptsEachCounterOnceWithinTheWindow) {
  ReplayWindow w;
  const std::uint64_t K = ReplayWindow::kSize;
  struct Step {
    std::uint64_t counter;
    bool fresh;
  };
  std::vector<Step> steps = {{0, true},        {0, false},    {5, true},          {3, true},
                             {3, false},       {K + 5, true}, {5, false},         {6, true},
                             {6, false},       {5 * K, true}, {5 * K - K, false}, {5 * K - 1, true},
                             {5 * K + 1, true}};
  for (auto [c, fresh] : steps) {
    EXPECT_EQ(w.fresh(c), fresh) << c;
    if (w.fresh(c)) w.mark(c);
  }
}

}  // namespace
}  // namespace mesh
