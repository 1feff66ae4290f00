// The STUN responder and the client query over loopback UDP, and the query
// against a scripted server that retransmits, ignores and times out.
#include <gtest/gtest.h>
#include <poll.h>

#include <future>
#include <optional>
#include <thread>

#include "lookup/stun.h"
#include "lookup/stun_responder.h"

namespace mesh::stun {
namespace {

using namespace std::chrono_literals;
using udp = asio::ip::udp;

template <class T>
asio::awaitable<void> store(asio::awaitable<T> a, std::optional<T>& out) {
  // Awaits the coroutine and keeps its result, so a plain function can read it after the
  // io_context has run.
  out.emplace(co_await std::move(a));
}

corvane::Result<asio::ip::address> query(udp::endpoint server, std::chrono::milliseconds timeout) {
  asio::io_context io;
  std::optional<corvane::Result<asio::ip::address>> out;
  asio::co_spawn(io, store(stun_mapped_address(io.get_executor(), server, timeout), out),
                 asio::detached);
  // Runs the private io_context until the query coroutine, the only work spawned on it, has
  // finished.
  io.run();
  return std::move(*out);
}

// The query on a thread of its own, while the test plays the server.
std::future<corvane::Result<asio::ip::address>> query_async(udp::endpoint server,
                                                            std::chrono::milliseconds timeout) {
  // The launch::async policy forces a new thread, so the test can act as the server on this one.
  // get() then waits for the result.
  return std::async(std::launch::async, [=] { return query(server, timeout); });
}

// A blocking UDP socket on 127.0.0.1 whose reads give up after a while, so a
// fault shows as a failure rather than a hang.
struct Peer {
  asio::io_context io;
  // Port 0 lets the system pick a free port, and endpoint() reads it back.
  udp::socket sock{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};

  udp::endpoint endpoint() const { return sock.local_endpoint(); }
  std::optional<wire::Bytes> receive(udp::endpoint& from, std::chrono::milliseconds wait = 10s) {
    pollfd p{sock.native_handle(), POLLIN, 0};
    // poll returns 0 on timeout, so a missing datagram yields nullopt after wait, which is 10 s by
    // default. A wait of 0 only checks what is already queued.
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    wire::Bytes buf(2048);
    // Shrinks the 2048-byte buffer to the length of the datagram that was received.
    buf.resize(sock.receive_from(asio::buffer(buf), from));
    return buf;
  }
  void send(const wire::Bytes& b, const udp::endpoint& to) { sock.send_to(asio::buffer(b), to); }
};

struct RunningResponder {
  explicit RunningResponder(std::string at = "127.0.0.1") : address(std::move(at)) {
    status = responder.start(address, 0);
    // The io_context runs on its own thread only if start succeeded, so after a failed start the
    // destructor has nothing to join.
    if (status) thread = std::jthread([this] { io.run(); });
  }
  ~RunningResponder() {
    // Closing the responder is what lets io.run return so the join can finish, as
    // ResponderCloseLetsItsIoContextFinish checks.
    responder.close();
    if (thread.joinable()) thread.join();
  }
  // Built from the address given and the port the system picked.
  udp::endpoint endpoint() const { return {asio::ip::make_address(address), responder.port()}; }

  asio::io_context io;
  StunResponder responder{io};
  std::string address;
  corvane::Status status;
  std::jthread thread;
};

TEST(StunLoopback, ReportsTheLoopbackSender) {
  RunningResponder r;
  ASSERT_TRUE(r.status) << r.status.message();
  ASSERT_NE(r.responder.port(), 0);
  auto got = query(r.endpoint(), 5s);
  ASSERT_TRUE(got) << got.message();
  EXPECT_EQ(*got, asio::ip::make_address("127.0.0.1"));
}

TEST(StunLoopback, ReportsTheLoopbackSenderOverIpv6) {
  RunningResponder r("::1");
  if (!r.status) GTEST_SKIP() << "no IPv6 loopback: " << r.status.message();
  auto got = query(r.endpoint(), 5s);
  ASSERT_TRUE(got) << got.message();
  EXPECT_EQ(*got, asio::ip::make_address("::1"));
}

TEST(StunLoopback, ResponderAnswersBindingRequestsOnly) {
  RunningResponder r;
  ASSERT_TRUE(r.status) << r.status.message();
  Peer client;
  TransactionId id = random_transaction_id();
  TransactionId ignored = random_transaction_id();
  auto response_shaped = encode_binding_response(ignored, client.endpoint());
  auto not_stun = encode_binding_request(ignored);
  // Flipping every bit of byte 4, where the STUN header's fixed cookie starts, leaves a request
  // that no longer carries that cookie.
  not_stun[4] ^= 0xff;  // cookie
  // An empty datagram and a 7-byte one are both shorter than the 20-byte STUN header. Together
  // with the response and the bad cookie, four datagrams go ahead of the one real request.
  client.send({}, r.endpoint());
  client.send(wire::Bytes(7, 0x01), r.endpoint());
  client.send(response_shaped, r.endpoint());
  client.send(not_stun, r.endpoint());
  client.send(encode_binding_request(id), r.endpoint());

  udp::endpoint from;
  auto answer = client.receive(from);
  ASSERT_TRUE(answer) << "no answer";
  EXPECT_EQ(from, r.endpoint());
  auto mapped = parse_binding_response(*answer, id);
  // The check passes only if the responder answered none of the four datagrams sent ahead of the
  // request.
  ASSERT_TRUE(mapped) << "the first answer is not to the request: " << mapped.message();
  EXPECT_EQ(*mapped, client.endpoint());
}

TEST(StunLoopback, ResponderCloseLetsItsIoContextFinish) {
  asio::io_context io;
  StunResponder responder(io);
  ASSERT_TRUE(responder.start("127.0.0.1", 0));
  std::promise<void> ran_out;
  std::jthread thread([&] {
    io.run();
    ran_out.set_value();
  });
  responder.close();  // from another thread than the io_context's
  // Fails the test if io.run has not returned within 10 s of close.
  EXPECT_EQ(ran_out.get_future().wait_for(10s), std::future_status::ready);
}

// A string that does not parse as an IP address makes start fail.
TEST(StunLoopback, ResponderRejectsABadAddress) {
  asio::io_context io;
  StunResponder responder(io);
  EXPECT_FALSE(responder.start("not-an-address", 0));
}

TEST(StunQuery, IgnoresOtherSendersAndOtherTransactions) {
  Peer server, impostor;
  auto pending = query_async(server.endpoint(), 10s);
  udp::endpoint client;
  auto request = server.receive(client);
  ASSERT_TRUE(request);
  auto id = parse_binding_request(*request);
  ASSERT_TRUE(id) << id.message();
  TransactionId other = *id;
  // Flipping the low bit of the first byte gives an id that differs from the request's.
  other[0] ^= 1;

  // The right id from another socket, then the server's wrong id, then bytes that are not STUN.
  // Only the last datagram matches both sender and transaction.
  impostor.send(encode_binding_response(*id, udp::endpoint(asio::ip::make_address("192.0.2.1"), 1)),
                client);
  server.send(encode_binding_response(other, udp::endpoint(asio::ip::make_address("192.0.2.2"), 2)),
              client);
  server.send(wire::Bytes{1, 2, 3}, client);
  server.send(
      encode_binding_response(*id, udp::endpoint(asio::ip::make_address("198.51.100.7"), 3)),
      client);
  // Only the address from the final datagram is expected.
  auto got = pending.get();
  ASSERT_TRUE(got) << got.message();
  EXPECT_EQ(*got, asio::ip::make_address("198.51.100.7"));
}

TEST(StunQuery, RetransmitsUntilAnswered) {
  Peer server;
  auto pending = query_async(server.endpoint(), 10s);
  udp::endpoint client, again;
  auto first = server.receive(client);
  ASSERT_TRUE(first);
  // A second request arriving at all shows that the client retransmits when unanswered. Equal
  // bytes mean the same transaction id is reused.
  auto second = server.receive(again);  // the first goes unanswered
  ASSERT_TRUE(second) << "no retransmission";
  EXPECT_EQ(again, client);
  EXPECT_EQ(*second, *first);
  auto id = parse_binding_request(*second);
  ASSERT_TRUE(id) << id.message();
  server.send(encode_binding_response(*id, udp::endpoint(asio::ip::make_address("203.0.113.5"), 9)),
              client);
  auto got = pending.get();
  ASSERT_TRUE(got) << got.message();
  EXPECT_EQ(*got, asio::ip::make_address("203.0.113.5"));
}

TEST(StunQuery, FailsWhenNobodyAnswers) {
  Peer server;
  // With a 1000 ms limit the query gives up on its own, and its requests stay queued, unread, in
  // the server socket.
  auto got = query(server.endpoint(), 1000ms);
  ASSERT_FALSE(got);
  EXPECT_NE(got.message().find("no answer"), std::string::npos) << got.message();
  // Sent at once and after the first retransmission timeout, both within the time.
  int requests = 0;
  // Polling with 0 ms drains the queued requests one by one without waiting.
  udp::endpoint from;
  while (server.receive(from, 0ms)) ++requests;
  EXPECT_GE(requests, 2);
}

}  // namespace
}  // namespace mesh::stun
