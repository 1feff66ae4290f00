/*
 * Relays loopback TCP connections to a target port, with one acceptor thread and one jthread per
 * passed connection copying bytes both ways. The acceptor, stall, resume, freeze, held and the
 * destructor all take the mutex, so the stalled flag and the passed and held lists change only
 * under it. stall cuts every passed pair by shutting both sockets down. freeze only raises an
 * atomic flag that each pump reads without the lock, so those sockets stay open. Held sockets are
 * never read and are kept until the proxy is destroyed.
 */
#include "stalling_proxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "corvane/base/unique_fd.h"
#include "test_support.h"

namespace mesh::testing {

namespace {

// Copies both ways until either side ends or the pair is cut; while frozen
// it reads nothing, so the bytes wait in the sockets.
void pump(int a, int b, const std::atomic<bool>& frozen, std::stop_token stop) {
  // 64 << 10 is 65536 bytes, the most one read moves before it is written to the other side.
  std::vector<char> buf(64 << 10);
  while (!stop.stop_requested()) {
    if (frozen) {
      ::poll(nullptr, 0, 50);
      continue;
    }
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    // The 50 ms timeout, here and while frozen, bounds how long a stop request waits before it is
    // seen.
    if (::poll(p, 2, 50) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!p[i].revents) continue;
      const ssize_t n = ::read(p[i].fd, buf.data(), buf.size());
      // A read of 0 (the peer closed, or cut_all shut the socket down), a read error or a failed
      // write ends this pump. The sockets stay open until its Passed entry is destroyed.
      if (n <= 0 || !write_all(p[1 - i].fd, buf.data(), static_cast<std::size_t>(n))) return;
    }
  }
}

}  // namespace

struct StallingProxy::Impl {
  struct Passed {
    corvane::UniqueFd client, relay;
    // Declared after the sockets so it is destroyed, and so joined, before they close.
    std::jthread pump;
  };
  std::uint16_t target = 0;
  corvane::UniqueFd listener;
  std::uint16_t port = 0;
  std::mutex mutex;
  bool stalled = false;
  std::atomic<bool> frozen{false};
  // A list keeps each Passed at one address while later ones are added, so the slot reference
  // taken after emplace_back stays valid.
  std::list<Passed> passed;
  std::vector<corvane::UniqueFd> held;
  std::jthread acceptor;

  void cut_all() {
    for (auto& p : passed) {
      p.pump.request_stop();
      ::shutdown(p.client.get(), SHUT_RDWR);
      ::shutdown(p.relay.get(), SHUT_RDWR);
    }
  }

  void accept_loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{listener.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      corvane::UniqueFd c(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c.valid()) continue;
      std::lock_guard lock(mutex);
      if (stalled) {
        held.push_back(std::move(c));
        continue;
      }
      corvane::UniqueFd r = connect_loopback(target);
      if (!r.valid()) continue;
      auto& slot = passed.emplace_back(Passed{std::move(c), std::move(r), {}});
      slot.pump = std::jthread([a = slot.client.get(), b = slot.relay.get(),
                                &frozen = frozen](std::stop_token s) { pump(a, b, frozen, s); });
    }
  }
};

StallingProxy::StallingProxy(std::uint16_t target_port) : impl_(std::make_unique<Impl>()) {
  impl_->target = target_port;
  impl_->listener = listen_loopback(impl_->port);
  // Started last, once listener is set. The raw Impl pointer stays valid because the destructor
  // joins this thread first.
  impl_->acceptor = std::jthread([im = impl_.get()](std::stop_token s) { im->accept_loop(s); });
}

StallingProxy::~StallingProxy() {
  impl_->acceptor.request_stop();
  // Joined before the mutex is taken, so no connection is added while passed is cleared, and the
  // acceptor cannot block on the lock held here.
  impl_->acceptor.join();
  std::lock_guard lock(impl_->mutex);
  impl_->cut_all();
  impl_->passed.clear();
}

std::uint16_t StallingProxy::port() const {
  return impl_->port;
}

void StallingProxy::stall() {
  std::lock_guard lock(impl_->mutex);
  impl_->stalled = true;
  impl_->cut_all();
}

void StallingProxy::resume() {
  std::lock_guard lock(impl_->mutex);
  impl_->stalled = false;
}

void StallingProxy::freeze() {
  std::lock_guard lock(impl_->mutex);
  impl_->stalled = true;
  impl_->frozen = true;
}

std::size_t StallingProxy::held() {
  std::lock_guard lock(impl_->mutex);
  return impl_->held.size();
}

}  // namespace mesh::testing
