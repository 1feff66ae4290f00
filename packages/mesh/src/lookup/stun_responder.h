// A UDP STUN responder, as relay hosts run it: every well-formed Binding
// Request is answered with the address and port it came from; anything else
// is dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "corvane/base/result.h"
#include "support/asio_config.h"

namespace mesh::stun {

class StunResponder {
 public:
  explicit StunResponder(asio::io_context& io);
  ~StunResponder();  // close()
  StunResponder(const StunResponder&) = delete;
  StunResponder& operator=(const StunResponder&) = delete;

  // Binds address:port (port 0: the system picks one) and answers on the
  // io_context from then on.
  corvane::Status start(const std::string& address, std::uint16_t port);
  std::uint16_t port() const { return port_; }
  // Stops answering; safe from any thread. The io_context runs out of this
  // responder's work once the close has run on it.
  void close();

  struct State;

 private:
  asio::io_context& io_;
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

}  // namespace mesh::stun
