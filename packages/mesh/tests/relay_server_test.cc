// The relay server against misbehaving clients: bad logins, malformed and
// oversized frames, half-open floods and a receiver that stops reading.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include "mesh/mesh.h"
#include "relay_link.h"
#include "test_support.h"
#include "tls.h"

namespace mesh {
namespace {

using namespace std::chrono_literals;

template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds limit = 10s) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return p();
}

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
    std::promise<Result<std::shared_ptr<RelayLink>>> p;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          p.set_value(co_await RelayLink::connect(io_.get_executor(), node, key));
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
  RelayLink::Handlers handlers() {
    return {[this](const NodePublicKey&, wire::ByteSpan) { ++packets; },
            [this](const NodePublicKey&) { ++peer_gone; },
            [this](const std::string&) { closed = true; }};
  }
};

TEST(RelayServer, ForwardsByKeyAndReportsPeersThatLeave) {
  testing::TestRelay relay;
  Links links;
  auto ka = NodePrivateKey::generate(), kb = NodePrivateKey::generate();
  auto a = links.connect(relay.map.regions[0].nodes[0], ka);
  auto b = links.connect(relay.map.regions[0].nodes[0], kb);
  ASSERT_TRUE(a && b);
  Received ra, rb;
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
  Links links;
  auto kgood = NodePrivateKey::generate();
  auto good = links.connect(relay.map.regions[0].nodes[0], kgood);
  ASSERT_TRUE(good);
  Received rgood;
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
  Received rother;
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
  TlsStream s(io, *ctx);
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

// Many connections that never start TLS: at most max_pending_logins are held,
// each for at most login_timeout, and the relay serves again afterwards.
TEST(RelayServer, HalfOpenFloodStaysBounded) {
  RelayServerConfig cfg;
  cfg.max_pending_logins = 32;
  cfg.login_timeout = 500ms;
  testing::TestRelay relay(cfg);
  std::vector<UniqueFd> flood;
  for (int i = 0; i < 400; ++i) flood.push_back(testing::connect_loopback(relay.server.port()));
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(relay.server.stats().pending_logins, 32u);
  EXPECT_TRUE(eventually([&] { return relay.server.stats().pending_logins == 0; }));
  Links links;
  EXPECT_TRUE(links.connect(relay.map.regions[0].nodes[0], NodePrivateKey::generate()));
}

// A receiver that stops reading: the sender is held back by the full queue,
// then the receiver is cut off and the sender told it has gone.
TEST(RelayServer, ReceiverThatStopsReadingIsDisconnected) {
  RelayServerConfig cfg;
  cfg.max_queue_bytes = 1u << 20;
  cfg.stall_timeout = 1s;
  testing::TestRelay relay(cfg);
  Links links;
  auto ks = NodePrivateKey::generate(), kr = NodePrivateKey::generate();
  auto sender = links.connect(relay.map.regions[0].nodes[0], ks);
  auto stuck = links.connect(relay.map.regions[0].nodes[0], kr);  // never started: never reads
  ASSERT_TRUE(sender && stuck);
  Received rs;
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

}  // namespace
}  // namespace mesh
