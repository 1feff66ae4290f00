/*
 * Answers STUN Binding Requests on one UDP socket: start() binds it and spawns answer_loop, which
 * replies to each well-formed request with its sender's endpoint and drops everything else. The
 * loop and close() share State, so the socket outlives the loop.
 */
#include "lookup/stun_responder.h"

#include <array>

#include "lookup/stun.h"

namespace mesh::stun {

using udp = asio::ip::udp;

struct StunResponder::State {
  explicit State(asio::io_context& io) : socket(io) {}
  udp::socket socket;
};

namespace {

asio::awaitable<void> answer_loop(std::shared_ptr<StunResponder::State> s) {
  std::array<std::uint8_t, 1500> buf;
  for (;;) {
    udp::endpoint from;
    asio::error_code ec;
    std::size_t n = co_await s->socket.async_receive_from(
        asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
    // Checked before ec, so the receive that close() aborts ends the loop instead of being
    // retried.
    if (!s->socket.is_open()) co_return;
    // Other errors on a UDP socket (an ICMP report for an earlier answer)
    // concern one sender only.
    if (ec) continue;
    auto id = parse_binding_request({buf.data(), n});
    if (!id) continue;
    auto answer = encode_binding_response(*id, from);
    co_await s->socket.async_send_to(asio::buffer(answer), from,
                                     asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

StunResponder::StunResponder(asio::io_context& io) : io_(io) {}

corvane::Status StunResponder::start(const std::string& address, std::uint16_t port) {
  if (state_) return corvane::Error{"the STUN responder is already started"};
  const std::string where = "STUN on " + address + ":" + std::to_string(port);
  asio::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) return corvane::Error{where + ": not an IP address"};
  auto s = std::make_shared<State>(io_);
  udp::endpoint at(ip, port);
  s->socket.open(at.protocol(), ec);
  if (!ec) s->socket.bind(at, ec);
  if (ec) return corvane::Error{where + ": " + ec.message()};
  // Read back so that port() reports the system's choice when port 0 was asked.
  auto bound = s->socket.local_endpoint(ec).port();
  if (ec) return corvane::Error{where + ": " + ec.message()};
  port_ = bound;
  state_ = s;
  asio::co_spawn(io_, answer_loop(std::move(s)), asio::detached);
  return {};
}

StunResponder::~StunResponder() {
  close();
}

void StunResponder::close() {
  if (!state_) return;
  auto ex = state_->socket.get_executor();
  // Moving state_ out makes a second close() return at once, and the socket is closed on its own
  // executor.
  asio::dispatch(ex, [s = std::move(state_)] {
    asio::error_code ec;
    s->socket.close(ec);
  });
}

}  // namespace mesh::stun
