#pragma once
// A small HTTP/1.1 server on 127.0.0.1 (any free port) for updater tests: it
// answers each path from a table the test fills and records what was asked.
// An answer may come slowly or stall (one connection at a time: a slow or
// stalled answer holds the server until the client goes or the server ends).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvane::test {

struct HttpAnswer {
  int status = 200;
  std::string body = {};
  std::string location = {};  // sent as Location when set
  // When set, the body goes out at about this rate instead of at once.
  std::size_t bytes_per_second = 0;
  // Sends the first `stall_after` bytes of the whole answer (head and body),
  // then nothing more: 0 stalls before the head.
  std::optional<std::size_t> stall_after = std::nullopt;
};

class LoopbackHttpServer {
 public:
  LoopbackHttpServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~LoopbackHttpServer() {
    thread_.request_stop();
    thread_.join();
    ::close(listener_);
  }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void answer(const std::string& path, HttpAnswer answer) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(answer);
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Bytes handed to the connections so far (heads and bodies), for waiting
  // until a transfer is under way.
  std::size_t bytes_sent() const { return bytes_sent_; }

 private:
  void serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      handle(client, stop);
      ::close(client);
    }
  }

  void handle(int client, const std::stop_token& stop) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
    }
    auto first_space = request.find(' ');
    auto second_space = request.find(' ', first_space + 1);
    std::string path = request.substr(first_space + 1, second_space - first_space - 1);
    HttpAnswer answer{404, "not found", ""};
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(path);
      auto it = answers_.find(path.substr(0, path.find('?')));
      if (it != answers_.end()) answer = it->second;
    }
    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " Answer\r\n" +
                       "Content-Length: " + std::to_string(answer.body.size()) + "\r\n" +
                       (answer.location.empty() ? "" : "Location: " + answer.location + "\r\n") +
                       "Connection: close\r\n\r\n";
    if (answer.stall_after) {
      send_all(client, (head + answer.body).substr(0, *answer.stall_after));
      while (!stop.stop_requested() && !client_gone(client)) {
      }
      return;
    }
    if (!send_all(client, head)) return;
    std::string_view body = answer.body;
    if (answer.bytes_per_second == 0) {
      send_all(client, body);
      return;
    }
    // A tenth of the rate every 100 ms.
    std::size_t chunk = std::max<std::size_t>(1, answer.bytes_per_second / 10);
    for (std::size_t sent = 0; sent < body.size() && !stop.stop_requested(); sent += chunk) {
      if (!send_all(client, body.substr(sent, chunk))) return;
      if (client_gone(client, 100)) return;
    }
  }

  bool send_all(int client, std::string_view out) {
    std::size_t sent = 0;
    while (sent < out.size()) {
      ssize_t n = ::send(client, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
      bytes_sent_ += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Waits up to `ms` for the client to close its side.
  static bool client_gone(int client, int ms = 50) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char byte;
    return ::recv(client, &byte, 1, MSG_DONTWAIT) <= 0;
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, HttpAnswer> answers_;
  std::atomic<std::size_t> bytes_sent_{0};
  std::vector<std::string> requests_;
  std::jthread thread_;
};

}  // namespace corvane::test
