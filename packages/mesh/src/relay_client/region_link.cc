/*
 * Keeps the node's one link to a relay region. connect tries the region's relay nodes in order and
 * installs the first link that comes up. When keep_connected is set, lost starts a single
 * reconnect loop that retries the same region with backoff until a link is up or close is called.
 * Each installed link gets a generation number, so callbacks from a replaced link are ignored.
 * login_lost_ makes on_login_changed report each drop and each recovery once.
 */
#include "relay_client/region_link.h"

#include <algorithm>
#include <chrono>

#include "relay_client/relay_link.h"
#include "support/backoff.h"

namespace mesh {

RegionLink::RegionLink(asio::io_context& io, Worker& thread, NodePrivateKey key,
                       bool keep_connected, NodeCounters& counters, Handlers handlers)
    : io_(io),
      thread_(thread),
      key_(std::move(key)),
      keep_connected_(keep_connected),
      counters_(counters),
      handlers_(std::move(handlers)) {}

asio::awaitable<void> RegionLink::connect(RelayRegion r,
                                          std::function<void(corvane::Result<bool>)> done) {
  // An already usable link counts as success, and no new link is made.
  if (usable()) {
    done(true);
    co_return;
  }
  std::string errors;
  for (const auto& n : r.nodes) {
    if (n.stun_only) continue;
    // The state can change while this waits, so closing_ and usable() are checked again
    // afterwards.
    auto l = co_await RelayLinkThread::connect(io_, thread_.io, n, key_);
    if (l) {
      // A close during the attempt closes the fresh link and ends the loop, so done reports a
      // failure.
      if (closing_) {
        (*l)->close("closing");
        break;
      }
      // The reconnection beside a caller's connect may have won: keep its link.
      if (usable()) {
        (*l)->close("another link is up");
        done(true);
        co_return;
      }
      // The region is remembered so reconnect_loop retries the same one.
      region_ = r;
      install(*l);
      if (login_lost_) {
        login_lost_ = false;
        // Reports recovery only after a drop was reported, pairing each false with one true.
        if (handlers_.on_login_changed) handlers_.on_login_changed(true, relay_node_address(n));
      }
      if (handlers_.on_connected) handlers_.on_connected(n);
      done(true);
      co_return;
    }
    if (!errors.empty()) errors += "; ";
    errors += l.message();
  }
  if (errors.empty()) errors = "no relay node";
  done(corvane::Error::relay_region("relay region " + std::to_string(r.id) + " (" + r.code +
                                    "): " + errors));
}

void RegionLink::install(std::shared_ptr<RelayLinkThread> l) {
  // A usable link being replaced is closed and reported lost before the new one is stored.
  if (usable()) {
    link_->close("replaced");
    lost("replaced");
  }
  link_ = std::move(l);
  up_ = true;
  // The callbacks capture this generation, so anything a replaced link still delivers is dropped.
  std::uint64_t gen = ++generation_;
  link_->start({
                   [this, gen](const NodePublicKey& src, wire::ByteSpan p) {
                     if (gen == generation_) handlers_.on_packet(src, p);
                   },
                   [this, gen](const NodePublicKey& peer) {
                     if (gen == generation_) handlers_.on_peer_gone(peer);
                   },
                   [this, gen](const std::string& reason) {
                     if (gen == generation_) lost(reason);
                   },
               },
               frames_, halted_);
}

void RegionLink::lost(const std::string& reason) {
  // up_ is cleared before the handlers run, so they see the link as down.
  up_ = false;
  handlers_.on_lost(reason);
  if (keep_connected_ && !closing_ && !login_lost_) {
    login_lost_ = true;
    if (handlers_.on_login_changed) handlers_.on_login_changed(false, reason);
  }
  // reconnecting_ lets only one loop run at a time; if the loop ends by an exception, the
  // completion handler clears the flag so the next loss can start another.
  if (keep_connected_ && !closing_ && !reconnecting_) {
    reconnecting_ = true;
    asio::co_spawn(io_, reconnect_loop(), [this](std::exception_ptr e) {
      if (e) reconnecting_ = false;
    });
  }
}

// Each try ends within the login timeout, so a relay that stalls only
// delays the next; the tries go on for as long as the node runs.
asio::awaitable<void> RegionLink::reconnect_loop() {
  // The wait between tries is bounded by 200 ms and 5000 ms.
  Backoff backoff(std::chrono::milliseconds(200), std::chrono::milliseconds(5000));
  asio::steady_timer t(io_);
  while (!closing_ && !usable()) {
    t.expires_after(backoff.next());
    asio::error_code ec;
    // A timer error is ignored; closing_ is checked right after the wait.
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (closing_) break;
    bool ok = false;
    try {
      co_await connect(region_, [&](corvane::Result<bool> r) { ok = r.is_ok(); });
    } catch (const std::exception&) {
      // Out of memory or descriptors for this attempt: the next may fit.
    }
    // Counts only tries that left a link up.
    if (ok) ++counters_.reconnects;
  }
  reconnecting_ = false;
}

// With no usable link the packet is dropped without an error.
void RegionLink::send(const NodePublicKey& dst, wire::ByteSpan packet) {
  if (usable()) link_->send(dst, packet);
}

void RegionLink::send_frame(const NodePublicKey& dst, wire::Bytes frame,
                            std::shared_ptr<SendBacklog> backlog, bool urgent) {
  if (usable()) link_->send_frame(dst, std::move(frame), std::move(backlog), urgent);
}

void RegionLink::close() {
  // Set first, so a connect or reconnect_loop still in flight sees it and stops.
  closing_ = true;
  if (link_) link_->close("closing");
  link_.reset();
}

}  // namespace mesh
