#include "relay_client/relay_link_thread.h"

#include <mutex>
#include <optional>
#include <vector>

#include "crypto/transport_cipher.h"
#include "sessions/handshake_queue.h"
#include "support/buffer_pool.h"

namespace mesh {

namespace {
// The link's connect, with a result co_spawn can default-construct.
asio::awaitable<std::optional<corvane::Result<std::shared_ptr<RelayLink>>>> connect_link(
    asio::any_io_executor ex, RelayNode node, NodePrivateKey key) {
  co_return co_await RelayLink::connect(ex, std::move(node), std::move(key));
}
}  // namespace

RelayLinkThread::~RelayLinkThread() {
  if (link_) asio::post(io_, [link = std::move(link_)] { link->close("closing"); });
}

asio::awaitable<corvane::Result<std::shared_ptr<RelayLinkThread>>> RelayLinkThread::connect(
    asio::io_context& home, asio::io_context& io, RelayNode node, NodePrivateKey key) {
  auto t = std::make_shared<RelayLinkThread>(home, io);
  // The connect runs on io's thread; its end is posted back to home's, where
  // this coroutine waits on a timer, so that it never resumes on io's thread.
  struct Outcome {
    std::optional<corvane::Result<std::shared_ptr<RelayLink>>> link;
    asio::steady_timer done;
  };
  auto out = std::make_shared<Outcome>(
      Outcome{std::nullopt, asio::steady_timer(home, asio::steady_timer::time_point::max())});
  asio::co_spawn(io, connect_link(io.get_executor(), std::move(node), std::move(key)),
                 [&home, out](std::exception_ptr,
                              std::optional<corvane::Result<std::shared_ptr<RelayLink>>> r) {
                   asio::post(home, [out, r = std::move(r)]() mutable {
                     out->link = std::move(r);
                     out->done.cancel();
                   });
                 });
  asio::error_code ec;
  co_await out->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!out->link || !*out->link)
    co_return corvane::Error{out->link ? out->link->message() : "relay: the connect failed"};
  t->link_ = **out->link;
  co_return t;
}

namespace {
// Batch buffers back from the node's thread, kept for the next reads.
constexpr std::size_t kBatchesKept = 8;
constexpr std::size_t kBatchMaxKept = 1u << 20;
// Packets handed to the node's thread and not yet handled: at this much the
// link reads no more until the node has handled half of it, so senders
// faster than the node are held back (by the relay, which then holds back
// each by its own bound) and cost the node this much memory at most.
constexpr std::size_t kInboxBytes = 16u << 20;
// New handshakes cost key exchanges before they can be refused: a few per
// sending key and a few hundred in all each second go to the node, which
// takes a few at a time between the sessions' traffic. One waits per key,
// for this many keys at most, taken fairly by key (see HandshakeQueue).
constexpr std::size_t kHandshakesPerSender = 4;
constexpr std::size_t kHandshakesInAll = 256;
constexpr auto kHandshakeWindow = std::chrono::seconds(1);
constexpr std::size_t kHandshakeKeysWaiting = 1024;
constexpr std::size_t kHandshakeKeysRemembered = 4096;
constexpr std::size_t kHandshakesPerTurn = 4;

// The packets of one read, copied once into one buffer, for one post.
struct PacketBatch {
  struct Packet {
    NodePublicKey src;
    std::size_t at;
    std::size_t size;
  };
  wire::Bytes bytes;
  std::vector<Packet> packets;
};

// What the link's thread hands to the node's: packets by the batch, new
// handshakes in a queue of their own that the node's thread takes a turn at
// a time, behind whatever the established sessions sent meanwhile.
struct Inbox {
  Inbox(asio::io_context& home, std::shared_ptr<const std::atomic<bool>> h,
        std::function<void()> on_drained)
      : halted(std::move(h)),
        packets(std::move(on_drained), kInboxBytes, kInboxBytes / 2),
        refill(home) {}
  std::shared_ptr<const std::atomic<bool>> halted;  // the node is stopping: drop everything
  SendBacklog packets;                              // bytes posted and not yet handled
  std::mutex mutex;
  HandshakeQueue handshakes{kHandshakesPerSender, kHandshakesInAll, kHandshakeWindow,
                            kHandshakeKeysWaiting, kHandshakeKeysRemembered};
  bool turn_posted = false;
  asio::steady_timer refill;  // on the node's thread: the budget is back
};

// On the node's thread: a few handshakes, then the next turn goes behind
// what was posted meanwhile, or waits for the budget to refill.
void take_handshakes(asio::io_context& home, std::shared_ptr<RelayLink::Handlers> h,
                     std::shared_ptr<Inbox> inbox) {
  std::vector<WaitingHandshake> turn;
  bool more = false;
  std::optional<Clock::time_point> refill;
  {
    std::lock_guard lock(inbox->mutex);
    if (*inbox->halted) inbox->handshakes.clear();
    const auto now = Clock::now();
    while (turn.size() < kHandshakesPerTurn) {
      auto next = inbox->handshakes.pop(now);
      if (!next) break;
      turn.push_back(std::move(*next));
    }
    more = !inbox->handshakes.empty();
    if (more && turn.size() < kHandshakesPerTurn) refill = inbox->handshakes.refill();
    inbox->turn_posted = more;
  }
  for (auto& hs : turn) h->on_packet(hs.src, hs.packet);
  if (refill) {
    inbox->refill.expires_at(*refill);
    inbox->refill.async_wait([&home, h, inbox](asio::error_code ec) {
      if (!ec) take_handshakes(home, h, inbox);
    });
  } else if (more) {
    asio::post(home, [&home, h, inbox] { take_handshakes(home, h, inbox); });
  }
}
}  // namespace

void RelayLinkThread::start(RelayLink::Handlers handlers, std::shared_ptr<BufferPool> spent_frames,
                            std::shared_ptr<const std::atomic<bool>> halted) {
  auto h = std::make_shared<RelayLink::Handlers>(std::move(handlers));
  auto& home = home_;
  auto closed = closed_;
  // The link's reads go on once the node has caught up.
  auto inbox = std::make_shared<Inbox>(home, std::move(halted),
                                       [&io = io_, weak = std::weak_ptr<RelayLink>(link_)] {
                                         asio::post(io, [weak] {
                                           if (auto link = weak.lock()) link->resume_reads();
                                         });
                                       });
  // Filled on io_'s thread, handed to home's whole. What the link reports
  // besides packets goes after the packets read before it.
  auto batch = std::make_shared<PacketBatch>();
  auto spent = std::make_shared<BufferPool>(kBatchesKept, 0, kBatchMaxKept);
  auto flush = [&home, h, batch, spent, inbox] {
    if (batch->packets.empty()) return;
    std::size_t size = batch->bytes.size();
    inbox->packets.added(size);
    asio::post(home, [h, spent, inbox, size, b = std::move(*batch)]() mutable {
      if (!*inbox->halted)
        for (const auto& p : b.packets) h->on_packet(p.src, {b.bytes.data() + p.at, p.size});
      inbox->packets.taken(size);
      spent->give(std::move(b.bytes));
    });
    *batch = {};
    batch->bytes = spent->take();
  };
  auto on_handshake = [&home, h, inbox](const NodePublicKey& src, wire::ByteSpan packet) {
    bool post = false;
    {
      std::lock_guard lock(inbox->mutex);
      if (!inbox->handshakes.push(src, packet)) return;
      post = !inbox->turn_posted;
      inbox->turn_posted = true;
    }
    if (post) asio::post(home, [&home, h, inbox] { take_handshakes(home, h, inbox); });
  };
  RelayLink::Handlers posted{
      [batch, inbox, on_handshake](const NodePublicKey& src, wire::ByteSpan packet) {
        if (!packet.empty() && packet[0] == std::uint8_t(PacketType::kHandshakeInit))
          return on_handshake(src, packet);
        batch->packets.push_back({src, batch->bytes.size(), packet.size()});
        wire::put_bytes(batch->bytes, packet);
      },
      [&home, h, flush](const NodePublicKey& peer) {
        flush();
        asio::post(home, [h, peer] { h->on_peer_gone(peer); });
      },
      [&home, h, closed, flush](const std::string& reason) {
        flush();
        *closed = true;
        asio::post(home, [h, reason] { h->on_closed(reason); });
      },
      flush,
      [inbox] { return inbox->packets.hold(); },
  };
  asio::post(
      io_, [link = link_, frames = std::move(spent_frames), posted = std::move(posted)]() mutable {
        link->give_frames_back_to(std::move(frames));
        link->start(std::move(posted));
      });
}

void RelayLinkThread::send(const NodePublicKey& dst, wire::ByteSpan packet) {
  wire::Bytes f;
  append_frame(f, FrameType::kSend, dst.bytes, packet);
  send_frame(dst, std::move(f), nullptr, true);
}

void RelayLinkThread::send_frame(const NodePublicKey& dst, wire::Bytes frame,
                                 std::shared_ptr<SendBacklog> backlog, bool urgent) {
  if (*closed_) return;
  if (backlog) backlog->added(frame.size());
  asio::post(io_,
             [link = link_, dst, f = std::move(frame), b = std::move(backlog), urgent]() mutable {
               link->send_frame(dst, std::move(f), std::move(b), urgent);
             });
}

void RelayLinkThread::send_raw(wire::Bytes bytes) {
  if (*closed_) return;
  asio::post(io_, [link = link_, b = std::move(bytes)]() mutable { link->send_raw(std::move(b)); });
}

void RelayLinkThread::close(const std::string& reason) {
  *closed_ = true;
  asio::post(io_, [link = link_, reason] { link->close(reason); });
}

}  // namespace mesh
