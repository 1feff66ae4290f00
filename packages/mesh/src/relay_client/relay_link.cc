/*
 * Opens and runs one TLS connection to a relay node. connect resolves the node, connects over TCP
 * and completes TLS, then logs in: it reads the relay's hello, proves the node's key against its
 * challenge and waits for the relay's answer. A LoginDeadline bounds all of this by closing
 * whatever is still pending. start spawns the read, write and keepalive loops on the stream's
 * executor and first asks the relay whether it takes urgent frames. close ends the link once and
 * tells on_closed its reason. The loops meet through queue_, the decoder and a few flags.
 */
#include "relay_client/relay_link.h"

#include "crypto/noise.h"
#include "crypto/tls.h"
#include "lookup/name_lookup.h"
#include "support/failure.h"

namespace mesh {

namespace {

std::uint16_t relay_port(const RelayNode& n) {
  // A port of 0 or below means the TLS default of 443.
  return n.relay_port > 0 ? static_cast<std::uint16_t>(n.relay_port) : 443;
}

std::string host_of(const RelayNode& n) {
  // A literal address is preferred to the host name, which would need a lookup.
  if (!n.ipv4.empty()) return n.ipv4;
  if (!n.ipv6.empty()) return n.ipv6;
  return n.host_name;
}

// Cuts a login off at its deadline: the name lookup's wait is cancelled and
// the socket closed, so whatever the login waits on ends with an error. Shared with the
// timer's handler, which may run after the login is over; the login clears
// what it watches before it ends.
struct LoginDeadline {
  explicit LoginDeadline(asio::any_io_executor ex) : timer(ex), lookup(ex) {}
  asio::steady_timer timer;
  asio::steady_timer lookup;  // woken by the lookup, or by this deadline
  bool looking_up = false;
  tcp::socket* socket = nullptr;
  bool expired = false;

  // The handler keeps d alive through its capture, so it can fire after connect has returned;
  // finish makes it harmless then.
  static std::shared_ptr<LoginDeadline> start(asio::any_io_executor ex,
                                              std::chrono::milliseconds limit) {
    auto d = std::make_shared<LoginDeadline>(ex);
    d->timer.expires_after(limit);
    d->timer.async_wait([d](asio::error_code ec) {
      if (ec) return;
      // Set before cancelling, so fail reports a timeout rather than the error that the cancel
      // causes.
      d->expired = true;
      if (d->looking_up) d->lookup.cancel();
      asio::error_code ignored;
      if (d->socket) d->socket->close(ignored);
    });
    return d;
  }
  void finish() {
    // Cleared so that a handler that fires late touches neither the lookup nor a socket the link
    // now owns.
    looking_up = false;
    socket = nullptr;
    timer.cancel();
  }
};

}  // namespace

std::string relay_node_address(const RelayNode& n) {
  auto host = host_of(n);
  // IPv6 literals are bracketed: "::1" with no port set gives "[::1]:443".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(relay_port(n));
}

RelayLink::RelayLink(std::unique_ptr<asio::ssl::context> ctx, std::unique_ptr<TlsStream> stream,
                     std::chrono::milliseconds keepalive)
    : ctx_(std::move(ctx)),
      stream_(std::move(stream)),
      keepalive_(keepalive),
      queue_(stream_->get_executor()),
      tick_(stream_->get_executor()),
      read_wake_(stream_->get_executor()) {}

RelayLink::~RelayLink() = default;

asio::awaitable<corvane::Result<std::shared_ptr<RelayLink>>> RelayLink::connect(
    asio::any_io_executor ex, RelayNode node, NodePrivateKey key,
    std::chrono::milliseconds keepalive, std::uint8_t lane,
    std::chrono::milliseconds login_timeout) {
  const std::string where = relay_node_address(node);
  auto deadline = LoginDeadline::start(ex, login_timeout);
  struct Finish {
    LoginDeadline& d;
    // Runs on every way out of connect, including exceptions, so the deadline never outlives the
    // login's hold on the socket.
    ~Finish() { d.finish(); }
  } finish{*deadline};
  auto fail = [&](const std::string& what) {
    // Once the deadline has fired, the real cause is the timeout, whatever error the closed socket
    // or the cancelled lookup produced.
    if (deadline->expired)
      return corvane::Error::timed_out("relay " + where + ": no login within " +
                                       std::to_string(login_timeout.count()) + " ms");
    return corvane::Error{"relay " + where + ": " + what};
  };
  asio::error_code ec;
  auto tok = asio::redirect_error(asio::use_awaitable, ec);

  deadline->looking_up = true;
  // The lookup waits on the deadline's lookup timer, so an expired deadline cancels it.
  auto addresses = co_await look_up(host_of(node), deadline->lookup);
  deadline->looking_up = false;
  if (!addresses) co_return fail("resolving: " + addresses.message());
  std::vector<tcp::endpoint> endpoints;
  for (const auto& a : *addresses) endpoints.emplace_back(a, relay_port(node));

  bool verify = !node.insecure_for_tests;
  auto ctx = make_client_tls(verify);
  auto stream = std::make_unique<TlsStream>(ex, *ctx);
  // Registered before the check below, so a deadline that fires during the TCP connect closes this
  // socket.
  deadline->socket = &stream->lowest_layer();
  // The deadline may have fired between the lookup and the registration, when it had nothing to
  // close.
  if (deadline->expired) co_return fail("resolving");
  co_await asio::async_connect(stream->lowest_layer(), endpoints, tok);
  if (ec) co_return fail("connecting: " + ec.message());
  // Errors here are not checked: the link works without these options.
  stream->lowest_layer().set_option(tcp::no_delay(true), ec);
  keep_unsent_small(stream->lowest_layer());

  std::string tls_name = !node.cert_name.empty() ? node.cert_name : host_of(node);
  // The TLS name is cert_name if set, else host_name, else the address: a node with only ipv4 and
  // host_name set is checked against host_name.
  if (!node.cert_name.empty() || !node.host_name.empty())
    tls_name = !node.cert_name.empty() ? node.cert_name : node.host_name;
  if (auto st = prepare_client_tls(*stream, tls_name, verify); !st) co_return fail(st.message());
  co_await stream->async_handshake(asio::ssl::stream_base::client, tok);
  if (ec) co_return fail("TLS handshake: " + ec.message());

  // Made before the login, so bytes read past the login's frames stay in decoder_, and read_loop
  // handles them first.
  auto link = std::make_shared<RelayLink>(std::move(ctx), std::move(stream), keepalive);

  // Reads one frame during login.
  auto read_frame = [&]() -> asio::awaitable<corvane::Result<std::pair<FrameType, wire::Bytes>>> {
    for (;;) {
      auto f = link->decoder_.next();
      // The decoder yields an error for bad bytes, an empty value when it needs more, or a frame,
      // whose payload is copied out.
      if (!f) co_return corvane::Error{f.message()};
      if (*f)
        co_return std::pair{(*f)->type, wire::Bytes((*f)->payload.begin(), (*f)->payload.end())};
      auto buf = link->decoder_.prepare(4096);
      std::size_t n =
          co_await link->stream_->async_read_some(asio::buffer(buf.data(), buf.size()), tok);
      if (ec) co_return corvane::Error{ec.message()};
      link->decoder_.commit(n);
    }
  };

  auto hello = co_await read_frame();
  if (!hello) co_return fail("login: " + hello.message());
  if (hello->first != FrameType::kServerHello) co_return fail("login: unexpected frame");
  NodePublicKey relay_key;
  // The hello's payload holds the relay's key at bytes 4 to 35 and the challenge at bytes 36 to
  // 67.
  std::copy_n(hello->second.begin() + 4, 32, relay_key.bytes.begin());
  link->relay_key_ = relay_key;
  wire::ByteSpan challenge(hello->second.data() + 36, 32);
  noise::Key shared{};
  // A key pair that gives no shared secret ends the login.
  if (!noise::dh(key, relay_key, shared)) co_return fail("login: relay key is unusable");
  auto pub = key.public_key();
  auto proof = login_proof(shared, challenge, pub);
  wire::Bytes auth;
  wire::Bytes proof_and_lane(proof.begin(), proof.end());
  // Lane 0 logs in as a node without lanes does, so any relay takes it.
  if (lane != 0) proof_and_lane.push_back(lane);
  append_frame(auth, FrameType::kClientAuth, pub.bytes, proof_and_lane);
  co_await asio::async_write(*link->stream_, asio::buffer(auth), tok);
  if (ec) co_return fail("login: " + ec.message());

  auto ok = co_await read_frame();
  if (!ok) co_return fail("login: " + ok.message());
  // The "login refused" text is what RelayLanes::on_link looks for to stop asking for lanes.
  if (ok->first == FrameType::kError)
    co_return fail("login refused: " + std::string(ok->second.begin(), ok->second.end()));
  if (ok->first != FrameType::kAuthOk) co_return fail("login: unexpected frame");
  co_return link;
}

void RelayLink::start(Handlers handlers) {
  // Set before the loops start, so the first frames find their handlers.
  handlers_ = std::move(handlers);
  auto self = shared_from_this();
  auto ex = stream_->get_executor();
  // A loop that fails (out of memory) takes the link down with it, so the
  // owner hears of it and links again, rather than keep a link half alive.
  auto close_on_failure = [self](std::exception_ptr e) {
    if (e) self->close("relay link failed: " + failure_text(e));
  };
  // Which frames beyond the first ones the relay takes (its answer, or an
  // older relay's "peer gone", comes back before anything this link reads).
  wire::Bytes ask;
  // A kSend addressed to the relay's own key, with one byte of the frame kinds wanted. It is
  // queued before write_loop runs, so it is the first thing written.
  const std::uint8_t wanted = kRelayUrgentFrames;
  append_frame(ask, FrameType::kSend, relay_key_.bytes, {&wanted, 1});
  queue_.push(relay_key_, std::move(ask), nullptr, true);
  asio::co_spawn(
      ex, [self]() { return self->read_loop(); }, close_on_failure);
  asio::co_spawn(
      ex, [self]() { return self->write_loop(); }, close_on_failure);
  asio::co_spawn(
      ex, [self]() { return self->keepalive_loop(); }, close_on_failure);
}

void RelayLink::close(const std::string& reason) {
  // Idempotent: each loop, the deadline and the owner may all call it.
  if (closed_) return;
  closed_ = true;
  stream_->close();
  tick_.cancel();
  // Cancelling both timers wakes a read held by hold_reads and the keepalive wait, and each then
  // sees closed_.
  read_wake_.cancel();
  queue_.clear();
  if (handlers_.on_closed) {
    // on_closed is moved out and every handler cleared first, so the reason is reported once, and
    // no handler runs after it.
    auto cb = std::move(handlers_.on_closed);
    handlers_ = {};
    cb(reason);
  }
}

void RelayLink::send(const NodePublicKey& dst, wire::ByteSpan packet) {
  wire::Bytes f;
  append_frame(f, FrameType::kSend, dst.bytes, packet);
  // The frame is always marked urgent and counted against no backlog.
  send_frame(dst, std::move(f), nullptr, true);
}

void RelayLink::send_frame(const NodePublicKey& dst, wire::Bytes frame,
                           std::shared_ptr<SendBacklog> backlog, bool urgent) {
  if (closed_) {
    // The backlog still hears the frame was taken, so streams waiting on it are not held forever.
    if (backlog) backlog->taken(frame.size());
    return;
  }
  // Byte 0 is the frame type. Until the relay has answered, relay_takes_urgent_ is false, so
  // urgent frames go as plain kSend.
  if (urgent && relay_takes_urgent_ && frame[0] == std::uint8_t(FrameType::kSend))
    frame[0] = std::uint8_t(FrameType::kSendUrgent);
  queue_.push(dst, std::move(frame), std::move(backlog), urgent);
}

void RelayLink::send_raw(wire::Bytes bytes) {
  if (!closed_) queue_.push(std::move(bytes));
}

asio::awaitable<void> RelayLink::read_loop() {
  auto self = shared_from_this();
  asio::error_code ec;
  while (!closed_) {
    // Frames left over from the login are handled before the first read.
    for (;;) {
      auto f = decoder_.next();
      if (!f) {
        close("relay sent a malformed frame: " + f.message());
        co_return;
      }
      if (!*f) break;
      auto& fr = **f;
      switch (fr.type) {
        case FrameType::kRecv: {
          auto kp = split_key_packet(fr.payload);
          if (kp.key == relay_key_)  // the relay's answer: what it takes
            relay_takes_urgent_ = (kp.packet[0] & kRelayUrgentFrames) != 0;
          else if (handlers_.on_packet)
            handlers_.on_packet(kp.key, kp.packet);
          break;
        }
        case FrameType::kPeerGone: {
          NodePublicKey k;
          std::copy_n(fr.payload.begin(), 32, k.bytes.begin());
          // For the relay's own key: an older relay, which takes no more than the first frames.
          if (k != relay_key_ && handlers_.on_peer_gone) handlers_.on_peer_gone(k);
          break;
        }
        case FrameType::kKeepAlive:
          break;
        case FrameType::kError:
          close("relay closed the link: " + std::string(fr.payload.begin(), fr.payload.end()));
          co_return;
        default:
          close("relay sent an unexpected frame");
          co_return;
      }
      // A handler may have closed the link, and handlers_ is empty then.
      if (closed_) co_return;
    }
    if (handlers_.on_read_done) handlers_.on_read_done();
    // Held reads wait on a timer set to never expire, which only a cancel wakes, as close does.
    while (handlers_.hold_reads && handlers_.hold_reads()) {
      // Tells keepalive_loop that the quiet is this side's choice, not the relay's.
      reads_held_ = true;
      read_wake_.expires_at(asio::steady_timer::time_point::max());
      co_await read_wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      reads_held_ = false;
      if (closed_) co_return;
    }
    auto buf = decoder_.prepare(kRelayReadChunk);
    std::size_t n = co_await stream_->async_read_some(
        asio::buffer(buf.data(), buf.size()), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      close("relay connection lost: " + ec.message());
      co_return;
    }
    decoder_.commit(n);
    // Any bytes at all count as a sign of life for keepalive_loop.
    read_since_tick_ = true;
  }
}

asio::awaitable<void> RelayLink::write_loop() {
  auto self = shared_from_this();
  asio::error_code ec;
  wire::Bytes batch;
  while (!closed_) {
    if (queue_.empty()) {
      co_await queue_.wait();
      continue;
    }
    // What else is ready to run on this thread (streams with more to send)
    // goes into the same write.
    if (queue_.queued_bytes() < kFrameWriteBatch)
      co_await asio::post(stream_->get_executor(), asio::use_awaitable);
    batch.clear();
    // Takes up to kFrameWriteBatch bytes; buffers of spent frames go to spent_frames_ for reuse.
    std::size_t n = queue_.take(batch, kFrameWriteBatch, spent_frames_.get());
    co_await asio::async_write(*stream_, asio::buffer(batch),
                               asio::redirect_error(asio::use_awaitable, ec));
    // Reported even when the write failed, so the backlogs for these frames are released.
    queue_.written(n);
    if (ec) {
      close("relay connection lost: " + ec.message());
      co_return;
    }
    wrote_since_tick_ = true;
  }
}

asio::awaitable<void> RelayLink::keepalive_loop() {
  auto self = shared_from_this();
  asio::error_code ec;
  while (!closed_) {
    tick_.expires_after(keepalive_);
    co_await tick_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (closed_) co_return;
    // A keepalive goes out only in a period with nothing else written.
    if (!wrote_since_tick_) {
      wire::Bytes f;
      append_frame(f, FrameType::kKeepAlive);
      send_raw(std::move(f));
    }
    wrote_since_tick_ = false;
    // Not reading is no silence of the relay's.
    idle_ticks_ = read_since_tick_ || reads_held_ ? 0 : idle_ticks_ + 1;
    read_since_tick_ = false;
    if (idle_ticks_ >= 3) close("relay stopped answering");
  }
}

}  // namespace mesh
