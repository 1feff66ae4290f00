/*
 * Writes a lane's sealed bytes on the writer's own thread. append fills pending_ under the lock,
 * and a big batch or a flush posted to the lane's thread wakes the writer. write_next then swaps
 * pending_ into in_flight_, writes it, and chains to itself until pending_ is empty, when idle_
 * turns true again. Only the side that flips idle_ from true to false posts a wake-up, so one
 * write runs at a time and bytes leave in append order.
 */
#include "lane_writer.h"

namespace mesh {

LaneWriter::LaneWriter(asio::io_context& io, asio::io_context& lane_io, tcp protocol, UniqueFd fd,
                       std::function<void()> on_failed)
    : io_(io), lane_io_(lane_io), sock_(io), on_failed_(std::move(on_failed)) {
  asio::error_code ec;
  sock_.assign(protocol, fd.get(), ec);
  // Ownership passes to sock_ only when assign succeeded; otherwise fd keeps the descriptor.
  if (!ec) fd.release();
  // A descriptor that could not be taken fails the first write instead.
}

void LaneWriter::close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    // A write already in flight still completes; write_next then sees closed_ and goes idle.
    pending_.clear();
  }
  // sock_ is the writer thread's, so it is closed there.
  asio::post(io_, [self = shared_from_this()] {
    asio::error_code ec;
    self->sock_.close(ec);
  });
}

void LaneWriter::flush() {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    // Cleared first, so a later append that finds the writer idle can post another flush.
    flush_posted_ = false;
    // A busy writer needs no wake-up: it takes pending_ itself when its write completes.
    wake = idle_ && !closed_ && !pending_.empty();
    if (wake) idle_ = false;
  }
  if (wake) wake_writer();
}

void LaneWriter::wake_writer() {
  asio::post(io_, [self = shared_from_this()] { self->write_next(); });
}

void LaneWriter::write_next() {
  {
    std::lock_guard lock(mutex_);
    // Emptied before the swap, so pending_ becomes an empty buffer that keeps the old batch's
    // capacity.
    in_flight_.clear();
    if (closed_ || pending_.empty()) {
      idle_ = true;
      return;
    }
    // The buffers trade places, so both keep their capacity.
    in_flight_.swap(pending_);
  }
  asio::async_write(sock_, asio::buffer(in_flight_),
                    [self = shared_from_this()](asio::error_code ec, std::size_t) {
                      if (!ec) return self->write_next();
                      bool report = false;
                      {
                        std::lock_guard lock(self->mutex_);
                        // Only the first of a failure or close reports, so on_failed_ runs at most
                        // once.
                        report = !self->closed_;
                        self->closed_ = true;
                        self->pending_.clear();
                      }
                      asio::error_code ignored;
                      self->sock_.close(ignored);
                      if (report && self->on_failed_) self->on_failed_();
                    });
}

}  // namespace mesh
