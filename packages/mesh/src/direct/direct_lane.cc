/*
 * Carries an established session's messages over a direct TCP connection to the peer. Each packet
 * is sealed with the session's transport cipher and framed by a 4-byte big-endian length. Reading,
 * keepalive, the stream table and the ping tracker run on io_, while writes are appended to a
 * LaneWriter that sends through a duplicate descriptor on write_io_. Public calls post to io_
 * holding a shared_ptr, and shut tears everything down once; since shut can run while a loop is
 * suspended, each loop checks closed_ after every await.
 */
#include "direct/direct_lane.h"

#include "sessions/open_message.h"
#include "support/failure.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cstring>

namespace mesh {

namespace {
constexpr auto kLaneTick = std::chrono::milliseconds(250);
// Enough for many packets per read, and always for one whole packet.
constexpr std::size_t kReadBuffer = 256 * 1024;
// read_loop can only complete a packet that fits in the buffer with its length prefix.
static_assert(kReadBuffer >= kMaxDirectPacket + 4);
}  // namespace

std::size_t begin_direct_packet(wire::Bytes& out) {
  // A zero length is written as a placeholder and patched once the body is known. The length
  // leaves out its own 4 bytes, so a type byte with a 10-byte body gets length 11.
  std::size_t at = out.size();
  wire::put_be32(out, 0);
  return at;
}

void finish_direct_packet(wire::Bytes& out, std::size_t at) {
  wire::patch_be32(out, at, static_cast<std::uint32_t>(out.size() - at - 4));
}

// Frames a type and body as they are, with no sealing.
wire::Bytes framed(std::uint8_t type, wire::ByteSpan body) {
  wire::Bytes out;
  std::size_t at = begin_direct_packet(out);
  wire::put_u8(out, type);
  wire::put_bytes(out, body);
  finish_direct_packet(out, at);
  return out;
}

DirectLane::DirectLane(asio::io_context& io, asio::io_context& write_io, tcp::socket sock,
                       const noise::TransportKeys& keys, std::string endpoint, Env env,
                       wire::Bytes first)
    : io_(io),
      write_io_(write_io),
      sock_(std::move(sock)),
      cipher_(keys),
      endpoint_(std::move(endpoint)),
      env_(std::move(env)),
      keepalive_(io),
      first_(std::move(first)) {
  auto streams = env_.streams;
  // The table only sends while it is open, and the lane closes it before it goes.
  streams.send = [this](const SessionMessage& m) { send(m); };
  table_ = std::make_shared<StreamTable>(io_, std::move(streams));
}

DirectLane::~DirectLane() {
  // Streams still open are failed, and the writer is closed in case shut never ran.
  table_->close_all("closing");
  if (writer_) writer_->close();
}

corvane::Status DirectLane::start() {
  try {
    asio::error_code ec;
    auto protocol = sock_.local_endpoint(ec).protocol();
    // Without a descriptor of its own the writer fails its first write, and
    // with it the lane.
    corvane::UniqueFd fd(::fcntl(sock_.native_handle(), F_DUPFD_CLOEXEC, 0));
    // The failure callback holds only a weak pointer so the writer does not keep the lane alive.
    // It posts so that shut runs on io_.
    std::weak_ptr<DirectLane> weak = weak_from_this();
    writer_ =
        std::make_shared<LaneWriter>(write_io_, io_, protocol, std::move(fd), [weak, &io = io_] {
          asio::post(io, [weak] {
            if (auto self = weak.lock()) self->shut("the direct path failed");
          });
        });
    // first_ is the first thing appended to the writer, so it goes ahead of every packet sent
    // later; its storage is released afterwards.
    writer_->append([&](wire::Bytes& out) { wire::put_bytes(out, first_); });
    first_ = {};
    // The loops are started from io_ itself, each keeping the lane alive, and an exception ending
    // either one shuts the lane.
    asio::post(io_, [self = shared_from_this()] {
      auto shut_on_failure = [self](std::exception_ptr e) {
        if (e) self->shut("the direct path failed: " + failure_text(e));
      };
      asio::co_spawn(self->io_, self->read_loop(), shut_on_failure);
      asio::co_spawn(self->io_, self->keepalive_loop(), shut_on_failure);
    });
  } catch (const std::exception& e) {
    // Nothing runs on the lane's thread yet, and nobody else holds the lane.
    closed_ = true;
    closed_flag_ = true;
    asio::error_code ec;
    sock_.close(ec);
    if (writer_) writer_->close();
    return corvane::Error{std::string("starting a direct lane: ") + e.what()};
  }
  return {};
}

void DirectLane::open(std::uint16_t port, Deadline deadline, StreamTable::OpenDone done,
                      corvane::UniqueFd socket) {
  asio::post(io_, [self = shared_from_this(), port, deadline, done = std::move(done),
                   socket = std::move(socket)]() mutable {
    // A lane already shut fails the request at once instead of handing it to a table that has been
    // closed.
    if (self->closed_) return done(corvane::Error{"the direct path failed"});
    self->table_->open(port, deadline, std::move(done), std::move(socket));
  });
}

void DirectLane::ping(Deadline deadline, PingDone done) {
  asio::post(io_, [self = shared_from_this(), deadline, done = std::move(done)]() mutable {
    if (self->closed_) return done(corvane::Error{"the direct path failed"});
    // The pong that echoes this id resolves the ping.
    std::uint64_t id = self->pings_.start(deadline, std::move(done));
    self->send({.type = MessageType::kPing, .value = id});
  });
}

void DirectLane::close() {
  asio::post(io_, [self = shared_from_this()] { self->shut("closing"); });
}

void DirectLane::send(const SessionMessage& m) {
  if (closed_) return;
  // Written and sealed in place in the batch written next.
  writer_->append([&](wire::Bytes& out) {
    std::size_t at = begin_direct_packet(out);
    std::size_t sealed = cipher_.begin_seal(out);
    encode_session_message(m, out);
    cipher_.finish_seal(out, sealed);
    finish_direct_packet(out, at);
  });
  // last_sent_ lets keepalive_loop skip its ping while other traffic flows.
  last_sent_ = Clock::now();
}

asio::awaitable<void> DirectLane::read_loop() {
  auto self = shared_from_this();
  wire::Bytes buf(kReadBuffer);
  std::size_t begin = 0, end = 0;
  asio::error_code ec;
  while (!closed_) {
    std::size_t n = co_await sock_.async_read_some(asio::buffer(buf.data() + end, buf.size() - end),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (closed_) co_return;
    if (ec) {
      shut("the direct path failed");
      co_return;
    }
    end += n;
    // Every whole packet in the buffer is handled before the next read.
    while (end - begin >= 4) {
      std::uint32_t len = wire::get_be32(buf.data() + begin);
      // A zero or oversized length cannot be resynchronised, so the whole lane is shut.
      if (len == 0 || len > kMaxDirectPacket) {
        shut("the direct path sent a malformed packet");
        co_return;
      }
      // The rest of this packet has not arrived yet; it stays in the buffer for the next read.
      if (end - begin < 4 + len) break;
      on_packet(std::span(buf.data() + begin + 4, len));
      // Handling a packet can shut the lane.
      if (closed_) co_return;
      begin += 4 + len;
    }
    // A fully consumed buffer restarts at 0. A partial packet is moved to the front only when the
    // room left after end cannot hold a maximum packet, which keeps memmoves rare.
    if (begin == end) {
      begin = end = 0;
    } else if (buf.size() - end < kMaxDirectPacket + 4) {
      std::memmove(buf.data(), buf.data() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
  }
}

void DirectLane::on_packet(std::span<std::uint8_t> packet) {
  auto& counters = *env_.streams.counters;
  // Every packet is counted as received, including ones later dropped.
  ++counters.received;
  auto m = open_message_in_place(cipher_, packet, counters);
  if (!m) return;
  // Endpoints are only offered inside the relayed session.
  if (m->type == MessageType::kEndpoints) {
    // An endpoints message on a direct lane is counted as undecryptable, dropped, and does not
    // refresh liveness.
    ++counters.undecryptable;
    return;
  }
  // Only authenticated messages refresh last_recv_, which keepalive_loop uses to declare the path
  // dead.
  last_recv_ = Clock::now();
  heard_at_ = last_recv_.time_since_epoch().count();
  switch (m->type) {
    case MessageType::kPing:
      // A pong echoes the ping's value, including the 0 of keepalive pings.
      return send({.type = MessageType::kPong, .value = m->value});
    case MessageType::kPong:
      return pings_.answered(m->value);
    default:
      table_->handle(*m);
  }
}

asio::awaitable<void> DirectLane::keepalive_loop() {
  auto self = shared_from_this();
  asio::error_code ec;
  while (!closed_) {
    keepalive_.expires_after(kLaneTick);
    co_await keepalive_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (closed_) co_return;
    auto now = Clock::now();
    if (now - last_recv_ > kDirectDeadAfter) {
      shut("the direct path stopped answering");
      co_return;
    }
    // The keepalive ping uses value 0, so its pong reaches pings_.answered(0).
    if (now - last_sent_ >= kDirectKeepalive) send({.type = MessageType::kPing, .value = 0});
    writer_->balance(load_.sample());
    table_->expire(now);
    pings_.expire(now);
  }
}

// A failed lane takes its own streams with it; the node opens new streams on
// its other lanes, or through the relay.
void DirectLane::shut(const std::string& why) {
  // Repeated calls do nothing, so the writer, the loops and the destructor may all trigger shut.
  if (closed_) return;
  closed_ = true;
  closed_flag_ = true;
  // Shut down first: the writer's descriptor keeps the connection open
  // until its own thread closes it.
  ::shutdown(sock_.native_handle(), SHUT_RDWR);
  asio::error_code ec;
  sock_.close(ec);
  writer_->close();
  keepalive_.cancel();
  table_->close_all(why);
  pings_.fail_all("the direct path failed");
  // shared_from_this requires that a shared_ptr still owns the lane when shut runs.
  if (env_.on_closed) env_.on_closed(shared_from_this());
}

}  // namespace mesh
