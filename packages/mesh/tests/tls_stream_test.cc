// TlsStream over loopback TCP: both directions at once with large and small
// writes and reads, the buffers given back after a burst, key updates,
// failures that must end in an error (and the alert that tells the peer),
// the goodbye on close, and asio's own TLS stream on the other end.
#include "crypto/tls_stream.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "crypto/tls.h"
#include "test_support.h"

namespace mesh {
namespace {

using namespace std::chrono_literals;
using testing::pattern;
using Bytes = std::vector<std::uint8_t>;

// Bound for a whole test: a hang fails the test instead of blocking it.
constexpr auto kBound = 60s;

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

std::pair<tcp::socket, tcp::socket> connected_pair(asio::io_context& io) {
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  return {std::move(client), std::move(server)};
}

std::unique_ptr<asio::ssl::context> server_context() {
  auto ctx = make_server_tls("", "");
  if (!ctx) throw std::runtime_error(ctx.message());
  return std::move(*ctx);
}

// Runs a coroutine, or a lambda that makes one (kept alive while it runs), on
// io; an exception in it fails the test from io.run_for.
template <class Coroutine>
void spawn(asio::io_context& io, Coroutine&& c) {
  asio::co_spawn(io, std::forward<Coroutine>(c), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

template <class Stream>
asio::awaitable<asio::error_code> handshake(Stream& s, asio::ssl::stream_base::handshake_type t) {
  asio::error_code ec;
  co_await s.async_handshake(t, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// Handshakes both ends at once; the client's and the server's outcome
// (would_block for an end that never finished).
template <class Client, class Server>
std::pair<asio::error_code, asio::error_code> handshakes(asio::io_context& io, Client& c,
                                                         Server& s) {
  asio::error_code cec = asio::error::would_block, sec = asio::error::would_block;
  spawn(io, [&]() -> asio::awaitable<void> {
    cec = co_await handshake(c, asio::ssl::stream_base::client);
  });
  spawn(io, [&]() -> asio::awaitable<void> {
    sec = co_await handshake(s, asio::ssl::stream_base::server);
  });
  io.run_for(kBound);
  io.restart();
  return {cec, sec};
}

// The same, for ends that must both succeed.
template <class Client, class Server>
bool handshake_both(asio::io_context& io, Client& c, Server& s) {
  auto [cec, sec] = handshakes(io, c, s);
  EXPECT_FALSE(cec) << "client: " << cec.message();
  EXPECT_FALSE(sec) << "server: " << sec.message();
  return !cec && !sec;
}

// Writes data in pieces of the given sizes; with key_updates (asio's
// stream), each piece goes under new keys and asks the peer to change its
// keys too.
template <class Stream>
asio::awaitable<void> write_in(Stream& s, const Bytes& data, std::vector<std::size_t> sizes,
                               asio::error_code& ec, bool key_updates = false) {
  std::size_t off = 0;
  for (std::size_t n : sizes) {
    if (key_updates && SSL_key_update(s.native_handle(), SSL_KEY_UPDATE_REQUESTED) != 1)
      throw std::runtime_error("cannot ask for a key update");
    co_await asio::async_write(s, asio::buffer(data.data() + off, n),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    off += n;
  }
}

// Reads until `into` is full, `chunk(bytes so far)` bytes at most per read.
template <class Stream>
asio::awaitable<void> read_in(Stream& s, Bytes& into, std::function<std::size_t(std::size_t)> chunk,
                              asio::error_code& ec) {
  std::size_t got = 0;
  while (got < into.size()) {
    std::size_t want = std::min(chunk(got), into.size() - got);
    got += co_await s.async_read_some(asio::buffer(into.data() + got, want),
                                      asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

std::size_t total(const std::vector<std::size_t>& sizes) {
  std::size_t n = 0;
  for (auto s : sizes) n += s;
  return n;
}

// Sizes 1..100 in a scattered order.
std::vector<std::size_t> small_writes(std::size_t count) {
  std::vector<std::size_t> v;
  for (std::size_t i = 0; i < count; ++i) v.push_back(1 + (i * 37) % 100);
  return v;
}

std::vector<std::size_t> concat(std::vector<std::size_t> a, const std::vector<std::size_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct ExchangeCase {
  std::string name;
  std::vector<std::size_t> writes;                // each side's writes, in order
  std::function<std::size_t(std::size_t)> chunk;  // read size, by bytes read so far
  bool key_updates = false;                       // both ask for new keys before each write
  bool tickets = false;                           // the server sends session tickets
};

class Exchange : public ::testing::TestWithParam<ExchangeCase> {};

// Each side writes while it reads what the other writes; both byte streams
// arrive exact.
TEST_P(Exchange, BothDirectionsAtOnceArriveExact) {
  const auto& param = GetParam();
  asio::io_context io;
  auto [cs, ss] = connected_pair(io);
  auto cctx = make_client_tls(false);
  auto sctx = server_context();
  if (param.tickets) SSL_CTX_set_num_tickets(sctx->native_handle(), 2);
  TlsStream client(std::move(cs), *cctx), server(std::move(ss), *sctx);
  ASSERT_TRUE(handshake_both(io, client, server));

  const std::size_t n = total(param.writes);
  const Bytes up = pattern(n, 1), down = pattern(n, 2);
  Bytes got_up(n), got_down(n);
  asio::error_code ec[4];
  bool done[4] = {};
  auto track = [&](int i, asio::awaitable<void> a) {
    spawn(io, [a = std::move(a), &d = done[i]]() mutable -> asio::awaitable<void> {
      co_await std::move(a);
      d = true;
    });
  };
  track(0, write_in(client, up, param.writes, ec[0], param.key_updates));
  track(1, write_in(server, down, param.writes, ec[1], param.key_updates));
  track(2, read_in(server, got_up, param.chunk, ec[2]));
  track(3, read_in(client, got_down, param.chunk, ec[3]));
  io.run_for(kBound);

  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(done[i]) << "task " << i << " did not finish";
    EXPECT_FALSE(ec[i]) << "task " << i << ": " << ec[i].message();
  }
  EXPECT_TRUE(got_up == up) << "client to server differs";
  EXPECT_TRUE(got_down == down) << "server to client differs";
}

INSTANTIATE_TEST_SUITE_P(
    TlsStream, Exchange,
    ::testing::Values(
        // Several records per write and per read, and a write larger than
        // anything the socket takes at once.
        ExchangeCase{"LargeWritesWholeReads",
                     {1 * MiB, 1 * MiB, 3 * MiB, 1 * MiB, 1 * MiB, 1 * MiB},
                     [](std::size_t) { return 8 * MiB; }},
        // Reads that end in the middle of records.
        ExchangeCase{
            "LargeWritesOddReads", {3 * MiB, 1 * MiB}, [](std::size_t) { return 16 * KiB + 1; }},
        // A record per write, each opened over several 7-byte reads.
        ExchangeCase{"SmallWritesTinyReads", small_writes(2000),
                     [](std::size_t) { return std::size_t{7}; }},
        // A burst grows the buffers; the quiet traffic after it runs on
        // fresh ones.
        ExchangeCase{"BurstThenQuiet", concat({3 * MiB, 1 * MiB}, small_writes(300)),
                     [](std::size_t got) { return got < 4 * MiB ? 1 * MiB : 64; }},
        // Both sides move to new keys, and ask the other to, while both send.
        ExchangeCase{"KeyUpdatesWhileBothSend", std::vector<std::size_t>(16, 512 * KiB),
                     [](std::size_t) { return 16 * KiB + 1; }, true},
        // Tickets before the first record.
        ExchangeCase{"ServerSendsTickets", concat({1 * MiB}, small_writes(100)),
                     [](std::size_t) { return 16 * KiB + 1; }, false, true}),
    [](const auto& info) { return info.param.name; });

// A verifying client refuses the self-signed certificate; the server hears
// about it and fails too.
TEST(TlsStream, VerifyingClientFailsAgainstSelfSignedAndSoDoesTheServer) {
  asio::io_context io;
  auto [cs, ss] = connected_pair(io);
  auto cctx = make_client_tls(true);
  auto sctx = server_context();
  TlsStream client(std::move(cs), *cctx), server(std::move(ss), *sctx);
  ASSERT_TRUE(prepare_client_tls(client, "127.0.0.1", true));

  auto [cec, sec] = handshakes(io, client, server);
  EXPECT_TRUE(cec && cec != asio::error::would_block) << cec.message();
  EXPECT_TRUE(sec && sec != asio::error::would_block) << sec.message();
}

// Bytes that are not TLS at all fail the server's handshake.
TEST(TlsStream, ServerHandshakeFailsOnPlainBytes) {
  asio::io_context io;
  auto [plain, ss] = connected_pair(io);
  auto sctx = server_context();
  TlsStream server(std::move(ss), *sctx);
  asio::write(plain, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: relay\r\n\r\n")));

  asio::error_code sec = asio::error::would_block;
  spawn(io, [&]() -> asio::awaitable<void> {
    sec = co_await handshake(server, asio::ssl::stream_base::server);
  });
  io.run_for(kBound);
  EXPECT_TRUE(sec && sec != asio::error::would_block) << sec.message();
}

class Established : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [cs, ss] = connected_pair(io);
    client = std::make_unique<TlsStream>(std::move(cs), *cctx);
    server = std::make_unique<TlsStream>(std::move(ss), *sctx);
    ASSERT_TRUE(handshake_both(io, *client, *server));
  }

  asio::io_context io;
  std::unique_ptr<asio::ssl::context> cctx = make_client_tls(false);
  std::unique_ptr<asio::ssl::context> sctx = server_context();
  std::unique_ptr<TlsStream> client, server;
};

// A read waiting on a peer that drops the connection ends with an error,
// after what was sent before arrived.
TEST_F(Established, PendingReadEndsWithErrorWhenPeerCloses) {
  const Bytes sent = pattern(1000, 3);
  Bytes first(sent.size()), more(4096);
  asio::error_code ec = asio::error::would_block;
  std::size_t n = 1;
  spawn(io, [&]() -> asio::awaitable<void> {
    co_await asio::async_read(*server, asio::buffer(first), asio::use_awaitable);
    // Pending until the client goes away.
    n = co_await server->async_read_some(asio::buffer(more),
                                         asio::redirect_error(asio::use_awaitable, ec));
  });
  spawn(io, [&]() -> asio::awaitable<void> {
    co_await asio::async_write(*client, asio::buffer(sent), asio::use_awaitable);
    // Time for the read to be under way; were it not yet, it fails the same.
    asio::steady_timer t(io, 50ms);
    co_await t.async_wait(asio::use_awaitable);
    client->lowest_layer().close();
  });
  io.run_for(kBound);
  EXPECT_TRUE(first == sent);
  EXPECT_TRUE(ec && ec != asio::error::would_block) << ec.message();
  EXPECT_EQ(n, 0u);
}

// Writing to a peer that has gone ends with an error within a few writes.
TEST_F(Established, WritesToClosedPeerEndWithError) {
  server->lowest_layer().close();
  const Bytes chunk = pattern(1 * MiB, 4);
  asio::error_code ec;
  int writes = 0;
  spawn(io, [&]() -> asio::awaitable<void> {
    while (!ec && writes < 64) {
      ++writes;
      co_await asio::async_write(*client, asio::buffer(chunk),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
  });
  io.run_for(kBound);
  EXPECT_TRUE(ec) << "64 MiB written to a closed peer without an error";
}

// A read with nothing to do completes at once.
TEST_F(Established, EmptyReadCompletesAtOnce) {
  asio::error_code ec = asio::error::would_block;
  std::size_t n = 1;
  spawn(io, [&]() -> asio::awaitable<void> {
    n = co_await server->async_read_some(asio::mutable_buffer(),
                                         asio::redirect_error(asio::use_awaitable, ec));
  });
  io.run_for(kBound);
  EXPECT_FALSE(ec);
  EXPECT_EQ(n, 0u);
}

// Closing says goodbye: the peer's read ends as a clean end of stream.
TEST_F(Established, CloseSendsCloseNotify) {
  asio::error_code ec;
  Bytes b(16);
  spawn(io, [&]() -> asio::awaitable<void> {
    co_await server->async_read_some(asio::buffer(b),
                                     asio::redirect_error(asio::use_awaitable, ec));
  });
  client->close();
  io.run_for(kBound);
  EXPECT_EQ(ec, asio::error::eof) << ec.message();
}

// Bytes that no peer with the keys sealed, put on the wire after a real
// record: the read hands over the real record, then fails, and keeps
// failing; the sender hears why (an alert).
struct ForgedCase {
  std::string name;
  Bytes raw;
  int reason;  // OpenSSL's reason code for the failure
};

class Forged : public Established, public ::testing::WithParamInterface<ForgedCase> {};

TEST_P(Forged, ReadFailsAfterTheRealRecord) {
  const Bytes sent = pattern(300, 8);
  Bytes got(4096);
  std::size_t first = 0, second = 1;
  asio::error_code ec1, ec2, ec3, alert;
  spawn(io, [&]() -> asio::awaitable<void> {
    Bytes b(64);
    co_await client->async_read_some(asio::buffer(b),
                                     asio::redirect_error(asio::use_awaitable, alert));
  });
  spawn(io, [&]() -> asio::awaitable<void> {
    co_await asio::async_write(*client, asio::buffer(sent), asio::use_awaitable);
    co_await asio::async_write(client->lowest_layer(), asio::buffer(GetParam().raw),
                               asio::use_awaitable);
    auto tok = [](asio::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); };
    // The real record and the forged bytes may come in one read from the socket.
    first = co_await server->async_read_some(asio::buffer(got), tok(ec1));
    second = co_await server->async_read_some(asio::buffer(got), tok(ec2));
    co_await server->async_read_some(asio::buffer(got), tok(ec3));
  });
  io.run_for(kBound);
  EXPECT_FALSE(ec1) << ec1.message();
  EXPECT_EQ(first, sent.size());
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), got.begin()));
  EXPECT_EQ(second, 0u);
  ASSERT_EQ(ec2.category(), asio::error::get_ssl_category()) << ec2.message();
  EXPECT_EQ(ERR_GET_REASON(static_cast<unsigned long>(ec2.value())), GetParam().reason)
      << ec2.message();
  EXPECT_TRUE(ec3) << "a read after the failure succeeded";
  ASSERT_EQ(alert.category(), asio::error::get_ssl_category()) << alert.message();
  EXPECT_GE(ERR_GET_REASON(static_cast<unsigned long>(alert.value())), SSL_AD_REASON_OFFSET)
      << "not an alert: " << alert.message();
}

Bytes forged_record(std::uint8_t type, std::size_t body) {
  Bytes b = {type, 3, 3, static_cast<std::uint8_t>(body >> 8), static_cast<std::uint8_t>(body)};
  const Bytes junk = pattern(body, 11);
  b.insert(b.end(), junk.begin(), junk.end());
  return b;
}

INSTANTIATE_TEST_SUITE_P(TlsStream, Forged,
                         ::testing::Values(ForgedCase{"NotSealedWithTheKeys", forged_record(23, 64),
                                                      SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC},
                                           // Refused on its header, before its body is waited for.
                                           ForgedCase{"LongerThanARecordMayBe",
                                                      Bytes{23, 3, 3, 0x4e, 0x20},
                                                      SSL_R_PACKET_LENGTH_TOO_LONG},
                                           ForgedCase{"PlainHandshakeRecord", forged_record(22, 40),
                                                      SSL_R_BAD_RECORD_TYPE}),
                         [](const auto& info) { return info.param.name; });

// asio's own TLS stream on one end, ours on the other: a few hundred KB
// each way at once, then asio's end says goodbye (close_notify) and our
// read ends with eof. With key_updates, asio's end asks for new keys before
// each of its writes.
template <class Client, class Server, class Ours>
void exchange_then_goodbye(asio::io_context& io, Client& client, Server& server, Ours& ours,
                           asio::ssl::stream<tcp::socket>& theirs, bool key_updates) {
  ASSERT_TRUE(handshake_both(io, client, server));
  const std::vector<std::size_t> writes = {100 * KiB, 1, 200 * KiB, 77};
  const std::size_t n = total(writes);
  const Bytes to_ours = pattern(n, 5), to_theirs = pattern(n, 6);
  Bytes got_ours(n), got_theirs(n);
  asio::error_code ec[4];
  bool theirs_done[2] = {};
  auto chunk = [](std::size_t) { return 64 * KiB; };
  asio::error_code eof_ec;
  spawn(io, [&]() -> asio::awaitable<void> {
    co_await write_in(theirs, to_ours, writes, ec[0], key_updates);
    theirs_done[0] = true;
  });
  spawn(io, [&]() -> asio::awaitable<void> {
    co_await read_in(theirs, got_theirs, chunk, ec[1]);
    theirs_done[1] = true;
  });
  spawn(io, write_in(ours, to_theirs, writes, ec[2]));
  spawn(io, [&]() -> asio::awaitable<void> {
    co_await read_in(ours, got_ours, chunk, ec[3]);
    if (ec[3]) co_return;
    std::uint8_t b[16];
    co_await ours.async_read_some(asio::buffer(b),
                                  asio::redirect_error(asio::use_awaitable, eof_ec));
    // asio's shutdown waits for our close_notify, which never comes.
    ours.lowest_layer().close();
  });
  spawn(io, [&]() -> asio::awaitable<void> {
    // asio's stream shuts down only with no read or write of its own under way.
    asio::steady_timer t(io);
    while (!theirs_done[0] || !theirs_done[1]) {
      t.expires_after(5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    asio::error_code ignored;
    co_await theirs.async_shutdown(asio::redirect_error(asio::use_awaitable, ignored));
  });
  io.run_for(kBound);
  for (auto& e : ec) EXPECT_FALSE(e) << e.message();
  EXPECT_TRUE(got_ours == to_ours);
  EXPECT_TRUE(got_theirs == to_theirs);
  EXPECT_EQ(eof_ec, asio::error::eof) << eof_ec.message();
}

struct InteropCase {
  std::string name;
  bool ours_serves;  // else ours is the client
  bool key_updates;  // asio's end asks for new keys as it writes
  bool tickets;      // asio's server sends session tickets
};

class Interop : public ::testing::TestWithParam<InteropCase> {};

TEST_P(Interop, ExchangeThenGoodbye) {
  const auto& param = GetParam();
  asio::io_context io;
  auto [cs, ss] = connected_pair(io);
  auto cctx = make_client_tls(false);
  auto sctx = server_context();
  if (param.tickets) SSL_CTX_set_num_tickets(sctx->native_handle(), 2);
  if (param.ours_serves) {
    asio::ssl::stream<tcp::socket> client(std::move(cs), *cctx);
    TlsStream server(std::move(ss), *sctx);
    exchange_then_goodbye(io, client, server, server, client, param.key_updates);
  } else {
    TlsStream client(std::move(cs), *cctx);
    asio::ssl::stream<tcp::socket> server(std::move(ss), *sctx);
    exchange_then_goodbye(io, client, server, client, server, param.key_updates);
  }
}

INSTANTIATE_TEST_SUITE_P(
    TlsStreamInterop, Interop,
    ::testing::Values(InteropCase{"AsioClientAgainstOurServer", true, false, false},
                      InteropCase{"OurClientAgainstAsioServer", false, false, false},
                      // Our end answers and takes in new keys.
                      InteropCase{"AsioClientUpdatesKeys", true, true, false},
                      InteropCase{"AsioServerUpdatesKeys", false, true, false},
                      // Our client takes tickets in.
                      InteropCase{"AsioServerSendsTickets", false, false, true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace mesh
