#include "direct/lane_writer.h"

#include <fcntl.h>

namespace mesh {

LaneWriter::LaneWriter(asio::io_context& writer_io, asio::io_context& lane_io, tcp protocol,
                       corvane::UniqueFd fd, std::function<void()> on_failed)
    : writer_io_(writer_io),
      lane_io_(lane_io),
      protocol_(protocol),
      lane_sock_(lane_io),
      writer_sock_(writer_io),
      on_failed_(std::move(on_failed)) {
  asio::error_code ec;
  lane_sock_.assign(protocol, fd.get(), ec);
  if (!ec) fd.release();
  // A descriptor that could not be taken fails the first write instead.
}

void LaneWriter::balance(double busy) {
  bool hand_over = false, take_back = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    hand_over = side_ == Side::kLane && busy >= kHandOverAbove;
    take_back = side_ == Side::kWriter && busy < kTakeBackBelow;
    if (hand_over) side_ = Side::kWriter;
    if (take_back) side_ = Side::kLane;
  }
  // Posted before any write of the writer's, so it is there for the first.
  if (hand_over) {
    corvane::UniqueFd fd(::fcntl(lane_sock_.native_handle(), F_DUPFD_CLOEXEC, 0));
    asio::post(writer_io_, [self = shared_from_this(), fd = std::move(fd)]() mutable {
      self->take_descriptor(std::move(fd));
    });
  }
  if (take_back)
    asio::post(writer_io_, [self = shared_from_this()] { self->release_descriptor(); });
}

bool LaneWriter::writer_thread_writes() const {
  std::lock_guard lock(mutex_);
  return side_ == Side::kWriter;
}

void LaneWriter::take_descriptor(corvane::UniqueFd fd) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
  }
  // Handed over again before it was released: the one it has is as good.
  if (writer_sock_.is_open()) return;
  asio::error_code ec;
  writer_sock_.assign(protocol_, fd.get(), ec);
  if (!ec) fd.release();
}

void LaneWriter::release_descriptor() {
  {
    std::lock_guard lock(mutex_);
    if (side_ == Side::kWriter || writer_writing_) return;
  }
  asio::error_code ec;
  writer_sock_.close(ec);
}

bool LaneWriter::close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    closed_ = true;
    pending_.clear();
  }
  for (Side on : {Side::kLane, Side::kWriter}) {
    asio::post(io(on), [self = shared_from_this(), on] {
      asio::error_code ec;
      self->socket(on).close(ec);
    });
  }
  return true;
}

void LaneWriter::failed() {
  // Not when it was closed first: that is not a failure of the connection.
  if (close() && on_failed_) on_failed_();
}

void LaneWriter::flush() {
  bool write = false;
  Side on = Side::kLane;
  {
    std::lock_guard lock(mutex_);
    flush_posted_ = false;
    write = idle_ && !closed_ && !pending_.empty();
    if (write) idle_ = false;
    on = side_;
  }
  if (!write) return;
  // This runs on the lane's thread.
  if (on == Side::kLane) return write_next(on);
  start(on);
}

void LaneWriter::start(Side on) {
  asio::post(io(on), [self = shared_from_this(), on] { self->write_next(on); });
}

void LaneWriter::write_next(Side on) {
  bool write = false, moved = false;
  Side next = on;
  {
    std::lock_guard lock(mutex_);
    in_flight_.clear();
    if (on == Side::kWriter) writer_writing_ = false;
    if (closed_ || pending_.empty()) {
      idle_ = true;
    } else if (side_ != on) {
      moved = true;
      next = side_;
    } else {
      // The buffers trade places, so both keep their room.
      in_flight_.swap(pending_);
      write = true;
      if (on == Side::kWriter) writer_writing_ = true;
    }
  }
  if (write) {
    asio::async_write(socket(on), asio::buffer(in_flight_),
                      [self = shared_from_this(), on](asio::error_code ec, std::size_t) {
                        if (!ec) return self->write_next(on);
                        self->failed();
                      });
    return;
  }
  if (on == Side::kWriter) release_descriptor();
  // The writing moved to the other side: it takes the next batch there.
  if (moved) start(next);
}

}  // namespace mesh
