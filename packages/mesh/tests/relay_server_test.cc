// The relay server against misbehaving clients: bad logins, malformed and
// oversized frames, half-open floods, a receiver that stops reading and a
// key update flood from one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "crypto/noise.h"
#include "crypto/tls.h"
#include "mesh/mesh.h"
#include "relay_client/relay_link.h"
#include "test_support.h"
#include "wire/relay_frame.h"

namespace mesh {
namespace {

using namespace std::chrono_literals;

using testing::eventually;

// Links of the test's own, on an io thread of the test.
class Links {
 public:
  Links() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~Links() {
    run([this] {
      for (auto& l : all_) l->close("done");
    });
    work_.reset();
    io_.stop();
  }

  std::shared_ptr<RelayLink> connect(const RelayNode& node, const NodePrivateKey& key,
                                     std::string* error = nullptr) {
    return connect_lane(node, key, 0, error);
  }

  std::shared_ptr<RelayLink> connect_lane(const RelayNode& node, const NodePrivateKey& key,
                                          std::uint8_t lane, std::string* error = nullptr) {
    std::promise<corvane::Result<std::shared_ptr<RelayLink>>> p;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          p.set_value(co_await RelayLink::connect(io_.get_executor(), node, key,
                                                  std::chrono::seconds(20), lane));
        },
        asio::detached);
    auto r = p.get_future().get();
    if (!r) {
      if (error) *error = r.message();
      return nullptr;
    }
    run([&] { all_.push_back(*r); });
    return *r;
  }

  template <class F>
  void run(F f) {
    std::promise<void> done;
    asio::post(io_, [&] {
      f();
      done.set_value();
    });
    done.get_future().get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::shared_ptr<RelayLink>> all_;
  std::jthread thread_;
};

struct Received {
  std::atomic<int> packets{0};
  std::atomic<int> peer_gone{0};
  std::atomic<bool> closed{false};
  // Who sent what and who was reported gone, kept before the counts move.
  std::mutex mu;
  std::vector<std::pair<NodePublicKey, wire::Bytes>> got;
  std::vector<NodePublicKey> gone;
  RelayLink::Handlers handlers() {
    return {[this](const NodePublicKey& src, wire::ByteSpan p) {
              {
                std::lock_guard lock(mu);
                got.emplace_back(src, wire::Bytes(p.begin(), p.end()));
              }
              ++packets;
            },
            [this](const NodePublicKey& peer) {
              {
                std::lock_guard lock(mu);
                gone.push_back(peer);
              }
              ++peer_gone;
            },
            [this](const std::string&) { closed = true; }};
  }
  std::vector<std::pair<NodePublicKey, wire::Bytes>> packets_got() {
    std::lock_guard lock(mu);
    return got;
  }
  std::vector<NodePublicKey> gone_keys() {
    std::lock_guard lock(mu);
    return gone;
  }
};

using Packet = std::pair<NodePublicKey, wire::Bytes>;
using Packets = std::vector<Packet>;

// Nodes A and B, each with links on lanes 0 and 2, once a packet that A sent
// B on each lane has arrived.
struct TwoNodesOnLanes0And2 {
  explicit TwoNodesOnLanes0And2(const RelayNode& node) {
    a0 = links.connect_lane(node, ka, 0);
    b0 = links.connect_lane(node, kb, 0);
    a2 = links.connect_lane(node, ka, 2);
    b2 = links.connect_lane(node, kb, 2);
    if (!a0 || !b0 || !a2 || !b2) return;
    links.run([&] {
      a0->start(ra0.handlers());
      b0->start(rb0.handlers());
      a2->start(ra2.handlers());
      b2->start(rb2.handlers());
      a0->send(kb.public_key(), wire::Bytes{0});
      a2->send(kb.public_key(), wire::Bytes{2});
    });
    linked = eventually([&] { return rb0.packets == 1 && rb2.packets == 1; });
  }
  // The handlers' state outlives the links, which the links close last.
  Received ra0, rb0, ra2, rb2;
  Links links;
  NodePrivateKey ka = NodePrivateKey::generate(), kb = NodePrivateKey::generate();
  std::shared_ptr<RelayLink> a0, b0, a2, b2;
  bool linked = false;
};

TEST(RelayServer, ForwardsByKeyAndReportsPeersThatLeave) {
  testing::TestRelay relay;
  // The handlers' state outlives the links, which close last.
  Received ra, rb;
  Links links;
  auto ka = NodePrivateKey::generate(), kb = NodePrivateKey::generate();
  auto a = links.connect(relay.map.regions[0].nodes[0], ka);
  auto b = links.connect(relay.map.regions[0].nodes[0], kb);
  ASSERT_TRUE(a && b);
  links.run([&] {
    a->start(ra.handlers());
    b->start(rb.handlers());
    a->send(kb.public_key(), wire::Bytes{1, 2, 3});
    a->send(NodePrivateKey::generate().public_key(), wire::Bytes{1});  // nobody there
  });
  EXPECT_TRUE(eventually([&] { return rb.packets == 1 && ra.peer_gone == 1; }));
  links.run([&] { b->close("leaving"); });
  EXPECT_TRUE(eventually([&] { return ra.peer_gone == 2; }));
}

// Every link sends numbered packets to every other: each arrives once and in
// the order sent, whether the two links share a serving thread or not.
TEST(RelayServer, KeepsEachSendersOrderAcrossThreads) {
  for (std::size_t threads : {1u, 3u}) {
    RelayServerConfig cfg;
    cfg.threads = threads;
    testing::TestRelay relay(cfg);
    Links links;
    constexpr int kLinks = 4, kPackets = 300;
    std::vector<NodePrivateKey> keys;
    std::vector<std::shared_ptr<RelayLink>> all;
    for (int i = 0; i < kLinks; ++i) {
      keys.push_back(NodePrivateKey::generate());
      all.push_back(links.connect(relay.map.regions[0].nodes[0], keys.back()));
      ASSERT_TRUE(all.back());
    }
    // next[receiver][sender]: the number the next packet must carry.
    std::vector<std::map<NodePublicKey, std::uint32_t>> next(kLinks);
    std::atomic<int> received{0}, out_of_order{0};
    links.run([&] {
      for (int i = 0; i < kLinks; ++i)
        all[i]->start({[&, i](const NodePublicKey& src, wire::ByteSpan p) {
                         std::uint32_t n = 0;
                         std::memcpy(&n, p.data(), sizeof n);
                         if (n != next[i][src]++) ++out_of_order;
                         ++received;
                       },
                       nullptr, nullptr});
      for (std::uint32_t n = 0; n < kPackets; ++n)
        for (int from = 0; from < kLinks; ++from)
          for (int to = 0; to < kLinks; ++to) {
            if (from == to) continue;
            wire::Bytes p(4 + (n * 37 + from) % 3000, std::uint8_t(n));
            std::memcpy(p.data(), &n, sizeof n);
            all[from]->send(keys[to].public_key(), p);
          }
    });
    const int want = kLinks * (kLinks - 1) * kPackets;
    EXPECT_TRUE(eventually([&] { return received == want; })) << threads << ": " << received;
    EXPECT_EQ(out_of_order, 0) << threads;
    EXPECT_TRUE(eventually([&] { return relay.server.stats().queued_bytes == 0; }));
  }
}

TEST(RelayServer, AnotherLinkWithTheSameKeyReplacesTheFirst) {
  testing::TestRelay relay;
  Links links;
  auto k = NodePrivateKey::generate();
  auto first = links.connect(relay.map.regions[0].nodes[0], k);
  ASSERT_TRUE(first);
  Received r1;
  links.run([&] { first->start(r1.handlers()); });
  auto second = links.connect(relay.map.regions[0].nodes[0], k);
  ASSERT_TRUE(second);
  EXPECT_TRUE(eventually([&] { return r1.closed.load(); }));
  EXPECT_EQ(relay.server.stats().clients, 1u);
}

// A node's links on lanes 0 and 2 are two links: each gets only what the
// other node sends on its lane, and a new login replaces only the link with
// the same key and lane.
TEST(RelayServer, EachLaneOfANodeIsALinkOfItsOwn) {
  testing::TestRelay relay;
  const auto& node = relay.map.regions[0].nodes[0];
  TwoNodesOnLanes0And2 n(node);
  ASSERT_TRUE(n.linked);
  auto& [ra0, rb0, ra2, rb2, links, ka, kb, a0, b0, a2, b2, linked] = n;
  EXPECT_EQ(rb0.packets_got(), (Packets{{ka.public_key(), {0}}}));
  EXPECT_EQ(rb2.packets_got(), (Packets{{ka.public_key(), {2}}}));
  EXPECT_EQ(relay.server.stats().clients, 4u);

  auto b2_again = links.connect_lane(node, kb, 2);
  ASSERT_TRUE(b2_again);
  Received rb2_again;
  links.run([&] { b2_again->start(rb2_again.handlers()); });
  EXPECT_TRUE(eventually([&] { return rb2.closed.load(); }));
  links.run([&] {
    a2->send(kb.public_key(), wire::Bytes{22});
    a0->send(kb.public_key(), wire::Bytes{20});
  });
  EXPECT_TRUE(eventually([&] { return rb0.packets == 2 && rb2_again.packets == 1; }));
  EXPECT_EQ(rb0.packets_got(), (Packets{{ka.public_key(), {0}}, {ka.public_key(), {20}}}));
  EXPECT_EQ(rb2_again.packets_got(), (Packets{{ka.public_key(), {22}}}));
  EXPECT_EQ(rb2.packets, 1);
  EXPECT_FALSE(rb0.closed || ra0.closed || ra2.closed || rb2_again.closed);
  EXPECT_EQ(relay.server.stats().clients, 4u);
}

// A lane the destination holds no link on: the sender hears on that lane
// that the destination is not here, and the destination's lane 0 gets
// nothing. With one serving thread a packet wrongly sent to lane 0 would
// reach it before the packet sent there afterwards.
TEST(RelayServer, PacketsDoNotCrossToAnotherLane) {
  RelayServerConfig cfg;
  cfg.threads = 1;
  testing::TestRelay relay(cfg);
  Links links;
  const auto& node = relay.map.regions[0].nodes[0];
  auto ka = NodePrivateKey::generate(), kb = NodePrivateKey::generate();
  auto a0 = links.connect_lane(node, ka, 0), a1 = links.connect_lane(node, ka, 1);
  auto b0 = links.connect_lane(node, kb, 0);
  ASSERT_TRUE(a0 && a1 && b0);
  Received ra0, ra1, rb0;
  links.run([&] {
    a0->start(ra0.handlers());
    a1->start(ra1.handlers());
    b0->start(rb0.handlers());
    a1->send(kb.public_key(), wire::Bytes{1});
  });
  ASSERT_TRUE(eventually([&] { return ra1.peer_gone == 1; }));
  EXPECT_EQ(ra1.gone_keys(), std::vector{kb.public_key()});
  links.run([&] { a0->send(kb.public_key(), wire::Bytes{0}); });
  ASSERT_TRUE(eventually([&] { return rb0.packets >= 1; }));
  EXPECT_EQ(rb0.packets_got(), (Packets{{ka.public_key(), {0}}}));
  EXPECT_EQ(ra0.peer_gone, 0);
}

// B's lane-2 link closes: A's lane-2 link, which talked with it, hears that B
// has gone; A's lane-0 link hears nothing and still reaches B's lane 0.
TEST(RelayServer, ALaneThatClosesIsGoneOnlyOnItsLane) {
  RelayServerConfig cfg;
  cfg.threads = 1;
  testing::TestRelay relay(cfg);
  TwoNodesOnLanes0And2 n(relay.map.regions[0].nodes[0]);
  ASSERT_TRUE(n.linked);
  auto& [ra0, rb0, ra2, rb2, links, ka, kb, a0, b0, a2, b2, linked] = n;

  links.run([&] { b2->close("leaving"); });
  ASSERT_TRUE(eventually([&] { return ra2.peer_gone == 1; }));
  EXPECT_EQ(ra2.gone_keys(), std::vector{kb.public_key()});
  links.run([&] {
    a0->send(kb.public_key(), wire::Bytes{10});
    b0->send(ka.public_key(), wire::Bytes{11});
  });
  EXPECT_TRUE(eventually([&] { return rb0.packets == 2 && ra0.packets == 1; }));
  EXPECT_EQ(rb0.packets_got(), (Packets{{ka.public_key(), {0}}, {ka.public_key(), {10}}}));
  EXPECT_EQ(ra0.packets_got(), (Packets{{kb.public_key(), {11}}}));
  // A notice for A's lane 0 would have been written ahead of B's packet.
  EXPECT_EQ(ra0.peer_gone, 0);
  EXPECT_FALSE(ra0.closed || rb0.closed || ra2.closed);
}

// The lane a login names: 0..7 are lanes, a higher number is refused like a
// wrong proof and leaves the node's other links alone.
TEST(RelayServer, LoginNamingALaneOutOfRangeIsRefused) {
  testing::TestRelay relay;
  // The handlers' state outlives the links, which close last.
  Received r;
  Links links;
  const auto& node = relay.map.regions[0].nodes[0];
  auto k = NodePrivateKey::generate();
  auto first = links.connect(node, k);
  ASSERT_TRUE(first);
  links.run([&] { first->start(r.handlers()); });
  struct Case {
    std::uint8_t lane;
    bool accepted;
  };
  for (auto [lane, accepted] : {Case{7, true}, Case{8, false}, Case{255, false}}) {
    std::string error;
    auto link = links.connect_lane(node, k, lane, &error);
    EXPECT_EQ(link != nullptr, accepted) << int(lane) << ": " << error;
    if (!accepted) {
      EXPECT_NE(error.find("login refused"), std::string::npos) << error;
    }
  }
  EXPECT_EQ(relay.server.stats().clients, 2u);
  EXPECT_EQ(relay.server.stats().logins_rejected, 2u);
  EXPECT_FALSE(r.closed);
}

TEST(RelayServer, VerifiedTlsRefusesASelfSignedRelay) {
  testing::TestRelay relay;
  Links links;
  auto node = relay.map.regions[0].nodes[0];
  node.insecure_for_tests = false;
  std::string error;
  EXPECT_FALSE(links.connect(node, NodePrivateKey::generate(), &error));
  EXPECT_NE(error.find("TLS"), std::string::npos) << error;
}

TEST(RelayServer, MalformedAndOversizedFramesCloseOnlyThatClient) {
  testing::TestRelay relay;
  // The handlers' state outlives the links, which close last.
  Received rgood, rother;
  Links links;
  auto kgood = NodePrivateKey::generate();
  auto good = links.connect(relay.map.regions[0].nodes[0], kgood);
  ASSERT_TRUE(good);
  links.run([&] { good->start(rgood.handlers()); });

  std::vector<wire::Bytes> attacks;
  wire::Bytes oversized{4};
  wire::put_be32(oversized, 16u << 20);
  oversized.resize(4096, 0);
  attacks.push_back(oversized);
  attacks.push_back(wire::Bytes{0x63, 0, 0, 0, 0});        // unknown type
  attacks.push_back(wire::Bytes{4, 0, 0, 0, 3, 1, 2, 3});  // send without a key
  attacks.push_back(wire::Bytes{5, 0, 0, 0, 33, 0});       // recv is relay-to-node only
  for (auto& attack : attacks) {
    auto bad = links.connect(relay.map.regions[0].nodes[0], NodePrivateKey::generate());
    ASSERT_TRUE(bad);
    Received rbad;
    if (attack[0] == 5) attack.resize(5 + 33, 0);
    links.run([&] {
      bad->start(rbad.handlers());
      bad->send_raw(attack);
    });
    EXPECT_TRUE(eventually([&] { return rbad.closed.load(); })) << int(attack[0]);
  }
  EXPECT_GE(relay.server.stats().malformed_frames, 4u);
  // The well-behaved client is still served.
  auto peer = NodePrivateKey::generate();
  auto other = links.connect(relay.map.regions[0].nodes[0], peer);
  ASSERT_TRUE(other);
  links.run([&] {
    other->start(rother.handlers());
    good->send(peer.public_key(), wire::Bytes{7});
  });
  EXPECT_TRUE(eventually([&] { return rother.packets == 1; }));
  EXPECT_FALSE(rgood.closed);
}

TEST(RelayServer, WrongLoginProofIsRefused) {
  testing::TestRelay relay;
  asio::io_context io;
  auto ctx = make_client_tls(false);
  asio::ssl::stream<tcp::socket> s(io, *ctx);
  s.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), relay.server.port()});
  s.handshake(asio::ssl::stream_base::client);
  FrameDecoder d;
  std::optional<FrameView> hello;
  while (!hello) {
    std::uint8_t buf[256];
    std::size_t n = s.read_some(asio::buffer(buf));
    d.append({buf, n});
    auto f = d.next();
    ASSERT_TRUE(f.is_ok());
    hello = *f;
  }
  ASSERT_EQ(hello->type, FrameType::kServerHello);
  wire::Bytes auth;
  append_frame(auth, FrameType::kClientAuth, NodePrivateKey::generate().public_key().bytes,
               wire::Bytes(32, 0));
  asio::write(s, asio::buffer(auth));
  std::vector<std::uint8_t> rest;
  asio::error_code ec;
  for (;;) {
    std::uint8_t buf[256];
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    rest.insert(rest.end(), buf, buf + n);
  }
  ASSERT_GE(rest.size(), 5u);
  EXPECT_EQ(rest[0], std::uint8_t(FrameType::kError));
  EXPECT_EQ(relay.server.stats().clients, 0u);
  EXPECT_GE(relay.server.stats().logins_rejected, 1u);
}

// Many connections that never start TLS: at most max_pending_logins are held
// (the oldest make room for the newest), each for at most login_timeout, and
// the relay serves again afterwards. The timeout leaves a loaded machine time
// for the real login at the end.
TEST(RelayServer, HalfOpenFloodStaysBounded) {
  RelayServerConfig cfg;
  cfg.max_pending_logins = 32;
  cfg.max_pending_logins_per_source = 1000;  // the bound in all is the one tested here
  cfg.login_timeout = 3s;
  testing::TestRelay relay(cfg);
  std::vector<corvane::UniqueFd> flood;
  for (int i = 0; i < 400; ++i) flood.push_back(testing::connect_loopback(relay.server.port()));
  // The oldest make room; those may still be on their way out.
  EXPECT_TRUE(eventually([&] { return relay.server.stats().pending_logins <= 32u; }));
  EXPECT_TRUE(eventually([&] { return relay.server.stats().pending_logins == 0; }, 30s));
  Links links;
  EXPECT_TRUE(links.connect(relay.map.regions[0].nodes[0], NodePrivateKey::generate()));
}

// A receiver that stops reading: the sender is held back, then the receiver
// is cut off and the sender told it has gone.
TEST(RelayServer, ReceiverThatStopsReadingIsDisconnected) {
  RelayServerConfig cfg;
  cfg.max_sender_bytes = 1u << 20;
  cfg.stall_timeout = 1s;
  testing::TestRelay relay(cfg);
  // The handlers' state outlives the links, which close last.
  Received rs;
  Links links;
  auto ks = NodePrivateKey::generate(), kr = NodePrivateKey::generate();
  auto sender = links.connect(relay.map.regions[0].nodes[0], ks);
  auto stuck = links.connect(relay.map.regions[0].nodes[0], kr);  // never started: never reads
  ASSERT_TRUE(sender && stuck);
  links.run([&] { sender->start(rs.handlers()); });
  wire::Bytes chunk(60000, 1);
  for (int round = 0; round < 200 && rs.peer_gone == 0; ++round) {
    links.run([&] {
      for (int i = 0; i < 10 && sender->queued_bytes() < (4u << 20); ++i)
        sender->send(kr.public_key(), chunk);
    });
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(eventually([&] { return rs.peer_gone > 0; }));
  EXPECT_GE(relay.server.stats().disconnected_slow, 1u);
  EXPECT_FALSE(rs.closed);
}

// A TLS connection of the test's own that has logged in with `key` and then
// writes whatever the test gives it, never reading.
struct RawClient {
  RawClient(std::uint16_t port, const NodePrivateKey& key)
      : ctx(make_client_tls(false)), s(io, *ctx) {
    s.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    s.handshake(asio::ssl::stream_base::client);
    FrameDecoder d;
    std::optional<FrameView> hello;
    while (!hello) {
      std::uint8_t buf[256];
      d.append({buf, s.read_some(asio::buffer(buf))});
      hello = *d.next();
    }
    NodePublicKey relay_key;
    std::copy_n(hello->payload.begin() + 4, 32, relay_key.bytes.begin());
    noise::Key shared{};
    noise::dh(key, relay_key, shared);
    auto pub = key.public_key();
    wire::Bytes auth;
    append_frame(auth, FrameType::kClientAuth, pub.bytes,
                 login_proof(shared, hello->payload.subspan(36, 32), pub));
    asio::write(s, asio::buffer(auth));
  }
  asio::io_context io;
  std::unique_ptr<asio::ssl::context> ctx;
  asio::ssl::stream<tcp::socket> s;
};

// Reads what the relay sends to `c` until `want` of the frames from `quiet`
// have come, each numbered in its first byte: how many came in order.
int numbered_frames_from(RawClient& c, const NodePublicKey& quiet, int want) {
  FrameDecoder d;
  int next = 0;
  std::uint8_t buf[65536];
  asio::error_code ec;
  while (next < want) {
    const std::size_t n = c.s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    d.append({buf, n});
    for (auto f = d.next(); f && *f; f = d.next())
      if ((*f)->type == FrameType::kRecv &&
          std::equal(quiet.bytes.begin(), quiet.bytes.end(), (*f)->payload.begin())) {
        if ((*f)->payload[32] != next) return next;  // lost or reordered
        ++next;
      }
  }
  return next;
}

// One client floods a key nobody holds and a client that never reads: the
// notices are coalesced, and the flood is no longer read once it holds its
// bound for the stuck client, so the relay's memory stays bounded.
TEST(RelayServer, FloodsKeepTheRelaysMemoryBounded) {
  RelayServerConfig cfg;
  cfg.max_sender_bytes = 1u << 20;
  testing::TestRelay relay(cfg);
  auto stuck_key = NodePrivateKey::generate();
  RawClient stuck(relay.server.port(), stuck_key);                     // logs in, never reads
  RawClient flooder(relay.server.port(), NodePrivateKey::generate());  // never reads either
  ASSERT_TRUE(eventually([&] { return relay.server.stats().clients == 2; }));
  const auto absent = NodePrivateKey::generate().public_key();
  wire::Bytes flood;
  for (int i = 0; i < 50000; ++i)
    append_frame(flood, FrameType::kSend, absent.bytes, wire::Bytes{1});
  for (int i = 0; i < 100; ++i)
    append_frame(flood, FrameType::kSend, stuck_key.public_key().bytes, wire::Bytes(60000, 7));
  // 50,000 frames to nobody, then 6 MB to a client that reads nothing.
  std::jthread writer([&] {
    asio::error_code ec;
    asio::write(flooder.s, asio::buffer(flood), ec);
  });
  EXPECT_TRUE(eventually([&] { return relay.server.stats().senders_held > 0; }, 30s));
  auto st = relay.server.stats();
  std::printf("relay queues after the floods: %llu bytes; the flood held back %llu times\n",
              static_cast<unsigned long long>(st.queued_bytes),
              static_cast<unsigned long long>(st.senders_held));
  // Its bound, and the rest of the read that took it there.
  EXPECT_LE(st.queued_bytes, cfg.max_sender_bytes + kRelayReadChunk + 65536);
  relay.server.stop();  // ends the writer's connection
}

// Flooders that a destination cannot keep up with are no longer read; a
// quiet sender to the same destination, under its bound, is read on and
// every one of its frames arrives in order while the floods go on. With
// several flooders the bound of the whole relay holds them back too, the
// largest first, and the quiet sender is not among them.
TEST(RelayServer, AFloodIsHeldBackAndAnotherSendersFramesAllArrive) {
  for (int flooders : {1, 4}) {
    SCOPED_TRACE(std::to_string(flooders) + " flooders");
    RelayServerConfig cfg;
    cfg.max_sender_bytes = 1u << 20;
    cfg.max_relay_bytes = 2u << 20;
    // The destination reads only once the quiet frames are sent, which under
    // the sanitizers on a busy machine may be long after the flood began: it
    // must not be cut off as a slow reader meanwhile.
    cfg.stall_timeout = 300s;
    testing::TestRelay relay(cfg);
    auto dst_key = NodePrivateKey::generate(), quiet_key = NodePrivateKey::generate();
    RawClient dst(relay.server.port(), dst_key);
    RawClient quiet(relay.server.port(), quiet_key);
    std::vector<std::unique_ptr<RawClient>> flood_clients;
    for (int i = 0; i < flooders; ++i)
      flood_clients.push_back(
          std::make_unique<RawClient>(relay.server.port(), NodePrivateKey::generate()));
    ASSERT_TRUE(eventually(
        [&] { return relay.server.stats().clients == static_cast<std::uint64_t>(2 + flooders); }));
    wire::Bytes flood;
    for (int i = 0; i < 16; ++i)
      append_frame(flood, FrameType::kSend, dst_key.public_key().bytes, wire::Bytes(60000, 7));
    std::atomic<bool> flooding{true};
    std::vector<std::jthread> flood_writers;
    for (auto& f : flood_clients)
      flood_writers.emplace_back([&, c = f.get()] {
        asio::error_code ec;
        while (flooding && !ec) asio::write(c->s, asio::buffer(flood), ec);
      });
    ASSERT_TRUE(eventually(
        [&] { return relay.server.stats().senders_held >= static_cast<std::uint64_t>(flooders); },
        30s));
    // 64 numbered frames, 256 KB: under the quiet sender's bound.
    constexpr int kFrames = 64;
    wire::Bytes stream;
    for (int i = 0; i < kFrames; ++i) {
      wire::Bytes packet(4000, 9);
      packet[0] = static_cast<std::uint8_t>(i);
      append_frame(stream, FrameType::kSend, dst_key.public_key().bytes, packet);
    }
    asio::write(quiet.s, asio::buffer(stream));
    // The floods go on while the destination reads.
    EXPECT_EQ(numbered_frames_from(dst, quiet_key.public_key(), kFrames), kFrames);
    // Twice the relay's bound at most, and the reads that took it there.
    EXPECT_LE(relay.server.stats().queued_bytes,
              2 * cfg.max_relay_bytes + (flooders + 1) * (kRelayReadChunk + 65536));
    flooding = false;
    relay.server.stop();  // ends the floods' writes
  }
}

// A sender's data for a destination that does not read waits at the relay;
// a packet the sender marks urgent then goes ahead of it there (an open or a
// reset behind a bulk transfer), and a plain one behind it.
TEST(RelayServer, ASendersUrgentPacketGoesAheadOfItsDataWaitingThere) {
  RelayServerConfig cfg;
  cfg.max_sender_bytes = 64u << 20;
  cfg.max_relay_bytes = 128u << 20;
  cfg.stall_timeout = 300s;  // the destination reads only once the data waits
  testing::TestRelay relay(cfg);
  auto dst_key = NodePrivateKey::generate();
  RawClient dst(relay.server.port(), dst_key);
  Links links;
  Received rs;
  auto sender = links.connect(relay.map.regions[0].nodes[0], NodePrivateKey::generate());
  ASSERT_TRUE(sender);
  links.run([&] { sender->start(rs.handlers()); });
  ASSERT_TRUE(eventually([&] {
    bool takes = false;
    links.run([&] { takes = sender->relay_takes_urgent(); });
    return takes;
  }));
  constexpr int kData = 400;  // 24 MB
  constexpr std::size_t kDataSize = 60000;
  links.run([&] {
    for (int i = 0; i < kData; ++i) {
      wire::Bytes f;
      append_frame(f, FrameType::kSend, dst_key.public_key().bytes, wire::Bytes(kDataSize, 'd'));
      sender->send_frame(dst_key.public_key(), std::move(f));
    }
  });
  // All of it read by the relay, and most of it waiting there.
  ASSERT_TRUE(eventually([&] { return relay.server.stats().frames_forwarded == kData; }, 30s));
  ASSERT_GE(relay.server.stats().queued_bytes, kData / 2 * kDataSize);
  links.run([&] {
    sender->send(dst_key.public_key(), wire::Bytes{'u'});
    wire::Bytes f;
    append_frame(f, FrameType::kSend, dst_key.public_key().bytes, wire::Bytes{'p'});
    sender->send_frame(dst_key.public_key(), std::move(f));
  });
  // The packets in the order the destination gets them, by their first byte.
  std::string order;
  FrameDecoder d;
  std::vector<std::uint8_t> buf(65536);
  asio::error_code ec;
  while (order.size() < kData + 2 && !ec) {
    d.append({buf.data(), dst.s.read_some(asio::buffer(buf), ec)});
    for (auto f = d.next(); f && *f; f = d.next())
      if ((*f)->type == FrameType::kRecv) order += char((*f)->payload[32]);
  }
  ASSERT_EQ(order.size(), kData + 2u) << ec.message();
  const auto urgent_at = order.find('u');
  // What the relay had written before it came is in the sockets' buffers: a
  // few MB at most, against the 12 MB and more waiting.
  EXPECT_LT(urgent_at, std::size_t{kData / 4}) << urgent_at;
  EXPECT_EQ(order.back(), 'p');
  std::printf("the urgent packet came after %zu of %d data packets\n", urgent_at, kData);
}

// A receiver that grants more credit than it reads and then reads slowly
// (its writes never stall) keeps the sender's bound for it filled, so the
// sender would not be read and its frames for a second destination would
// wait too. Once the receiver has held the sender for the stall timeout, the
// sender is read again: the second destination gets every frame, and what
// the sender has beyond its bound for the slow receiver is dropped. The
// receiver itself stays.
TEST(RelayServer, AReceiverThatHoldsASenderBackLosesItsFramesNotTheSendersOthers) {
  RelayServerConfig cfg;
  cfg.max_sender_bytes = 8u << 20;
  cfg.stall_timeout = 3s;
  testing::TestRelay relay(cfg);
  auto slow_key = NodePrivateKey::generate(), other_key = NodePrivateKey::generate(),
       sender_key = NodePrivateKey::generate();
  RawClient slow(relay.server.port(), slow_key);
  RawClient other(relay.server.port(), other_key);
  RawClient sender(relay.server.port(), sender_key);
  ASSERT_TRUE(eventually([&] { return relay.server.stats().clients == 3; }));
  // About 400 KB/s: a write of the relay's (256 KiB at most) takes well under
  // the stall timeout, draining the sender's bound to half takes ten seconds.
  std::jthread slow_reader([&] {
    std::uint8_t buf[4096];
    asio::error_code ec;
    while (!ec) {
      slow.s.read_some(asio::buffer(buf), ec);
      std::this_thread::sleep_for(10ms);
    }
  });
  wire::Bytes frames;
  for (int i = 0; i < 700; ++i)  // 42 MB, 100 s at that pace
    append_frame(frames, FrameType::kSend, slow_key.public_key().bytes, wire::Bytes(60000, 7));
  constexpr int kFrames = 64;
  for (int i = 0; i < kFrames; ++i) {
    wire::Bytes packet(4000, 9);
    packet[0] = static_cast<std::uint8_t>(i);
    append_frame(frames, FrameType::kSend, other_key.public_key().bytes, packet);
  }
  std::jthread writer([&] {
    asio::error_code ec;
    asio::write(sender.s, asio::buffer(frames), ec);
  });
  std::atomic<int> got{0};
  std::jthread other_reader(
      [&] { got = numbered_frames_from(other, sender_key.public_key(), kFrames); });
  EXPECT_TRUE(eventually([&] { return got == kFrames; }, 60s)) << got;
  const auto st = relay.server.stats();
  EXPECT_GE(st.senders_held, 1u);
  EXPECT_GE(st.frames_dropped, 1u);
  EXPECT_EQ(st.disconnected_slow, 0u);
  EXPECT_EQ(st.clients, 3u);
  relay.server.stop();  // ends the readers and the writer
}

std::size_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  std::size_t kib = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmRSS: %zu kB", &kib) == 1) break;
  std::fclose(f);
  return kib * 1024;
}

// A client whose relay connection is blocked (it reads nothing, and frames
// for it wait) asks for a key update before every write. Each is answered,
// behind the blocked send; soon the relay reads no more of it, and its
// memory does not grow with the flood.
TEST(RelayServer, KeyUpdateFloodFromAClientThatDoesNotReadStaysBounded) {
  RelayServerConfig cfg;
  // Under its bound, so that the relay goes on reading it.
  cfg.max_sender_bytes = 64u << 20;
  cfg.stall_timeout = 60s;  // the flood is what is tested, not the cut-off
  testing::TestRelay relay(cfg);
  auto key = NodePrivateKey::generate();
  RawClient flooder(relay.server.port(), key);
  ASSERT_TRUE(eventually([&] { return relay.server.stats().clients == 1; }));
  // Frames to itself, which it never reads, more than the socket buffers of
  // both ends hold: once all are read, the relay's send to it is blocked.
  constexpr int kToSelf = 400;
  wire::Bytes to_self;
  for (int i = 0; i < kToSelf; ++i)
    append_frame(to_self, FrameType::kSend, key.public_key().bytes, wire::Bytes(60000, 7));
  asio::write(flooder.s, asio::buffer(to_self));
  ASSERT_TRUE(eventually([&] { return relay.server.stats().frames_forwarded == kToSelf; }, 120s));
  ASSERT_GT(relay.server.stats().queued_bytes, 0u);
  const std::size_t before = resident_bytes();

  wire::Bytes keepalive;
  append_frame(keepalive, FrameType::kKeepAlive);
  std::atomic<std::size_t> updates{0};
  std::atomic<bool> done{false};
  std::jthread flood([&] {
    asio::error_code ec;
    while (!ec && !done) {
      if (SSL_key_update(flooder.s.native_handle(), SSL_KEY_UPDATE_REQUESTED) != 1) break;
      asio::write(flooder.s, asio::buffer(keepalive), ec);  // blocks once the relay stops reading
      ++updates;
    }
  });
  // The flood is held back once its writes stop moving for a second. A busy
  // machine may take long to fill the buffers between the two, hence the
  // generous limit.
  bool held_back = false;
  for (auto end = std::chrono::steady_clock::now() + 120s;
       !held_back && std::chrono::steady_clock::now() < end;) {
    const std::size_t before_pause = updates;
    std::this_thread::sleep_for(1s);
    held_back = updates == before_pause;
  }
  const std::size_t after = resident_bytes();
  std::printf("%zu key updates asked for; the relay's process grew by %zd KiB\n", updates.load(),
              (static_cast<std::ptrdiff_t>(after) - static_cast<std::ptrdiff_t>(before)) / 1024);
  EXPECT_TRUE(held_back) << "the relay read " << updates << " key updates and kept reading";
#ifndef __SANITIZE_ADDRESS__  // its quarantine keeps what is freed
  EXPECT_LT(after, before + (16u << 20));
#endif
  done = true;
  relay.server.stop();
}

// Idle connections from one address take at most its share of the logins in
// progress; a node from another address still logs in.
TEST(RelayServer, IdleConnectionsFromOneSourceDoNotLockOthersOut) {
  RelayServerConfig cfg;
  cfg.max_pending_logins = 64;
  testing::TestRelay relay(cfg);
  std::vector<corvane::UniqueFd> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(testing::connect_from_second_loopback(relay.server.port()));
    ASSERT_TRUE(idle.back().get() >= 0);
  }
  const std::size_t share = cfg.max_pending_logins_per_source;
  EXPECT_TRUE(eventually([&] { return relay.server.stats().refused_by_source >= 300 - share; }));
  EXPECT_LE(relay.server.stats().pending_logins, share);
  Links links;
  EXPECT_TRUE(links.connect(relay.map.regions[0].nodes[0], NodePrivateKey::generate()));
}

}  // namespace
}  // namespace mesh
