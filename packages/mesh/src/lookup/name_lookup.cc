#include "lookup/name_lookup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

namespace mesh {

namespace {

corvane::Result<std::vector<asio::ip::address>> getaddrinfo_now(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  hints.ai_flags = AI_ADDRCONFIG;   // as Asio's resolver asks by default
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0)
    return corvane::Error{gai_strerror(rc)};
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  std::vector<asio::ip::address> out;
  for (const addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, 4);
      out.emplace_back(asio::ip::address_v4(b));
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &in6->sin6_addr, 16);
      out.emplace_back(asio::ip::address_v6(b, in6->sin6_scope_id));
    }
  }
  if (out.empty()) return corvane::Error{"no address"};
  return out;
}

using Addresses = corvane::Result<std::vector<asio::ip::address>>;

// One caller waiting for a lookup.
struct Waiter {
  // Called under the flights' lock once the answer is there; empty once the
  // waiter has left, and never called after.
  std::function<void(const std::shared_ptr<Waiter>&)> wake;
};

// A lookup in flight: everyone who asks for the same name meanwhile waits
// for its answer, so a name server that never answers costs one thread per
// name, not one per attempt.
struct Flight {
  std::optional<Addresses> result;
  std::vector<std::shared_ptr<Waiter>> waiters;
};

struct Flights {
  std::mutex mutex;  // guards everything in every flight
  std::unordered_map<std::string, std::shared_ptr<Flight>> by_host;
};

// Never destroyed: a lookup's thread may outlive everything else at exit.
Flights& flights() {
  static auto* all = new Flights;
  return *all;
}

// The flight's answer: its waiters wake, and the next caller for the name
// asks afresh.
void land(const std::string& host, const std::shared_ptr<Flight>& flight, Addresses r) {
  auto& all = flights();
  std::lock_guard lock(all.mutex);
  flight->result = std::move(r);
  if (auto it = all.by_host.find(host); it != all.by_host.end() && it->second == flight)
    all.by_host.erase(it);
  for (auto& w : flight->waiters)
    if (w->wake) w->wake(w);
}

// The flight for host, with waiter in it; the lookup starts when there was none.
std::shared_ptr<Flight> join(const std::string& host, const std::shared_ptr<Waiter>& waiter) {
  auto& all = flights();
  std::shared_ptr<Flight> flight;
  bool first = false;
  {
    std::lock_guard lock(all.mutex);
    auto& f = all.by_host[host];
    if (!f) {
      f = std::make_shared<Flight>();
      first = true;
    }
    flight = f;
    flight->waiters.push_back(waiter);
  }
  if (first) {
    // The one detached thread of the mesh: getaddrinfo cannot be cut short,
    // so an owner that joined the thread would make its own stop wait for
    // the name server. The thread holds its flight and uses the table, which
    // is never destroyed, and nothing else; it ends when getaddrinfo returns.
    try {
      std::thread([flight, host] { land(host, flight, getaddrinfo_now(host)); }).detach();
    } catch (const std::system_error& e) {
      land(host, flight, corvane::Error{std::string("no thread for the lookup: ") + e.what()});
    }
  }
  return flight;
}

// However the wait ends, nothing wakes the waiter after this.
struct Leave {
  Flight& flight;
  const std::shared_ptr<Waiter>& waiter;
  ~Leave() {
    std::lock_guard lock(flights().mutex);
    waiter->wake = nullptr;
    std::erase(flight.waiters, waiter);
  }
};

}  // namespace

asio::awaitable<corvane::Result<std::vector<asio::ip::address>>> look_up(std::string host,
                                                                         asio::steady_timer& wake) {
  asio::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<asio::ip::address>{address};

  // The answer is posted to this thread, and touches the timer only while
  // this coroutine still waits (also when it is destroyed with its io_context).
  auto waiter = std::make_shared<Waiter>();
  waiter->wake = [executor = co_await asio::this_coro::executor,
                  timer = &wake](const std::shared_ptr<Waiter>& w) {
    asio::post(executor, [w, timer] {
      std::lock_guard lock(flights().mutex);
      if (w->wake) timer->cancel();
    });
  };
  auto flight = join(host, waiter);
  Leave leave{*flight, waiter};
  // The posted cancel runs on this thread, so only once this wait is set.
  wake.expires_at(asio::steady_timer::time_point::max());
  co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  std::lock_guard lock(flights().mutex);
  if (!flight->result) co_return corvane::Error{"the lookup was given up"};
  co_return *flight->result;
}

corvane::Result<std::vector<asio::ip::address>> look_up_until(
    const std::string& host, std::chrono::steady_clock::time_point until) {
  asio::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (!ec) return std::vector<asio::ip::address>{address};

  std::condition_variable answered;
  auto waiter = std::make_shared<Waiter>();
  waiter->wake = [&answered](const std::shared_ptr<Waiter>&) { answered.notify_all(); };
  auto flight = join(host, waiter);
  Leave leave{*flight, waiter};
  std::unique_lock lock(flights().mutex);
  if (!answered.wait_until(lock, until, [&] { return flight->result.has_value(); }))
    return corvane::Error{"no answer from the name server in time"};
  return *flight->result;
}

}  // namespace mesh
