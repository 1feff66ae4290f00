// The writing half of a direct lane. On loopback and fast links a send
// costs as much as sealing the bytes it carries (the kernel delivers them to
// the receiver on the sending thread), so a lane whose thread is busy nearly
// all the time hands its writes to a writer thread: its thread reads and
// seals while the writer writes what has been sealed so far, in one batch
// per write. The hand-over is not free (a wake-up, and the bytes move to
// another core), so a lane whose thread has time to spare writes its
// batches itself; with many streams spread over the lanes that is cheaper
// and faster.
//
// Each side has a descriptor of its own for the lane's connection (a
// duplicate), registered with its own io_context, so that neither thread
// touches the other's socket object. The writer thread holds one only while
// it writes for the lane: a registered descriptor wakes its thread whenever
// the connection has bytes to read. One batch is written at a time, by one
// side, so the bytes go out in the order they were appended.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "corvane/base/unique_fd.h"
#include "support/asio_config.h"
#include "wire/wire.h"

namespace mesh {

class LaneWriter : public std::enable_shared_from_this<LaneWriter> {
 public:
  // writer_io runs the writer thread, lane_io the lane. fd is the lane
  // side's own descriptor of the connection. on_failed runs once, on the
  // side whose write failed.
  LaneWriter(asio::io_context& writer_io, asio::io_context& lane_io, tcp protocol,
             corvane::UniqueFd fd, std::function<void()> on_failed);
  LaneWriter(const LaneWriter&) = delete;
  LaneWriter& operator=(const LaneWriter&) = delete;

  // From the lane's thread: fill appends packets to the batch written next
  // (a wire::Bytes&). Sealing straight into it saves a copy; the lock is only
  // contended for the moment a batch is taken.
  //
  // Waking the writer costs about as much as sealing a packet, so an idle
  // writer is woken once a batch is big, or else once the lane's thread has
  // run what it had to do now.
  template <class Fill>
  void append(Fill fill) {
    bool write_now = false, flush_later = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      fill(pending_);
      if (idle_ && !pending_.empty()) {
        if (pending_.size() >= kWakeBatch && side_ == Side::kWriter) {
          write_now = true;
          idle_ = false;
        } else if (!flush_posted_) {
          flush_later = flush_posted_ = true;
        }
      }
    }
    if (write_now) start(Side::kWriter);
    if (flush_later) asio::post(lane_io_, [self = shared_from_this()] { self->flush(); });
  }

  // From the lane's thread, every so often: busy is the share of the time
  // since the last call that the lane's thread was running. Nearly always
  // busy, it hands the writing to the writer thread; with time to spare
  // again, it takes it back. The gap between the two keeps a lane from
  // going back and forth.
  static constexpr double kHandOverAbove = 0.9;
  static constexpr double kTakeBackBelow = 0.6;
  void balance(double busy);
  // Who writes: for tests.
  bool writer_thread_writes() const;

  // From any thread: nothing more is written and the descriptors are closed,
  // each on its own thread. False when it was closed already.
  bool close();

 private:
  enum class Side { kLane, kWriter };
  static constexpr std::size_t kWakeBatch = 1024 * 1024;

  void flush();
  void start(Side on);
  void write_next(Side on);
  void failed();
  // On the writer's thread.
  void take_descriptor(corvane::UniqueFd fd);
  void release_descriptor();
  tcp::socket& socket(Side on) { return on == Side::kLane ? lane_sock_ : writer_sock_; }
  asio::io_context& io(Side on) { return on == Side::kLane ? lane_io_ : writer_io_; }

  asio::io_context& writer_io_;
  asio::io_context& lane_io_;
  tcp protocol_;
  tcp::socket lane_sock_;    // the lane thread's
  tcp::socket writer_sock_;  // the writer thread's
  std::function<void()> on_failed_;
  mutable std::mutex mutex_;
  wire::Bytes pending_;          // guarded by mutex_
  Side side_ = Side::kLane;      // guarded by mutex_: who takes the next batch
  bool idle_ = true;             // guarded by mutex_: no write in flight or posted
  bool closed_ = false;          // guarded by mutex_
  bool flush_posted_ = false;    // guarded by mutex_
  bool writer_writing_ = false;  // guarded by mutex_: a batch in flight on the writer's side
  wire::Bytes in_flight_;        // the side's that is writing it
};

}  // namespace mesh
