#include "tls_stream.h"

#include <openssl/err.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace mesh {

namespace {
// A link that reads this little at a time has gone quiet: buffers grown
// past kKeep for a burst are given back then.
constexpr std::size_t kQuiet = 16 * 1024;
constexpr std::size_t kKeep = 64 * 1024;

BIO* memory_bio() {
  BIO* b = BIO_new(BIO_s_mem());
  if (!b) throw std::runtime_error("cannot make a TLS buffer");
  // Empty means "nothing yet", not the end of the stream.
  BIO_set_mem_eof_return(b, -1);
  return b;
}

std::size_t capacity(BIO* b) {
  BUF_MEM* m = nullptr;
  BIO_get_mem_ptr(b, &m);
  return m ? m->max : 0;
}

auto redirect(asio::error_code& ec) {
  return asio::redirect_error(asio::use_awaitable, ec);
}
}  // namespace

TlsStream::TlsStream(tcp::socket socket, asio::ssl::context& ctx)
    : socket_(std::move(socket)),
      ssl_(SSL_new(ctx.native_handle())),
      sent_(socket_.get_executor(), asio::steady_timer::time_point::max()) {
  if (!ssl_) throw std::runtime_error("cannot make a TLS session");
  in_ = memory_bio();
  out_ = memory_bio();
  SSL_set_bio(ssl_.get(), in_, out_);
  SSL_set_mode(ssl_.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
}

bool TlsStream::has_output() const {
  return BIO_ctrl_pending(out_) > 0;
}

// Taken at once: the error queue is the thread's, and other links' work
// runs on it at the next co_await.
asio::error_code TlsStream::failure(int ret) {
  int err = SSL_get_error(ssl_.get(), ret);
  if (err == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  if (unsigned long e = ERR_get_error())
    return asio::error_code(static_cast<int>(e), asio::error::get_ssl_category());
  return asio::ssl::error::stream_truncated;
}

asio::awaitable<asio::error_code> TlsStream::handshake(handshake_type type) {
  if (type == asio::ssl::stream_base::client)
    SSL_set_connect_state(ssl_.get());
  else
    SSL_set_accept_state(ssl_.get());
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_.get());
    bool wants_more = r != 1 && SSL_get_error(ssl_.get(), r) == SSL_ERROR_WANT_READ;
    asio::error_code failed = r == 1 || wants_more ? asio::error_code{} : failure(r);
    // Sent even when it failed: the peer hears why (an alert).
    if (has_output())
      if (auto ec = co_await send_pending(); ec && !failed) co_return ec;
    if (r == 1 || failed) co_return failed;
    if (auto ec = co_await fill(asio::mutable_buffer())) co_return ec;
  }
}

asio::awaitable<TlsStream::Done> TlsStream::read_some(asio::mutable_buffer into) {
  if (into.size() == 0) co_return Done{};
  auto* p = static_cast<std::uint8_t*>(into.data());
  const int room = static_cast<int>(std::min<std::size_t>(into.size(), INT_MAX));
  for (;;) {
    // Every record already in takes its place in one read.
    int got = 0, r = 0;
    while (got < room) {
      ERR_clear_error();
      r = SSL_read(ssl_.get(), p + got, room - got);
      if (r <= 0) break;
      got += r;
    }
    bool wants_more = got > 0 || SSL_get_error(ssl_.get(), r) == SSL_ERROR_WANT_READ;
    asio::error_code failed = wants_more ? asio::error_code{} : failure(r);
    // What reading made OpenSSL say (an answer to a key update, say) goes
    // now, or with the send under way, which takes everything along.
    if (has_output() && !sending_)
      if (auto ec = co_await send_pending(); ec && got == 0) co_return Done{ec};
    if (got > 0) co_return Done{{}, static_cast<std::size_t>(got)};
    if (failed) co_return Done{failed};
    // The ciphertext is read into the caller's buffer, which is free until
    // a record has been opened into it.
    if (auto ec = co_await fill(into)) co_return Done{ec};
  }
}

asio::awaitable<asio::error_code> TlsStream::fill(asio::mutable_buffer scratch) {
  std::uint8_t small[4096];
  if (scratch.size() < sizeof small) scratch = asio::buffer(small);
  if (scratch.size() <= kQuiet && BIO_ctrl_pending(in_) == 0 && capacity(in_) > kKeep) {
    in_ = memory_bio();
    SSL_set0_rbio(ssl_.get(), in_);
  }
  asio::error_code ec;
  std::size_t n = co_await socket_.async_read_some(scratch, redirect(ec));
  if (ec) co_return ec;
  if (BIO_write(in_, scratch.data(), static_cast<int>(n)) != static_cast<int>(n))
    co_return asio::error::no_memory;
  co_return asio::error_code{};
}

asio::awaitable<TlsStream::Done> TlsStream::write(std::vector<asio::const_buffer> parts) {
  std::size_t total = 0;
  for (const auto& b : parts) {
    auto* p = static_cast<const std::uint8_t*>(b.data());
    for (std::size_t left = b.size(); left > 0;) {
      ERR_clear_error();
      int r = SSL_write(ssl_.get(), p, static_cast<int>(std::min<std::size_t>(left, INT_MAX)));
      if (r <= 0) co_return Done{failure(r)};
      p += r;
      left -= static_cast<std::size_t>(r);
      total += static_cast<std::size_t>(r);
    }
  }
  if (auto ec = co_await send_pending()) co_return Done{ec};
  co_return Done{{}, total};
}

asio::awaitable<asio::error_code> TlsStream::send_pending() {
  asio::error_code ec;
  while (sending_) {
    asio::error_code woken;
    co_await sent_.async_wait(redirect(woken));
  }
  // Once a send has failed, what the others sealed may have gone with it.
  if (send_failed_) co_return send_failed_;
  sending_ = true;
  while (!ec && has_output()) {
    std::size_t n = BIO_ctrl_pending(out_);
    if (n <= kQuiet && send_buf_.capacity() > kKeep) send_buf_ = {};
    send_buf_.resize(n);
    BIO_read(out_, send_buf_.data(), static_cast<int>(n));
    if (n <= kQuiet && capacity(out_) > kKeep) {
      out_ = memory_bio();
      SSL_set0_wbio(ssl_.get(), out_);
    }
    co_await asio::async_write(socket_, asio::buffer(send_buf_), redirect(ec));
  }
  sending_ = false;
  send_failed_ = ec;
  sent_.cancel();
  co_return ec;
}

}  // namespace mesh
