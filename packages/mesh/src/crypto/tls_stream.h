// TLS over a TCP socket for relay links, with OpenSSL on buffers of ours of
// any size. A write seals all it is given and sends it in one go, and a read
// takes in whatever the socket has, so a busy link moves a batch per system
// call where a stream with one record's room (16 KiB) makes one per record.
// Ciphertext is received straight into the buffer OpenSSL reads and sent
// straight from the one it writes (a memory BIO would zero and copy it once
// more each way). OpenSSL does all of TLS itself: records, key updates,
// alerts.
//
// What OpenSSL writes while a send is under way (an answer to a key update,
// an alert) waits behind it, up to a bound: beyond it the read waits for
// the send, so a peer that sends but does not read is stopped by TCP
// instead of growing the buffer.
//
// Reads and writes may run at the same time, on the socket's thread; both
// are asio asynchronous operations (async_write and the like work on it).
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "support/asio_config.h"

namespace mesh {

class TlsStream {
 public:
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket;
  using handshake_type = asio::ssl::stream_base::handshake_type;

  TlsStream(tcp::socket socket, asio::ssl::context& ctx);
  template <class ExecutorOrContext>
  TlsStream(ExecutorOrContext&& ex, asio::ssl::context& ctx)
      : TlsStream(tcp::socket(std::forward<ExecutorOrContext>(ex)), ctx) {}
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;
  ~TlsStream() = default;

  // Says goodbye (close_notify) when nothing else is being sent, as far as
  // the socket takes it without waiting, and closes the socket.
  void close();

  executor_type get_executor() { return socket_.get_executor(); }
  tcp::socket& lowest_layer() { return socket_; }
  SSL* native_handle() { return ssl_.get(); }

  template <class Token>
  auto async_handshake(handshake_type type, Token&& token) {
    return asio::async_initiate<Token, void(asio::error_code)>(
        [this, type](auto handler) {
          asio::co_spawn(
              socket_.get_executor(), handshake(type),
              [h = std::move(handler)](std::exception_ptr e, asio::error_code ec) mutable {
                std::move(h)(e ? asio::error::no_memory : ec);
              });
        },
        token);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it)
      if (it->size() > 0) {
        first = *it;
        break;
      }
    return run_io(std::forward<Token>(token), [this, first] { return read_some(first); });
  }

  // Completes once all of buffers is on its way: sealed and handed to the
  // socket.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    std::vector<asio::const_buffer> parts(asio::buffer_sequence_begin(buffers),
                                          asio::buffer_sequence_end(buffers));
    return run_io(std::forward<Token>(token),
                  [this, parts = std::move(parts)]() mutable { return write(std::move(parts)); });
  }

 private:
  struct Done {
    asio::error_code ec;
    std::size_t bytes = 0;
  };
  // Runs the awaitable op() makes and completes with its error and byte count.
  template <class Token, class Op>
  auto run_io(Token&& token, Op op) {
    return asio::async_initiate<Token, void(asio::error_code, std::size_t)>(
        [this](auto handler, Op op) {
          asio::co_spawn(socket_.get_executor(), op(),
                         [h = std::move(handler)](std::exception_ptr e, Done r) mutable {
                           if (e) r = {asio::error::no_memory, 0};
                           std::move(h)(r.ec, r.bytes);
                         });
        },
        token, std::move(op));
  }
  struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
  };
  // Grows without zeroing what it adds: every byte added is written next.
  template <class T>
  struct Uninitialised : std::allocator<T> {
    template <class U>
    struct rebind {
      using other = Uninitialised<U>;
    };
    template <class U>
    void construct(U* p) noexcept {
      ::new (static_cast<void*>(p)) U;
    }
  };
  using Buffer = std::vector<std::uint8_t, Uninitialised<std::uint8_t>>;

  // OpenSSL's ends of in_ and out_.
  static BIO_METHOD* buffer_method();
  static int bio_write(BIO* b, const char* data, size_t len, size_t* written);
  static int bio_read(BIO* b, char* data, size_t len, size_t* read);
  static long bio_ctrl(BIO* b, int cmd, long num, void* ptr);

  asio::awaitable<asio::error_code> handshake(handshake_type type);
  asio::awaitable<Done> read_some(asio::mutable_buffer into);
  asio::awaitable<Done> write(std::vector<asio::const_buffer> parts);
  // Reads what the socket has, up to want bytes, into OpenSSL's input.
  asio::awaitable<asio::error_code> fill(std::size_t want);
  // Sends everything OpenSSL has written so far; one sender at a time.
  asio::awaitable<asio::error_code> send_pending();
  // Resumes once no send is under way.
  asio::awaitable<void> sender_idle();
  bool has_output() const;
  asio::error_code failure(int ret);

  tcp::socket socket_;
  // Before ssl_, so that they outlive the BIO that reaches them.
  // Ciphertext received; OpenSSL has read it up to in_begin_.
  Buffer in_;
  std::size_t in_begin_ = 0, in_end_ = 0;
  Buffer out_;          // ciphertext written, not yet sending
  Buffer sending_buf_;  // what the send under way sends
  std::unique_ptr<SSL, SslFree> ssl_;

  asio::error_code read_failed_;  // sticks: eof after the peer's goodbye
  bool sending_ = false;
  asio::error_code send_failed_;  // sticks: every later send fails too
  asio::steady_timer sent_;       // wakes those waiting for the sender to finish
};

}  // namespace mesh
