// First handshakes waiting for the node's thread, taken fairly by the
// sender key the relay vouched for: each key has one waiting at most (its
// latest), keys not seen lately go first (and take the places of the
// others when all are taken), and the others take turns. A flood from many
// keys therefore delays a new key's first handshake by the new keys ahead
// of it, not by the flood. What is taken stays within the
// budgets (per sender and in all, each window); what a sender sends beyond
// its own is dropped when its turn comes. Not thread-safe: the caller locks.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "mesh/keys.h"
#include "mesh/mesh.h"
#include "sessions/rate_limit.h"
#include "wire/wire.h"

namespace mesh {

struct WaitingHandshake {
  NodePublicKey src;
  wire::Bytes packet;
};

class HandshakeQueue {
 public:
  // At most `keys` wait; `remembered` keys count as seen lately.
  HandshakeQueue(std::size_t per_sender, std::size_t total, Clock::duration window,
                 std::size_t keys, std::size_t remembered)
      : budget_(per_sender, total, window), max_keys_(keys), max_seen_(remembered) {}

  // False when dropped: as many keys wait as may, and none of them has a
  // place this one may take.
  bool push(const NodePublicKey& src, wire::ByteSpan packet) {
    if (auto it = waiting_.find(src); it != waiting_.end()) {
      it->second.assign(packet.begin(), packet.end());
      return true;
    }
    if (waiting_.size() >= max_keys_) {
      // A key not seen lately takes the place of one that was.
      if (seen(src) || turns_.empty()) return false;
      waiting_.erase(turns_.back());
      turns_.pop_back();
    }
    waiting_.emplace(src, wire::Bytes(packet.begin(), packet.end()));
    (seen(src) ? turns_ : fresh_).push_back(src);
    return true;
  }

  // The next handshake the budgets allow now; none when none waits or the
  // budget in all is spent for this window (see refill()).
  std::optional<WaitingHandshake> pop(Clock::time_point now) {
    while (!fresh_.empty() || !turns_.empty()) {
      if (budget_.spent(now)) return std::nullopt;
      auto& from = fresh_.empty() ? turns_ : fresh_;
      NodePublicKey src = from.front();
      from.pop_front();
      auto node = waiting_.extract(src);
      remember(src);
      if (!budget_.admit(src, now)) continue;  // over its own budget: dropped
      return WaitingHandshake{src, std::move(node.mapped())};
    }
    return std::nullopt;
  }

  bool empty() const { return waiting_.empty(); }
  // When the budget in all is there again.
  Clock::time_point refill() const { return budget_.window_end(); }
  void clear() {
    waiting_.clear();
    fresh_.clear();
    turns_.clear();
  }

 private:
  // Seen lately: in one of two generations of keys, the older dropped
  // whenever the newer is full.
  bool seen(const NodePublicKey& k) const { return seen_.count(k) || seen_before_.count(k); }
  void remember(const NodePublicKey& k) {
    if (seen_.size() >= max_seen_) {
      seen_before_ = std::move(seen_);
      seen_.clear();
    }
    seen_.insert(k);
  }

  RateLimit budget_;
  std::size_t max_keys_;
  std::size_t max_seen_;
  std::unordered_map<NodePublicKey, wire::Bytes, NodePublicKeyHash> waiting_;
  std::deque<NodePublicKey> fresh_;  // not seen lately, first come first
  std::deque<NodePublicKey> turns_;  // the others, in turn
  std::unordered_set<NodePublicKey, NodePublicKeyHash> seen_, seen_before_;
};

}  // namespace mesh
