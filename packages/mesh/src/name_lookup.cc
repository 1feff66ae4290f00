#include "name_lookup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace mesh {

namespace {

Result<std::vector<asio::ip::address>> getaddrinfo_now(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  hints.ai_flags = AI_ADDRCONFIG;   // as Asio's resolver asks by default
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0)
    return Error{gai_strerror(rc)};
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
  if (out.empty()) return Error{"no address"};
  return out;
}

// What the lookup's thread and its waiter share. The thread posts to the
// waiter only while it waits; the waiter's executor and timer are touched
// on the waiter's thread alone.
struct Lookup {
  std::mutex mutex;
  std::optional<asio::any_io_executor> waiter;  // none once nobody waits
  std::optional<Result<std::vector<asio::ip::address>>> result;
  asio::steady_timer* wake = nullptr;
};

}  // namespace

asio::awaitable<Result<std::vector<asio::ip::address>>> look_up(std::string host,
                                                                asio::steady_timer& wake) {
  asio::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<asio::ip::address>{address};

  auto lookup = std::make_shared<Lookup>();
  lookup->waiter = co_await asio::this_coro::executor;
  lookup->wake = &wake;
  // However the wait ends (also when the coroutine is destroyed with its
  // io_context), the thread posts nothing after it.
  struct Leave {
    Lookup& l;
    ~Leave() {
      std::lock_guard lock(l.mutex);
      l.waiter.reset();
      l.wake = nullptr;
    }
  } leave{*lookup};
  try {
    std::thread([lookup, host = std::move(host)] {
      auto r = getaddrinfo_now(host);
      std::lock_guard lock(lookup->mutex);
      lookup->result = std::move(r);
      if (lookup->waiter)
        asio::post(*lookup->waiter, [lookup] {
          std::lock_guard lock(lookup->mutex);
          if (lookup->wake) lookup->wake->cancel();
        });
    }).detach();
  } catch (const std::system_error& e) {
    co_return Error{std::string("no thread for the lookup: ") + e.what()};
  }
  // The posted cancel runs on this thread, so only once this wait is set.
  wake.expires_at(asio::steady_timer::time_point::max());
  co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  std::optional<Result<std::vector<asio::ip::address>>> result;
  {
    std::lock_guard lock(lookup->mutex);
    result = std::move(lookup->result);
  }
  if (!result) co_return Error{"the lookup was given up"};
  co_return std::move(*result);
}

}  // namespace mesh
