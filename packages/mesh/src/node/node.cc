#include "node/node.h"

#include <atomic>
#include <bit>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "direct/direct_path.h"
#include "relay_client/region_link.h"
#include "relay_client/relay_lanes.h"
#include "sessions/flow_handlers.h"
#include "sessions/peer_sessions.h"
#include "support/asio_config.h"
#include "support/failure.h"
#include "support/worker.h"

namespace mesh {

namespace {

constexpr auto kHousekeeping = std::chrono::milliseconds(250);

// One-shot completion that a blocking caller waits on.
template <class T>
struct Completion {
  std::promise<corvane::Result<T>> promise;
  std::atomic_flag done;
  void set(corvane::Result<T> r) {
    if (!done.test_and_set()) promise.set_value(std::move(r));
  }
};

}  // namespace

struct Node::Impl {
  explicit Impl(Options o)
      : opts(std::move(o)),
        pub(opts.key.public_key()),
        flows(opts.accept_sessions, opts.first_port, opts.last_port, opts.selector,
              opts.connect_loopback, counters),
        link(io, link_thread, opts.key, opts.keep_connected, counters,
             {
                 [this](const NodePublicKey& src, wire::ByteSpan p) { sessions.on_packet(src, p); },
                 [this](const NodePublicKey& peer) { sessions.on_peer_gone(peer); },
                 [this](const std::string& reason) {
                   relay_lanes.unlinked();
                   sessions.on_link_lost(reason);
                 },
                 [this](const RelayNode& n) {
                   // A serving node has its lanes ready for the streams of any peer.
                   if (opts.accept_sessions) relay_lanes.want();
                   relay_lanes.linked(n);
                   if (direct.listening())
                     asio::co_spawn(io, direct.learn_public_address(n),
                                    report_failure_of("learning the public address"));
                 },
                 opts.on_relay_login,
             }),
        relay_lanes(io, lane_workers, opts.key, flows,
                    {
                        [this] {
                          counters.lanes_up = std::popcount(relay_lanes.up_mask());
                          sessions.on_relay_lanes_changed();
                        },
                        [this](const NodePublicKey& peer, std::uint8_t lane) {
                          sessions.on_relay_lane_gone(peer, lane);
                        },
                    }),
        sessions(io,
                 {.key = opts.key,
                  .accept_sessions = opts.accept_sessions,
                  .access_secret = opts.access_secret},
                 link, relay_lanes, flows, counters, clock),
        direct(io, lane_workers, lane_writers, opts.key, sessions, flows, counters, clock) {
    sessions.on_established = [this](PeerSession& s) { direct.offer_endpoints(s); };
  }

  // Runs start(done) on the io thread and waits for done or the deadline;
  // a close fails it at once.
  template <class T, class F>
  corvane::Result<T> call(Deadline deadline, const std::string& timeout_text, F start) {
    auto c = std::make_shared<Completion<T>>();
    auto fut = c->promise.get_future();
    std::uint64_t id = 0;
    {
      std::lock_guard lock(calls_mutex);
      if (calls_closed) return corvane::Error{"the node is closed"};
      id = ++last_call;
      calls.emplace(id, [c] { c->set(corvane::Error{"the node is closed"}); });
      asio::post(io, [c, start = std::move(start)]() mutable {
        start([c](corvane::Result<T> r) { c->set(std::move(r)); });
      });
    }
    bool timed_out = fut.wait_until(deadline) == std::future_status::timeout;
    {
      std::lock_guard lock(calls_mutex);
      calls.erase(id);
    }
    if (timed_out) return corvane::Error::timed_out(timeout_text);
    return fut.get();
  }

  // No call waits any more, and none starts.
  void fail_calls() {
    std::map<std::uint64_t, std::function<void()>> failed;
    {
      std::lock_guard lock(calls_mutex);
      calls_closed = true;
      failed.swap(calls);
    }
    for (auto& [id, fail] : failed) fail();
  }

  asio::awaitable<void> housekeeping_loop() {
    asio::error_code ec;
    while (!closing) {
      housekeeping.expires_after(kHousekeeping);
      co_await housekeeping.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (closing) break;
      auto now = Clock::now();
      try {
        sessions.tick(now);
        direct.tick(now);
        // Handler threads that have finished are joined here, off the hot path.
        flows.reap();
      } catch (const std::exception& e) {
        // Out of memory: the next tick does what this one could not.
        report_failure("housekeeping", e);
      }
    }
  }

  Options opts;
  NodePublicKey pub;
  NodeCounters counters;
  HandshakeClock clock;
  // Declared before io so that they outlive every lane and relay link: the
  // last reference to one may sit in a handler io still holds.
  Worker link_thread;
  WorkerPool lane_writers{kDirectLanes};  // after lane_workers: a lane closes its writer
  WorkerPool lane_workers{kDirectLanes};
  asio::io_context io;
  asio::steady_timer housekeeping{io};
  bool closing = false;
  FlowHandlers flows;
  RegionLink link;
  RelayLanes relay_lanes;
  PeerSessions sessions;
  DirectPath direct;
  std::jthread thread;
  std::mutex calls_mutex;
  bool calls_closed = false;
  std::uint64_t last_call = 0;
  std::map<std::uint64_t, std::function<void()>> calls;  // waiting callers, by call
};

Node::Node(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  auto* im = impl_.get();
  if (im->opts.direct_port) im->direct.listen(*im->opts.direct_port, im->opts.direct_addresses);
  asio::co_spawn(im->io, im->housekeeping_loop(), report_failure_of("housekeeping"));
  im->thread = std::jthread([im] { run_until_stopped(im->io); });
}

Node::~Node() {
  close();
}

void Node::close() {
  if (!impl_->thread.joinable()) return;
  // Nothing queued holds the stop up: packets read and not yet handled go.
  impl_->link.halt();
  impl_->fail_calls();
  asio::post(impl_->io, [im = impl_.get()] {
    im->closing = true;
    im->housekeeping.cancel();
    im->direct.close();
    im->sessions.close();
    im->relay_lanes.close();
    im->link.close();
  });
  asio::post(impl_->io, [im = impl_.get()] { im->io.stop(); });
  impl_->thread.join();
  impl_->link.stop_thread();
  // A connect in progress there resumes on io: it goes now, while io is
  // still there; what io holds goes with io, while the link's thread is.
  impl_->link_thread.io.drop_pending();
  // The lanes were told to close before this; they do so before their thread stops.
  impl_->lane_workers.stop();
  impl_->lane_writers.stop();
  // A lane's writer has a socket on each pool, and the last reference to it
  // may sit in a handler either holds: both go while both pools are there.
  impl_->lane_workers.drop_pending();
  impl_->lane_writers.drop_pending();
  // Every stream socket is closed now, so handlers see their streams end.
  impl_->flows.join_all();
}

corvane::Status Node::connect(const RelayRegion& region, Deadline deadline) {
  auto r = impl_->call<bool>(
      deadline, "timed out connecting to the relay", [im = impl_.get(), region](auto done) {
        asio::co_spawn(im->io, im->link.connect(region, done), [done](std::exception_ptr e) {
          if (e) done(corvane::Error{"connecting to the relay failed: " + failure_text(e)});
        });
      });
  return r.status();
}

bool Node::link_up() {
  return impl_->link.up();
}

corvane::Status Node::handshake(const NodePublicKey& peer, Deadline deadline) {
  auto r = impl_->call<bool>(deadline, "timed out waiting for the serving node to answer",
                             [im = impl_.get(), peer, deadline](auto done) {
                               im->sessions.handshake(peer, deadline, done);
                             });
  return r.status();
}

bool Node::has_session(const NodePublicKey& peer) {
  auto r = impl_->call<bool>(
      Clock::now() + std::chrono::seconds(5), "node is busy",
      [im = impl_.get(), peer](auto done) { done(im->sessions.established(peer)); });
  return r && *r;
}

corvane::Result<corvane::UniqueFd> Node::open_stream(const NodePublicKey& peer, std::uint16_t port,
                                                     Deadline deadline, corvane::UniqueFd socket) {
  auto carried = std::make_shared<corvane::UniqueFd>(std::move(socket));
  return impl_->call<corvane::UniqueFd>(
      deadline, "timed out opening a stream",
      [im = impl_.get(), peer, port, deadline, carried](auto done) {
        im->sessions.open_stream(peer, port, deadline, done, std::move(*carried));
      });
}

corvane::Result<Node::PingResult> Node::ping(const NodePublicKey& peer, Deadline deadline) {
  return impl_->call<PingResult>(
      deadline, "timed out waiting for the ping answer",
      [im = impl_.get(), peer, deadline](auto done) { im->sessions.ping(peer, deadline, done); });
}

Stats Node::stats() const {
  auto& c = impl_->counters;
  Stats s;
  s.packets_received = c.received;
  s.dropped_undecryptable = c.undecryptable;
  s.dropped_replayed = c.replayed;
  s.handshakes_rejected = c.rejected;
  s.streams_opened = c.opened;
  s.streams_refused = c.refused;
  s.streams_reset = c.reset;
  s.relay_reconnects = c.reconnects;
  s.relay_lanes_up = c.lanes_up;
  s.endpoint_offers = c.endpoint_offers;
  return s;
}

NodePublicKey Node::public_key() const {
  return impl_->pub;
}

}  // namespace mesh
