#include "relay_link_thread.h"

#include <optional>
#include <vector>

#include "buffer_pool.h"

namespace mesh {

namespace {
// The link's connect, with a result co_spawn can default-construct.
asio::awaitable<std::optional<Result<std::shared_ptr<RelayLink>>>> connect_link(
    asio::any_io_executor ex, RelayNode node, NodePrivateKey key) {
  co_return co_await RelayLink::connect(ex, std::move(node), std::move(key));
}
}  // namespace

RelayLinkThread::~RelayLinkThread() {
  if (link_) asio::post(io_, [link = std::move(link_)] { link->close("closing"); });
}

asio::awaitable<Result<std::shared_ptr<RelayLinkThread>>> RelayLinkThread::connect(
    asio::io_context& home, asio::io_context& io, RelayNode node, NodePrivateKey key) {
  auto t = std::make_shared<RelayLinkThread>(home, io);
  // The connect runs on io's thread; its end is posted back to home's, where
  // this coroutine waits on a timer, so that it never resumes on io's thread.
  struct Outcome {
    std::optional<Result<std::shared_ptr<RelayLink>>> link;
    asio::steady_timer done;
  };
  auto out = std::make_shared<Outcome>(
      Outcome{std::nullopt, asio::steady_timer(home, asio::steady_timer::time_point::max())});
  asio::co_spawn(
      io, connect_link(io.get_executor(), std::move(node), std::move(key)),
      [&home, out](std::exception_ptr, std::optional<Result<std::shared_ptr<RelayLink>>> r) {
        asio::post(home, [out, r = std::move(r)]() mutable {
          out->link = std::move(r);
          out->done.cancel();
        });
      });
  asio::error_code ec;
  co_await out->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!out->link || !*out->link)
    co_return Error{out->link ? out->link->message() : "relay: the connect failed"};
  t->link_ = **out->link;
  co_return t;
}

namespace {
// Batch buffers back from the node's thread, kept for the next reads.
constexpr std::size_t kBatchesKept = 8;
constexpr std::size_t kBatchMaxKept = 1u << 20;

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
}  // namespace

void RelayLinkThread::start(RelayLink::Handlers handlers,
                            std::shared_ptr<BufferPool> spent_frames) {
  auto h = std::make_shared<RelayLink::Handlers>(std::move(handlers));
  auto& home = home_;
  auto closed = closed_;
  // Filled on io_'s thread, handed to home's whole. What the link reports
  // besides packets goes after the packets read before it.
  auto batch = std::make_shared<PacketBatch>();
  auto spent = std::make_shared<BufferPool>(kBatchesKept, 0, kBatchMaxKept);
  auto flush = [&home, h, batch, spent] {
    if (batch->packets.empty()) return;
    asio::post(home, [h, spent, b = std::move(*batch)]() mutable {
      for (const auto& p : b.packets) h->on_packet(p.src, {b.bytes.data() + p.at, p.size});
      spent->give(std::move(b.bytes));
    });
    *batch = {};
    batch->bytes = spent->take();
  };
  RelayLink::Handlers posted{
      [batch](const NodePublicKey& src, wire::ByteSpan packet) {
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
  };
  asio::post(io_, [link = link_, frames = std::move(spent_frames),
                   posted = std::move(posted)]() mutable {
    link->give_frames_back_to(std::move(frames));
    link->start(std::move(posted));
  });
}

void RelayLinkThread::send(const NodePublicKey& dst, wire::ByteSpan packet) {
  wire::Bytes f;
  append_frame(f, FrameType::kSend, dst.bytes, packet);
  send_frame(dst, std::move(f));
}

void RelayLinkThread::send_frame(const NodePublicKey& dst, wire::Bytes frame,
                                 std::shared_ptr<SendBacklog> backlog) {
  if (*closed_) return;
  if (backlog) backlog->added(frame.size());
  asio::post(io_, [link = link_, dst, f = std::move(frame), b = std::move(backlog)]() mutable {
    link->send_frame(dst, std::move(f), std::move(b));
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
