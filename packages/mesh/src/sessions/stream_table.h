// The streams carried by one path between two nodes (the relayed session, or
// one lane of a direct path): opening, data under a per-stream credit window,
// half-close and reset. A stream never changes path, so its bytes arrive in
// order. Lives on one io_context; every member is called on its thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "corvane/base/result.h"
#include "corvane/base/unique_fd.h"
#include "mesh/flow_handler.h"
#include "mesh/mesh.h"
#include "node/node_counters.h"
#include "sessions/deadline_table.h"
#include "sessions/session_message.h"
#include "support/asio_config.h"

namespace mesh {

// The credit both ends of a stream start with.
inline constexpr std::uint64_t kStreamWindow = 1024 * 1024;
// On a relayed path, a stream is granted this while few share the path: all
// the credit a node grants may be waiting in the relay's queue toward it
// (16 MiB by default), so what a table grants beyond kStreamWindow is
// bounded in all by kRelayedExtraWindow.
inline constexpr std::uint64_t kRelayedStreamWindow = 4 * kStreamWindow;
inline constexpr std::uint64_t kRelayedExtraWindow = 6 * kStreamWindow;
inline constexpr std::size_t kMaxStreamsPerPath = 4096;

class StreamTable : public std::enable_shared_from_this<StreamTable> {
 public:
  struct Env {
    // Sends one message on the path this table belongs to.
    std::function<void(const SessionMessage&)> send;
    // Serving side: the handler of an inbound stream to a port, empty to
    // refuse it. Unset on a dialler, which refuses every inbound stream.
    std::function<FlowHandler(std::uint16_t port)> accept;
    // Runs an accepted stream's handler on a thread of its own.
    std::function<void(FlowHandler, corvane::UniqueFd)> spawn;
    // Serving side: true when streams to the port are carried on a TCP
    // connection the table makes to that port on 127.0.0.1 itself.
    std::function<bool(std::uint16_t port)> serves_loopback;
    // When set and true, the path's send queue is full: streams read no
    // more outgoing bytes until resume().
    std::function<bool()> hold_back;
    NodeCounters* counters = nullptr;
    // The credit this side grants each stream. More than kStreamWindow is
    // granted with a window update as the stream starts, so that a peer
    // that only knows kStreamWindow still speaks with this one.
    std::uint64_t window = kStreamWindow;
    // What the table grants beyond kStreamWindow, all its streams together,
    // at most; streams that find none of it left keep kStreamWindow.
    std::uint64_t extra_window = UINT64_MAX;
  };
  using OpenDone = std::function<void(corvane::Result<corvane::UniqueFd>)>;

  StreamTable(asio::io_context& io, Env env);
  ~StreamTable();
  StreamTable(const StreamTable&) = delete;
  StreamTable& operator=(const StreamTable&) = delete;

  // Asks the peer for a stream to a port; done gets the local end of it.
  // With a connected socket given, the stream carries that socket itself and
  // done gets an empty descriptor.
  void open(std::uint16_t port, Deadline deadline, OpenDone done, corvane::UniqueFd socket = {});
  // Open, open-ok, refused, data, fin, reset and window messages.
  void handle(const SessionMessage& m);
  // Fails opens whose deadline has passed.
  void expire(Clock::time_point now);
  // The path's send queue has room again.
  void resume();
  // Ends every stream and fails every open; the table sends nothing after.
  void close_all(const std::string& why);
  std::size_t size() const { return streams_.size() + opening_.size(); }

 private:
  struct Stream;
  struct PendingOpen;

  void start(const std::shared_ptr<Stream>& st);
  std::function<void(std::exception_ptr)> reset_on_failure(const std::shared_ptr<Stream>& st);
  asio::awaitable<void> pump_out(std::shared_ptr<Stream> st);
  asio::awaitable<void> pump_in(std::shared_ptr<Stream> st);
  void kick_writer(const std::shared_ptr<Stream>& st);
  void on_open(const SessionMessage& m);
  void connect_loopback(const std::shared_ptr<Stream>& st, std::uint16_t port);
  void on_data(const std::shared_ptr<Stream>& st, const SessionMessage& m);
  void grant_window(Stream& st);
  // Takes a stream out of the table, and its extra credit out of the count.
  void forget(Stream& st);
  void consumed(Stream& st, std::size_t n);
  void reset(const std::shared_ptr<Stream>& st, bool tell_peer);
  void maybe_finish(const std::shared_ptr<Stream>& st);
  void send(const SessionMessage& m);
  std::shared_ptr<Stream> find(std::uint32_t id);

  asio::io_context& io_;
  Env env_;
  bool closed_ = false;
  std::uint64_t extra_granted_ = 0;  // beyond kStreamWindow, to the streams in streams_
  std::uint32_t next_id_ = 1;
  std::unordered_map<std::uint32_t, std::shared_ptr<Stream>> streams_;
  DeadlineTable<std::uint32_t, PendingOpen> opening_;
};

}  // namespace mesh
