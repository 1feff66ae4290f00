#include "crypto/tls_stream.h"

#include <openssl/err.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

namespace mesh {

namespace {
// A link that reads this little at a time has gone quiet: buffers grown
// past kKeep for a burst are given back then.
constexpr std::size_t kQuiet = 16 * 1024;
constexpr std::size_t kKeep = 64 * 1024;
// What OpenSSL may write behind a send under way before it is told to wait.
constexpr std::size_t kMaxBehindSend = 64 * 1024;

auto redirect(asio::error_code& ec) {
  return asio::redirect_error(asio::use_awaitable, ec);
}

}  // namespace

TlsStream::TlsStream(tcp::socket socket, asio::ssl::context& ctx)
    : socket_(std::move(socket)),
      ssl_(SSL_new(ctx.native_handle())),
      sent_(socket_.get_executor(), asio::steady_timer::time_point::max()) {
  if (!ssl_) throw std::runtime_error("cannot make a TLS session");
  BIO* bio = BIO_new(buffer_method());
  if (!bio) throw std::runtime_error("cannot make a TLS buffer");
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_.get(), bio, bio);  // one reference for both ends
  // Idle links hold no record buffers; a read takes in every record there is.
  SSL_set_mode(ssl_.get(), SSL_MODE_RELEASE_BUFFERS);
  SSL_set_read_ahead(ssl_.get(), 1);
}

void TlsStream::close() {
  asio::error_code ec;
  if (!sending_ && !send_failed_ && socket_.is_open()) {
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
    if (has_output()) {
      socket_.non_blocking(true, ec);
      if (!ec) socket_.send(asio::buffer(out_), 0, ec);
    }
  }
  socket_.close(ec);
}

BIO_METHOD* TlsStream::buffer_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls stream buffers");
    if (!m || !BIO_meth_set_write_ex(m, bio_write) || !BIO_meth_set_read_ex(m, bio_read) ||
        !BIO_meth_set_ctrl(m, bio_ctrl))
      throw std::runtime_error("cannot make a TLS buffer method");
    return m;
  }();
  return method;
}

int TlsStream::bio_write(BIO* b, const char* data, size_t len, size_t* written) {
  auto* self = static_cast<TlsStream*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (self->sending_ && self->out_.size() + len > kMaxBehindSend) {
    BIO_set_retry_write(b);  // read_some waits for the send, then OpenSSL writes it again
    return 0;
  }
  try {
    // Grown, then copied in one go: inserted, the bytes would be constructed
    // one at a time through the buffer's allocator.
    const std::size_t at = self->out_.size();
    self->out_.resize(at + len);
    std::memcpy(self->out_.data() + at, data, len);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  *written = len;
  return 1;
}

int TlsStream::bio_read(BIO* b, char* data, size_t len, size_t* read) {
  auto* self = static_cast<TlsStream*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  std::size_t n = std::min(len, self->in_end_ - self->in_begin_);
  if (n == 0) {
    BIO_set_retry_read(b);  // nothing yet, not the end of the stream
    return 0;
  }
  std::memcpy(data, self->in_.data() + self->in_begin_, n);
  self->in_begin_ += n;
  *read = n;
  return 1;
}

long TlsStream::bio_ctrl(BIO* b, int cmd, long, void*) {
  auto* self = static_cast<TlsStream*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;  // sent by send_pending
    case BIO_CTRL_PENDING:
      return static_cast<long>(self->in_end_ - self->in_begin_);
    case BIO_CTRL_WPENDING:
      return static_cast<long>(self->out_.size());
    default:
      return 0;
  }
}

bool TlsStream::has_output() const {
  return !out_.empty();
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
    if (auto ec = co_await fill(0)) co_return ec;
  }
}

asio::awaitable<TlsStream::Done> TlsStream::read_some(asio::mutable_buffer into) {
  if (into.size() == 0) co_return Done{};
  auto* p = static_cast<std::uint8_t*>(into.data());
  const int room = static_cast<int>(std::min<std::size_t>(into.size(), INT_MAX));
  for (;;) {
    if (read_failed_) co_return Done{read_failed_};
    // Every record already in takes its place in one read.
    int got = 0, r = 0;
    while (got < room) {
      ERR_clear_error();
      r = SSL_read(ssl_.get(), p + got, room - got);
      if (r <= 0) break;
      got += r;
    }
    const int err = got < room ? SSL_get_error(ssl_.get(), r) : SSL_ERROR_NONE;
    const bool blocked = err == SSL_ERROR_WANT_WRITE;
    // Kept: OpenSSL says why only once, and the records before it come first.
    if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ && !blocked && !read_failed_)
      read_failed_ = failure(r);
    // OpenSSL has more to say than may wait behind the send under way:
    // nothing more is read until that send is done.
    if (blocked && got == 0) co_await sender_idle();
    // What reading made OpenSSL say (an answer to a key update, an alert)
    // goes now, or with the send under way, which takes everything along.
    if (has_output() && !sending_)
      if (auto ec = co_await send_pending(); ec && got == 0) co_return Done{ec};
    if (got > 0) co_return Done{{}, static_cast<std::size_t>(got)};
    if (read_failed_) co_return Done{read_failed_};
    if (blocked) continue;
    if (auto ec = co_await fill(into.size())) co_return Done{ec};
  }
}

asio::awaitable<asio::error_code> TlsStream::fill(std::size_t want) {
  want = std::max<std::size_t>(want, 4096);
  if (in_begin_ == in_end_) {
    in_begin_ = in_end_ = 0;
    if (want <= kQuiet && in_.size() > kKeep) in_ = {};
  }
  if (in_.size() - in_end_ < want) {
    // What OpenSSL has not read yet is at most part of a record.
    if (in_end_ > in_begin_) std::memmove(in_.data(), in_.data() + in_begin_, in_end_ - in_begin_);
    in_end_ -= in_begin_;
    in_begin_ = 0;
    if (in_.size() - in_end_ < want) in_.resize(in_end_ + want);
  }
  asio::error_code ec;
  std::size_t n =
      co_await socket_.async_read_some(asio::buffer(in_.data() + in_end_, want), redirect(ec));
  if (ec) co_return ec;
  in_end_ += n;
  co_return asio::error_code{};
}

asio::awaitable<TlsStream::Done> TlsStream::write(std::vector<asio::const_buffer> parts) {
  // Written behind a send under way, the records would only wait there.
  co_await sender_idle();
  if (send_failed_) co_return Done{send_failed_};
  std::size_t total = 0;
  for (const auto& b : parts) {
    auto* p = static_cast<const std::uint8_t*>(b.data());
    for (std::size_t left = b.size(); left > 0;) {
      ERR_clear_error();
      int r = SSL_write(ssl_.get(), p, static_cast<int>(std::min<std::size_t>(left, INT_MAX)));
      if (r <= 0) co_return Done{failure(r)};
      p += r;
      left -= static_cast<std::size_t>(r);
    }
    total += b.size();
  }
  if (auto ec = co_await send_pending()) co_return Done{ec};
  co_return Done{{}, total};
}

asio::awaitable<void> TlsStream::sender_idle() {
  while (sending_) {
    asio::error_code woken;
    co_await sent_.async_wait(redirect(woken));
  }
}

asio::awaitable<asio::error_code> TlsStream::send_pending() {
  asio::error_code ec;
  co_await sender_idle();
  // Once a send has failed, what the others sealed may have gone with it.
  if (send_failed_) co_return send_failed_;
  sending_ = true;
  while (!ec && has_output()) {
    // What OpenSSL writes meanwhile goes into out_, behind what is sent.
    sending_buf_.clear();
    std::swap(sending_buf_, out_);
    co_await asio::async_write(socket_, asio::buffer(sending_buf_), redirect(ec));
    // A quiet link gives back what it grew to for a burst.
    if (sending_buf_.size() <= kQuiet && sending_buf_.capacity() > kKeep) sending_buf_ = {};
  }
  sending_ = false;
  send_failed_ = ec;
  sent_.cancel();
  co_return ec;
}

}  // namespace mesh
