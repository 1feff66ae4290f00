#include "sessions/stream_table.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include "corvane/base/errno_text.h"

namespace mesh {

namespace {
// A socket pair's end, or a TCP connection the stream carries itself.
using StreamSocket = asio::generic::stream_protocol::socket;

// Where a stream's outgoing bytes are read before they are sealed; the send
// copies them, so one buffer serves every table of a thread.
wire::Bytes& read_scratch() {
  thread_local wire::Bytes buf(kMaxStreamData);
  return buf;
}

// A connected pair: ours is assigned to a socket of the table, the other end
// is handed out. False when the system has no descriptors left.
bool make_pair(StreamSocket& ours, corvane::UniqueFd& theirs) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  asio::error_code ec;
  ours.assign(asio::generic::stream_protocol(AF_UNIX, 0), fds[0], ec);
  theirs = corvane::UniqueFd(fds[1]);
  if (ec) {
    ::close(fds[0]);
    theirs = corvane::UniqueFd();
    return false;
  }
  return true;
}

// A connected socket given to the table; false when it is not a stream socket.
bool adopt(StreamSocket& ours, corvane::UniqueFd socket) {
  int family = 0, protocol = 0;
  socklen_t len = sizeof family;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_DOMAIN, &family, &len) != 0) return false;
  len = sizeof protocol;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_PROTOCOL, &protocol, &len) != 0) return false;
  asio::error_code ec;
  ours.assign(asio::generic::stream_protocol(family, protocol), socket.get(), ec);
  if (ec) return false;
  socket.release();
  return true;
}

// A failed stream ends towards a TCP client as a reset, never as an orderly
// end that would pass for a complete transfer.
void abort_socket(StreamSocket& sock) {
  asio::error_code ec;
  if (sock.is_open()) {
    const linger hard{1, 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  sock.close(ec);
}
}  // namespace

// Chunks of the inbox written to the socket in one go, at most.
constexpr std::size_t kInboxWriteParts = 64;

struct StreamTable::Stream {
  Stream(asio::io_context& io, std::uint32_t id_)
      : id(id_), sock(io), credit_timer(io, asio::steady_timer::time_point::max()) {}
  // Woken by a window update or by resume().
  std::uint32_t id;
  StreamSocket sock;
  asio::steady_timer credit_timer;
  std::uint64_t send_offset = 0;
  std::uint64_t send_limit = kStreamWindow;  // the peer's credit: we may send up to here
  std::uint64_t recv_offset = 0;
  std::uint64_t recv_limit = kStreamWindow;  // credit we granted
  std::uint64_t window = kStreamWindow;      // what we grant it in all
  std::uint64_t consumed_unacked = 0;
  std::deque<wire::Bytes> inbox;
  bool writing = false;
  bool started = false;
  bool connecting = false;   // serving side: the connection to the port is being made
  bool fin_in = false;       // the peer has sent everything
  bool fin_in_done = false;  // ... and it has all been written out
  bool fin_out = false;      // we have sent everything
  bool dead = false;
};

struct StreamTable::PendingOpen {
  std::shared_ptr<Stream> stream;
  corvane::UniqueFd outer;
  std::uint16_t port;
  OpenDone done;
};

StreamTable::StreamTable(asio::io_context& io, Env env) : io_(io), env_(std::move(env)) {}

StreamTable::~StreamTable() {
  close_all("closing");
}

void StreamTable::send(const SessionMessage& m) {
  if (!closed_) env_.send(m);
}

std::shared_ptr<StreamTable::Stream> StreamTable::find(std::uint32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void StreamTable::open(std::uint16_t port, Deadline deadline, OpenDone done,
                       corvane::UniqueFd socket) {
  if (closed_) return done(corvane::Error{"the path is closed"});
  if (size() >= kMaxStreamsPerPath) return done(corvane::Error{"too many streams"});
  std::uint32_t id = next_id_;
  next_id_ += 2;
  auto st = std::make_shared<Stream>(io_, id);
  corvane::UniqueFd outer;
  if (socket.valid()) {
    if (!adopt(st->sock, std::move(socket)))
      return done(corvane::Error{"stream socket: not a stream socket"});
  } else if (!make_pair(st->sock, outer)) {
    return done(corvane::Error{"stream socket: " + corvane::errno_text(errno)});
  }
  opening_.add(id, deadline, PendingOpen{st, std::move(outer), port, std::move(done)});
  send({.type = MessageType::kOpen, .stream = id, .port = port});
}

void StreamTable::expire(Clock::time_point now) {
  opening_.expire(now,
                  [](PendingOpen& o) { o.done(corvane::Error{"timed out opening a stream"}); });
}

void StreamTable::resume() {
  for (auto& [id, st] : streams_) st->credit_timer.cancel();
}

void StreamTable::close_all(const std::string& why) {
  if (closed_) return;
  closed_ = true;
  auto streams = std::move(streams_);
  streams_.clear();
  extra_granted_ = 0;
  for (auto& [id, st] : streams) {
    st->dead = true;
    abort_socket(st->sock);
    st->credit_timer.cancel();
  }
  opening_.drain(
      [&](PendingOpen& o) { o.done(corvane::Error{"the serving node went away: " + why}); });
}

void StreamTable::handle(const SessionMessage& m) {
  if (closed_) return;
  switch (m.type) {
    case MessageType::kOpen:
      return on_open(m);
    case MessageType::kOpenOk:
    case MessageType::kRefused: {
      auto o = opening_.take(m.stream);
      if (!o) return;
      if (m.type == MessageType::kRefused) {
        ++env_.counters->refused;
        o->done(corvane::Error{"the serving node refused port " + std::to_string(o->port)});
        return;
      }
      streams_[m.stream] = o->stream;
      grant_window(*o->stream);
      start(o->stream);
      o->done(std::move(o->outer));
      return;
    }
    case MessageType::kData:
      if (auto st = find(m.stream)) on_data(st, m);
      return;
    case MessageType::kFin: {
      auto st = find(m.stream);
      if (!st) return;
      if (m.value != st->recv_offset) return reset(st, true);
      st->fin_in = true;
      kick_writer(st);
      return;
    }
    case MessageType::kReset:
      if (auto st = find(m.stream)) reset(st, false);
      return;
    case MessageType::kWindow: {
      auto st = find(m.stream);
      if (!st) return;
      st->send_limit += m.value;
      st->credit_timer.cancel();
      return;
    }
    default:
      return;
  }
}

void StreamTable::on_open(const SessionMessage& m) {
  auto refuse = [&] {
    ++env_.counters->refused;
    send({.type = MessageType::kRefused, .stream = m.stream});
  };
  if (!env_.accept || streams_.count(m.stream) || streams_.size() >= kMaxStreamsPerPath)
    return refuse();
  if (env_.serves_loopback && env_.serves_loopback(m.port)) {
    auto st = std::make_shared<Stream>(io_, m.stream);
    streams_[m.stream] = st;
    ++env_.counters->opened;
    send({.type = MessageType::kOpenOk, .stream = m.stream});
    grant_window(*st);
    return connect_loopback(st, m.port);
  }
  FlowHandler handler = env_.accept(m.port);
  if (!handler) return refuse();
  auto st = std::make_shared<Stream>(io_, m.stream);
  corvane::UniqueFd outer;
  if (!make_pair(st->sock, outer)) return refuse();
  streams_[m.stream] = st;
  ++env_.counters->opened;
  send({.type = MessageType::kOpenOk, .stream = m.stream});
  grant_window(*st);
  start(st);
  env_.spawn(std::move(handler), std::move(outer));
}

// Until the connection is made, what the peer sends waits in the inbox (the
// credit bounds it). A port that cannot be reached ends the stream as a
// handler that closes its socket at once would: an orderly end of our side,
// and a reset if the peer sends anything.
void StreamTable::connect_loopback(const std::shared_ptr<Stream>& st, std::uint16_t port) {
  st->connecting = true;
  asio::error_code ec;
  st->sock.open(asio::generic::stream_protocol(AF_INET, IPPROTO_TCP), ec);
  auto finish = [this, self = shared_from_this(), st](asio::error_code ec) {
    st->connecting = false;
    if (st->dead) return;
    if (!ec) {
      const int one = 1;
      ::setsockopt(st->sock.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      start(st);
    } else {
      asio::error_code ignored;
      st->sock.close(ignored);
      st->fin_out = true;
      send({.type = MessageType::kFin, .stream = st->id, .value = 0});
    }
    if (!st->inbox.empty() || st->fin_in) kick_writer(st);
  };
  if (ec) return asio::post(io_, [finish, ec] { finish(ec); });
  st->sock.async_connect(asio::generic::stream_protocol::endpoint(
                             tcp::endpoint(asio::ip::address_v4::loopback(), port)),
                         std::move(finish));
}

void StreamTable::on_data(const std::shared_ptr<Stream>& st, const SessionMessage& m) {
  // Offsets make a lost or reordered packet visible: the stream fails
  // rather than deliver a gap.
  if (m.value != st->recv_offset || st->fin_in || st->recv_offset + m.data.size() > st->recv_limit)
    return reset(st, true);
  st->recv_offset += m.data.size();
  wire::ByteSpan rest = m.data;
  if (st->inbox.empty() && !st->writing && !st->connecting) {
    // Straight into the socket when it has room; only the rest is queued.
    asio::error_code ec;
    std::size_t n = st->sock.write_some(asio::buffer(rest.data(), rest.size()), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again)
      return reset(st, true);
    if (!ec) {
      rest = rest.subspan(n);
      consumed(*st, n);
    }
  }
  if (!rest.empty()) {
    st->inbox.emplace_back(rest.begin(), rest.end());
    kick_writer(st);
  }
}

// A pump that failed (out of memory) resets its stream rather than leave it stalled.
std::function<void(std::exception_ptr)> StreamTable::reset_on_failure(
    const std::shared_ptr<Stream>& st) {
  return [self = shared_from_this(), st](std::exception_ptr e) {
    if (e) self->reset(st, true);
  };
}

void StreamTable::start(const std::shared_ptr<Stream>& st) {
  if (st->started) return;
  st->started = true;
  asio::error_code ec;
  st->sock.non_blocking(true, ec);
  asio::co_spawn(io_, pump_out(st), reset_on_failure(st));
}

asio::awaitable<void> StreamTable::pump_out(std::shared_ptr<Stream> st) {
  auto self = shared_from_this();
  asio::error_code ec;
  auto tok = asio::redirect_error(asio::use_awaitable, ec);
  while (!st->dead && !st->fin_out) {
    // Waits for the peer's credit, or for room in the path's send queue.
    if (st->send_offset >= st->send_limit || (env_.hold_back && env_.hold_back())) {
      co_await st->credit_timer.async_wait(tok);
      continue;
    }
    // Read what is there first; wait for readiness only when nothing is.
    wire::Bytes& buf = read_scratch();
    std::size_t want = std::min<std::uint64_t>(st->send_limit - st->send_offset, kMaxStreamData);
    std::size_t n = st->sock.read_some(asio::buffer(buf.data(), want), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      co_await st->sock.async_wait(StreamSocket::wait_read, tok);
      if (st->dead) co_return;
      if (ec) {
        reset(st, true);
        co_return;
      }
      continue;
    }
    if (ec == asio::error::eof) {
      st->fin_out = true;
      send({.type = MessageType::kFin, .stream = st->id, .value = st->send_offset});
      maybe_finish(st);
      co_return;
    }
    if (ec) {
      reset(st, true);
      co_return;
    }
    send({.type = MessageType::kData,
          .stream = st->id,
          .value = st->send_offset,
          .data = {buf.data(), n}});
    st->send_offset += n;
  }
}

void StreamTable::kick_writer(const std::shared_ptr<Stream>& st) {
  if (st->writing || st->dead || st->connecting) return;
  st->writing = true;
  asio::co_spawn(io_, pump_in(st), reset_on_failure(st));
}

asio::awaitable<void> StreamTable::pump_in(std::shared_ptr<Stream> st) {
  auto self = shared_from_this();
  asio::error_code ec;
  std::vector<asio::const_buffer> parts;
  while (!st->dead && !st->inbox.empty()) {
    // What has queued up goes in one write. The chunks stay in the inbox
    // until written: adding at its end leaves them where they are.
    parts.clear();
    std::size_t total = 0;
    for (const auto& chunk : st->inbox) {
      if (parts.size() == kInboxWriteParts) break;
      parts.push_back(asio::buffer(chunk));
      total += chunk.size();
    }
    co_await asio::async_write(st->sock, parts, asio::redirect_error(asio::use_awaitable, ec));
    if (st->dead) co_return;
    if (ec) {
      reset(st, true);
      co_return;
    }
    st->inbox.erase(st->inbox.begin(),
                    st->inbox.begin() + static_cast<std::ptrdiff_t>(parts.size()));
    consumed(*st, total);
  }
  st->writing = false;
  if (st->dead) co_return;
  if (st->fin_in && st->inbox.empty() && !st->fin_in_done) {
    st->fin_in_done = true;
    asio::error_code sec;
    st->sock.shutdown(StreamSocket::shutdown_send, sec);
    maybe_finish(st);
  }
}

void StreamTable::grant_window(Stream& st) {
  if (env_.window <= kStreamWindow) return;
  std::uint64_t extra = std::min(env_.window - kStreamWindow, env_.extra_window - extra_granted_);
  if (extra == 0) return;
  extra_granted_ += extra;
  st.window += extra;
  send({.type = MessageType::kWindow, .stream = st.id, .value = extra});
  st.recv_limit += extra;
}

void StreamTable::forget(Stream& st) {
  extra_granted_ -= st.window - kStreamWindow;
  st.window = kStreamWindow;
  streams_.erase(st.id);
}

// Credit goes back once a quarter window is written out.
void StreamTable::consumed(Stream& st, std::size_t n) {
  st.consumed_unacked += n;
  if (st.consumed_unacked >= st.window / 4 && !st.fin_in) {
    send({.type = MessageType::kWindow, .stream = st.id, .value = st.consumed_unacked});
    st.recv_limit += st.consumed_unacked;
    st.consumed_unacked = 0;
  }
}

void StreamTable::reset(const std::shared_ptr<Stream>& st, bool tell_peer) {
  if (st->dead) return;
  st->dead = true;
  ++env_.counters->reset;
  if (tell_peer) send({.type = MessageType::kReset, .stream = st->id});
  abort_socket(st->sock);
  st->credit_timer.cancel();
  forget(*st);
}

void StreamTable::maybe_finish(const std::shared_ptr<Stream>& st) {
  if (!st->fin_out || !st->fin_in_done || st->dead) return;
  st->dead = true;
  asio::error_code ec;
  st->sock.close(ec);
  forget(*st);
}

}  // namespace mesh
