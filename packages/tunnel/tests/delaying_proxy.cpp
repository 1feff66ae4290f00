/*
 * A loopback TCP proxy for tests that delays each direction of every connection and can cap its
 * byte rate. An acceptor thread polls the listener, connects each client to the target port and
 * joins the two sockets with two DelayedPipes. Each pipe runs a reader thread and a writer thread
 * that share a queue of timed chunks under one mutex and condition variable. Teardown stops the
 * acceptor, shuts the sockets down and then destroys the pipes, joining their threads before the
 * sockets close.
 */
#include "delaying_proxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loopback_tcp.h"

namespace corvane::tunnel::testing {
namespace {

using Clock = std::chrono::steady_clock;

// One direction: a reader queues what arrives with its due time, a writer
// passes it on when due (and, with a rate, no faster than that). An empty
// chunk stands for the end of the input.
class DelayedPipe {
 public:
  // The threads start in the body, after every member they use exists. reader_ and writer_ are
  // declared last, so they are joined before the queue, mutex and condition variable are
  // destroyed.
  DelayedPipe(int from, int to, std::chrono::milliseconds delay, std::size_t rate)
      : from_(from), to_(to), delay_(delay), rate_(rate) {
    reader_ = std::jthread([this](std::stop_token stop) { read_loop(stop); });
    writer_ = std::jthread([this](std::stop_token stop) { write_loop(stop); });
  }
  ~DelayedPipe() {
    reader_.request_stop();
    writer_.request_stop();
    // Wakes a writer waiting on the condition variable. The reader notices the stop within its 100
    // ms poll.
    woken_.notify_all();
  }

 private:
  void read_loop(std::stop_token stop) {
    // With a rate, little is read ahead: the rest waits at the sender.
    std::vector<char> buf(rate_ ? 16 << 10 : 64 << 10);
    while (!stop.stop_requested()) {
      if (rate_) {
        std::unique_lock lock(mutex_);
        // The reader stops reading while a full buffer is queued, so the queue holds less than
        // about two buffers.
        if (queued_ >= buf.size()) {
          woken_.wait_for(lock, std::chrono::milliseconds(100));
          continue;
        }
      }
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(from_, buf.data(), buf.size());
      std::lock_guard lock(mutex_);
      if (n > 0) queued_ += static_cast<std::size_t>(n);
      // Each chunk is due its arrival time plus delay_. End of input or a read error is queued as
      // an empty chunk, and then the reader exits.
      queue_.push_back({Clock::now() + delay_, n > 0 ? std::string(buf.data(), n) : ""});
      woken_.notify_all();
      if (n <= 0) return;
    }
  }

  void write_loop(std::stop_token stop) {
    auto next_free = Clock::now();  // when the limited link can take more
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      if (queue_.empty()) {
        woken_.wait_for(lock, std::chrono::milliseconds(100));
        continue;
      }
      // A chunk leaves at its due time or when the rate allows, whichever is later.
      const auto due = std::max(queue_.front().due, next_free);
      if (Clock::now() < due) {
        woken_.wait_until(lock, due);
        continue;
      }
      const std::string chunk = std::move(queue_.front().bytes);
      queue_.pop_front();
      queued_ -= chunk.size();
      woken_.notify_all();
      // Unlocked during the send so the reader can go on queueing.
      lock.unlock();
      // Example: 16384 bytes at 8192 bytes per second hold back the next chunk by 2 s.
      if (rate_)
        next_free = std::max(next_free, Clock::now()) +
                    std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(double(chunk.size()) / double(rate_)));
      if (chunk.empty()) {
        ::shutdown(to_, SHUT_WR);
        return;
      }
      for (std::size_t done = 0; done < chunk.size();) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. Any failure
        // ends this direction.
        const ssize_t w = ::send(to_, chunk.data() + done, chunk.size() - done, MSG_NOSIGNAL);
        if (w <= 0) return;
        done += static_cast<std::size_t>(w);
      }
      lock.lock();
    }
  }

  struct Chunk {
    Clock::time_point due;
    std::string bytes;
  };
  int from_;
  int to_;
  std::chrono::milliseconds delay_;
  std::size_t rate_;
  std::size_t queued_ = 0;  // bytes in queue_
  std::mutex mutex_;
  std::condition_variable woken_;
  std::deque<Chunk> queue_;
  std::jthread reader_;
  std::jthread writer_;
};

// Members are destroyed in reverse order, so both pipes' threads are joined before either socket
// is released.
struct Connection {
  UniqueFd client;
  UniqueFd server;
  std::unique_ptr<DelayedPipe> up;
  std::unique_ptr<DelayedPipe> down;
};

}  // namespace

struct DelayingProxy::Impl {
  Listener listener;
  std::uint16_t port = 0;
  std::vector<std::unique_ptr<Connection>> connections;  // destroyed after the acceptor
  std::jthread acceptor;
};

DelayingProxy::DelayingProxy(std::uint16_t target_port, std::chrono::milliseconds delay,
                             std::size_t bytes_per_second)
    : impl_(std::make_unique<Impl>()) {
  auto l = listen_loopback();
  if (!l) throw std::runtime_error(l.message());
  impl_->listener = std::move(l.value());
  const std::string& a = impl_->listener.address;
  impl_->port = static_cast<std::uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
  impl_->acceptor =
      std::jthread([this, target_port, delay, bytes_per_second](std::stop_token stop) {
        while (!stop.stop_requested()) {
          pollfd p{impl_->listener.fd.get(), POLLIN, 0};
          if (::poll(&p, 1, 100) <= 0) continue;
          auto client = accept_connection(impl_->listener.fd.get());
          // A failed accept or target connect drops only that client, and the loop goes on.
          if (!client) continue;
          auto server = connect_loopback(target_port);
          if (!server) continue;
          auto c = std::make_unique<Connection>();
          c->client = std::move(client.value());
          c->server = std::move(server.value());
          c->up = std::make_unique<DelayedPipe>(c->client.get(), c->server.get(), delay,
                                                bytes_per_second);
          c->down = std::make_unique<DelayedPipe>(c->server.get(), c->client.get(), delay,
                                                  bytes_per_second);
          // Only the acceptor thread touches connections until the destructor has joined it.
          impl_->connections.push_back(std::move(c));
        }
      });
}

DelayingProxy::~DelayingProxy() {
  // Assigning an empty jthread stops and joins the acceptor, so connections stops changing before
  // the loop below.
  impl_->acceptor = {};
  for (auto& c : impl_->connections) {
    // Wakes a writer blocked on a peer that stopped reading.
    ::shutdown(c->client.get(), SHUT_RDWR);
    ::shutdown(c->server.get(), SHUT_RDWR);
    // Resetting the pipes joins their threads, which return once the shutdowns make their reads
    // and sends fail.
    c->up.reset();
    c->down.reset();
  }
}

// Clients connect to this port to reach the target through the delay.
std::uint16_t DelayingProxy::port() const {
  return impl_->port;
}

}  // namespace corvane::tunnel::testing
