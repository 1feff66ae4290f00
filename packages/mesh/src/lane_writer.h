// The writing half of a direct lane, on a thread of its own. On loopback and
// fast links a send costs as much as sealing the bytes it carries (the
// kernel delivers them to the receiver on the sending thread), so the lane's
// thread reads and seals while this one writes what has been sealed so far,
// in one batch per write.
//
// The writer has a descriptor of its own for the lane's connection (a
// duplicate), registered with its own io_context, so that neither thread
// touches the other's socket object.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "asio_config.h"
#include "mesh/unique_fd.h"
#include "wire.h"

namespace mesh {

class LaneWriter : public std::enable_shared_from_this<LaneWriter> {
 public:
  // io runs the writer, lane_io the lane. fd is the writer's own descriptor
  // of the connection. on_failed runs on the writer's thread once, when a
  // write fails.
  LaneWriter(asio::io_context& io, asio::io_context& lane_io, tcp protocol, UniqueFd fd,
             std::function<void()> on_failed);
  LaneWriter(const LaneWriter&) = delete;
  LaneWriter& operator=(const LaneWriter&) = delete;

  // From the lane's thread: fill appends packets to the batch the writer
  // takes next. Sealing straight into it saves a copy; the lock is only
  // contended for the moment the writer swaps batches.
  //
  // Waking the writer costs about as much as sealing a packet, so an idle
  // writer is woken once a batch is big, or else once the lane's thread has
  // run what it had to do now.
  template <class Fill>
  void append(Fill fill) {
    bool wake = false, flush_later = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      fill(pending_);
      if (idle_ && !pending_.empty()) {
        if (pending_.size() >= kWakeBatch) {
          wake = true;
          idle_ = false;
        } else if (!flush_posted_) {
          flush_later = flush_posted_ = true;
        }
      }
    }
    if (wake) wake_writer();
    if (flush_later) asio::post(lane_io_, [self = shared_from_this()] { self->flush(); });
  }

  // From any thread: nothing more is written and the descriptor is closed on
  // the writer's thread.
  void close();

 private:
  static constexpr std::size_t kWakeBatch = 1024 * 1024;

  void flush();
  void wake_writer();
  void write_next();

  asio::io_context& io_;
  asio::io_context& lane_io_;
  tcp::socket sock_;
  std::function<void()> on_failed_;
  std::mutex mutex_;
  wire::Bytes pending_;  // guarded by mutex_
  bool idle_ = true;     // guarded by mutex_: no write in flight or posted
  bool closed_ = false;  // guarded by mutex_
  bool flush_posted_ = false;  // guarded by mutex_
  wire::Bytes in_flight_;  // the writer thread's
};

}  // namespace mesh
