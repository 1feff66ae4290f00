// A relay link on a thread of its own, so that TLS and the relay socket do not
// share one core with the node's streams. Every member is called on the
// node's thread, and the handlers run there: they are posted to `home`.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "asio_config.h"
#include "relay_link.h"

namespace mesh {

class RelayLinkThread {
 public:
  // Connects and logs in on the link's thread; resumes on home's.
  static asio::awaitable<Result<std::shared_ptr<RelayLinkThread>>> connect(asio::io_context& home,
                                                                           RelayNode node,
                                                                           NodePrivateKey key);

  explicit RelayLinkThread(asio::io_context& home);
  ~RelayLinkThread();  // closes the link and joins its thread
  RelayLinkThread(const RelayLinkThread&) = delete;
  RelayLinkThread& operator=(const RelayLinkThread&) = delete;

  void start(RelayLink::Handlers handlers);
  void send(const NodePublicKey& dst, wire::ByteSpan packet);
  void send_raw(wire::Bytes bytes);
  void close(const std::string& reason);
  bool closed() const { return *closed_; }

 private:
  asio::io_context& home_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::shared_ptr<RelayLink> link_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread_;
};

}  // namespace mesh
