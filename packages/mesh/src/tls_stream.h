// TLS over a TCP socket for relay links, with OpenSSL on buffers of ours of
// any size. A write seals all it is given and sends it in one go, and a read
// takes in whatever the socket has, so a busy link moves a batch per system
// call where a stream with one record's room (16 KiB) makes one per record.
// Ciphertext is received straight into the buffer OpenSSL reads and sent
// straight from the one it writes (a memory BIO would zero and copy it once
// more each way).
//
// Once a TLS 1.3 handshake is done the stream seals and opens the records
// itself (RecordProtection), straight from the caller's buffers into the
// one sent and from the one received into the caller's: OpenSSL's record
// layer copies every byte once more on each side. It stays on OpenSSL's
// when it cannot know the connection's state exactly (another version, a
// context not prepared for it, a server that sent session tickets).
//
// Reads and writes may run at the same time, on the socket's thread; both
// are asio asynchronous operations (async_write and the like work on it).
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "asio_config.h"
#include "record_protection.h"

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
  ~TlsStream();

  // Lets streams on ctx take over their records after the handshake. A
  // server then sends no session tickets: nothing here resumes a session,
  // and a ticket would leave the count of records sent unknown.
  static void prepare_context(SSL_CTX* ctx, bool server);

  // Whether this stream seals and opens its records itself.
  bool own_records() const { return seal_.has_value(); }
  // The records sealed under one key before the stream moves to the next;
  // far below AES-GCM's limit (2^24.5) unless a test sets it.
  void set_records_per_key(std::uint64_t n) { records_per_key_ = n; }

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
  // Takes the traffic secrets as OpenSSL makes them.
  static void keylog(const SSL* ssl, const char* line);
  static int stream_index();

  asio::awaitable<asio::error_code> handshake(handshake_type type);
  asio::awaitable<Done> read_some(asio::mutable_buffer into);
  asio::awaitable<Done> write(std::vector<asio::const_buffer> parts);
  // Reads what the socket has, up to want bytes, into OpenSSL's input.
  asio::awaitable<asio::error_code> fill(std::size_t want);
  // Sends everything OpenSSL has written so far; one sender at a time.
  asio::awaitable<asio::error_code> send_pending();
  bool has_output() const;
  asio::error_code failure(int ret);

  // Records of our own, once the handshake is done.
  void take_over_records();
  asio::awaitable<Done> read_records(std::uint8_t* into, std::size_t room);
  // Opens the whole records received, into `into` up to room bytes; what
  // does not fit stays for the next read.
  std::size_t open_records(std::uint8_t* into, std::size_t room);
  void take_handshake(const std::uint8_t* data, std::size_t n);
  void take_alert(const std::uint8_t* data, std::size_t n);
  bool seal_records(const std::vector<asio::const_buffer>& parts);
  bool seal_record(std::span<const std::span<const std::uint8_t>> pieces, std::uint8_t type);
  // Tells the peer that what follows is under new keys, and moves to them.
  bool update_write_keys();
  void fail_reading(asio::error_code ec);

  tcp::socket socket_;
  // Before ssl_, so that they outlive the BIO that reaches them.
  // Ciphertext received; OpenSSL has read it up to in_begin_.
  Buffer in_;
  std::size_t in_begin_ = 0, in_end_ = 0;
  Buffer out_;          // ciphertext written, not yet sending
  Buffer sending_buf_;  // what the send under way sends
  std::unique_ptr<SSL, SslFree> ssl_;

  // The handshake's traffic secrets, until the records are taken over.
  std::vector<std::uint8_t> client_secret_, server_secret_;
  std::optional<RecordProtection> seal_, open_;
  std::uint64_t records_per_key_ = std::uint64_t{1} << 23;
  // Opened content that did not fit a read, in in_ before in_begin_.
  std::size_t plain_begin_ = 0, plain_end_ = 0;
  std::vector<std::uint8_t> handshake_in_;             // post-handshake messages, in part
  std::vector<std::span<const std::uint8_t>> pieces_;  // one record's share of a write
  asio::error_code read_failed_;                       // sticks: eof after the peer's goodbye
  bool sending_ = false;
  asio::error_code send_failed_;  // sticks: every later send fails too
  asio::steady_timer sent_;       // wakes those waiting for the sender to finish
};

}  // namespace mesh
