#include "tls_stream.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <sodium.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "wire.h"

namespace mesh {

namespace {
// A link that reads this little at a time has gone quiet: buffers grown
// past kKeep for a burst are given back then.
constexpr std::size_t kQuiet = 16 * 1024;
constexpr std::size_t kKeep = 64 * 1024;

// Post-handshake messages (tickets, key updates) are small; more than this
// buffered is not one.
constexpr std::size_t kMaxHandshakeMessage = 64 * 1024;
constexpr std::uint8_t kNewSessionTicket = 4;
constexpr std::uint8_t kKeyUpdate = 24;

auto redirect(asio::error_code& ec) {
  return asio::redirect_error(asio::use_awaitable, ec);
}

// An error as OpenSSL would have put it.
asio::error_code ssl_error(int reason) {
  return {static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, reason)), asio::error::get_ssl_category()};
}

void cleanse(std::vector<std::uint8_t>& v) {
  if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
  v.clear();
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
  SSL_set_mode(ssl_.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  SSL_set_ex_data(ssl_.get(), stream_index(), this);
}

TlsStream::~TlsStream() {
  cleanse(client_secret_);
  cleanse(server_secret_);
}

int TlsStream::stream_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

void TlsStream::prepare_context(SSL_CTX* ctx, bool server) {
  SSL_CTX_set_keylog_callback(ctx, keylog);
  if (server) SSL_CTX_set_num_tickets(ctx, 0);
}

// OpenSSL hands each secret over as a key log line, "LABEL <random> <hex>",
// and wipes the line after; the secrets are kept only until the handshake
// is done.
void TlsStream::keylog(const SSL* ssl, const char* line) {
  auto* self = static_cast<TlsStream*>(SSL_get_ex_data(ssl, stream_index()));
  if (!self) return;  // a stream of asio's on the same context
  std::string_view l(line);
  std::vector<std::uint8_t>* into = nullptr;
  if (l.starts_with("CLIENT_TRAFFIC_SECRET_0 "))
    into = &self->client_secret_;
  else if (l.starts_with("SERVER_TRAFFIC_SECRET_0 "))
    into = &self->server_secret_;
  if (!into) return;
  const std::string_view hex = l.substr(l.rfind(' ') + 1);
  std::uint8_t secret[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  const char* end = nullptr;
  cleanse(*into);
  if (sodium_hex2bin(secret, sizeof secret, hex.data(), hex.size(), nullptr, &len, &end) == 0 &&
      end == hex.data() + hex.size())
    into->assign(secret, secret + len);
  OPENSSL_cleanse(secret, sizeof secret);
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
  try {
    // As bytes: from char it would be copied one at a time.
    auto* p = reinterpret_cast<const std::uint8_t*>(data);
    self->out_.insert(self->out_.end(), p, p + len);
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
    if (r == 1) take_over_records();
    if (r == 1 || failed) co_return failed;
    if (auto ec = co_await fill(0)) co_return ec;
  }
}

void TlsStream::take_over_records() {
  SSL* s = ssl_.get();
  const bool server = SSL_is_server(s) == 1;
  // Only where the records so far are known: none after the handshake's,
  // none OpenSSL has read ahead.
  const bool known = SSL_version(s) == TLS1_3_VERSION && SSL_has_pending(s) == 0 &&
                     (!server || SSL_get_num_tickets(s) == 0);
  const SSL_CIPHER* cipher = SSL_get_current_cipher(s);
  if (known && cipher && !client_secret_.empty() && !server_secret_.empty()) {
    const std::uint16_t suite = SSL_CIPHER_get_protocol_id(cipher);
    auto mine = RecordProtection::make(suite, server ? server_secret_ : client_secret_, true);
    auto theirs = RecordProtection::make(suite, server ? client_secret_ : server_secret_, false);
    if (mine && theirs) {
      seal_ = std::move(mine);
      open_ = std::move(theirs);
    }
  }
  cleanse(client_secret_);
  cleanse(server_secret_);
}

asio::awaitable<TlsStream::Done> TlsStream::read_some(asio::mutable_buffer into) {
  if (into.size() == 0) co_return Done{};
  auto* p = static_cast<std::uint8_t*>(into.data());
  if (open_) co_return co_await read_records(p, into.size());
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
  std::size_t total = 0;
  for (const auto& b : parts) total += b.size();
  if (seal_) {
    if (!seal_records(parts)) co_return Done{ssl_error(ERR_R_INTERNAL_ERROR)};
  } else {
    for (const auto& b : parts) {
      auto* p = static_cast<const std::uint8_t*>(b.data());
      for (std::size_t left = b.size(); left > 0;) {
        ERR_clear_error();
        int r = SSL_write(ssl_.get(), p, static_cast<int>(std::min<std::size_t>(left, INT_MAX)));
        if (r <= 0) co_return Done{failure(r)};
        p += r;
        left -= static_cast<std::size_t>(r);
      }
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

asio::awaitable<TlsStream::Done> TlsStream::read_records(std::uint8_t* into, std::size_t room) {
  for (;;) {
    std::size_t got = open_records(into, room);
    // An answer to a key update goes now, or with the send under way.
    if (has_output() && !sending_)
      if (auto ec = co_await send_pending(); ec && got == 0) co_return Done{ec};
    if (got > 0) co_return Done{{}, got};
    if (read_failed_) co_return Done{read_failed_};
    if (auto ec = co_await fill(room)) co_return Done{ec};
  }
}

void TlsStream::fail_reading(asio::error_code ec) {
  if (!read_failed_) read_failed_ = ec;
}

std::size_t TlsStream::open_records(std::uint8_t* into, std::size_t room) {
  std::size_t got = 0;
  if (plain_begin_ < plain_end_) {
    got = std::min(room, plain_end_ - plain_begin_);
    std::memcpy(into, in_.data() + plain_begin_, got);
    plain_begin_ += got;
    if (plain_begin_ == plain_end_) plain_begin_ = plain_end_ = 0;
  }
  while (got < room && !read_failed_) {
    const std::size_t have = in_end_ - in_begin_;
    if (have < kRecordHeader) break;
    std::uint8_t* record = in_.data() + in_begin_;
    const std::size_t body = wire::load_be(record + 3, 2);
    if (record[0] != kApplicationData || body <= kRecordTag || body > kMaxRecordBody) {
      fail_reading(ssl_error(SSL_R_UNEXPECTED_RECORD));
      break;
    }
    if (have < kRecordHeader + body) break;
    // Straight into the caller's buffer when the whole record fits; else
    // in place, and what does not fit waits there.
    const std::size_t plain = body - kRecordTag;
    const bool straight = room - got >= plain;
    std::uint8_t* out = straight ? into + got : record + kRecordHeader;
    if (!open_->open(record, body, out)) {
      fail_reading(ssl_error(SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC));
      break;
    }
    in_begin_ += kRecordHeader + body;
    std::size_t end = plain;  // the inner type is the last byte that is not padding
    while (end > 0 && out[end - 1] == 0) --end;
    if (end == 0) {
      fail_reading(ssl_error(SSL_R_UNEXPECTED_MESSAGE));
      break;
    }
    const std::uint8_t type = out[end - 1];
    const std::size_t content = end - 1;
    if (type == kApplicationData) {
      if (content > kMaxRecordContent) {
        fail_reading(ssl_error(SSL_R_DATA_LENGTH_TOO_LONG));
        break;
      }
      if (straight) {
        got += content;
        continue;
      }
      const std::size_t n = std::min(content, room - got);
      std::memcpy(into + got, out, n);
      got += n;
      if (n < content) {
        plain_begin_ = static_cast<std::size_t>(out - in_.data()) + n;
        plain_end_ = plain_begin_ + (content - n);
      }
    } else if (type == kHandshake) {
      take_handshake(out, content);
    } else if (type == kAlert) {
      take_alert(out, content);
    } else {
      fail_reading(ssl_error(SSL_R_UNEXPECTED_MESSAGE));
    }
  }
  return got;
}

void TlsStream::take_handshake(const std::uint8_t* data, std::size_t n) {
  if (handshake_in_.size() + n > kMaxHandshakeMessage) {
    fail_reading(ssl_error(SSL_R_EXCESSIVE_MESSAGE_SIZE));
    return;
  }
  handshake_in_.insert(handshake_in_.end(), data, data + n);
  std::size_t at = 0;
  while (handshake_in_.size() - at >= 4) {
    const std::uint8_t* m = handshake_in_.data() + at;
    const std::size_t len = wire::load_be(m + 1, 3);
    if (handshake_in_.size() - at - 4 < len) break;
    at += 4 + len;
    if (m[0] == kNewSessionTicket) continue;  // nothing here resumes a session
    // A key update must end its record: what follows is under the new keys.
    if (m[0] != kKeyUpdate || len != 1 || m[4] > 1 || at != handshake_in_.size()) {
      fail_reading(ssl_error(m[0] == kKeyUpdate ? SSL_R_BAD_KEY_UPDATE : SSL_R_UNEXPECTED_MESSAGE));
      return;
    }
    const bool asked = m[4] == 1;
    if (!open_->update() || (asked && !update_write_keys())) {
      fail_reading(ssl_error(ERR_R_INTERNAL_ERROR));
      return;
    }
  }
  handshake_in_.erase(handshake_in_.begin(), handshake_in_.begin() + static_cast<long>(at));
}

void TlsStream::take_alert(const std::uint8_t* data, std::size_t n) {
  if (n != 2) {
    fail_reading(ssl_error(SSL_R_BAD_LENGTH));
    return;
  }
  // The peer's goodbye ends its side as a clean end of stream.
  if (data[1] == SSL_AD_CLOSE_NOTIFY)
    fail_reading(asio::error::eof);
  else
    fail_reading(ssl_error(SSL_AD_REASON_OFFSET + data[1]));
}

bool TlsStream::seal_records(const std::vector<asio::const_buffer>& parts) {
  std::size_t total = 0;
  for (const auto& b : parts) total += b.size();
  const std::size_t records = (total + kMaxRecordContent - 1) / kMaxRecordContent;
  // Room for every record and a key update, so that out_ grows at most once
  // (and by doubling: it may hold other writes not yet sent).
  const std::size_t need = out_.size() + total + (records + 1) * record_size(0) + 4;
  if (need > out_.capacity()) out_.reserve(std::max(need, 2 * out_.capacity()));
  auto part = parts.begin();
  std::size_t offset = 0;  // into *part
  for (std::size_t left = total; left > 0;) {
    pieces_.clear();
    std::size_t n = 0;
    while (n < kMaxRecordContent && part != parts.end()) {
      const std::size_t take = std::min(part->size() - offset, kMaxRecordContent - n);
      pieces_.emplace_back(static_cast<const std::uint8_t*>(part->data()) + offset, take);
      n += take;
      offset += take;
      if (offset == part->size()) {
        ++part;
        offset = 0;
      }
    }
    if (!seal_record(pieces_, kApplicationData)) return false;
    left -= n;
  }
  return true;
}

bool TlsStream::seal_record(std::span<const std::span<const std::uint8_t>> pieces,
                            std::uint8_t type) {
  if (type == kApplicationData && seal_->records() >= records_per_key_ && !update_write_keys())
    return false;
  std::size_t content = 0;
  for (const auto& p : pieces) content += p.size();
  const std::size_t at = out_.size();
  out_.resize(at + record_size(content));
  if (seal_->seal(pieces, type, out_.data() + at)) return true;
  out_.resize(at);
  return false;
}

bool TlsStream::update_write_keys() {
  // A key update that does not ask the peer for one in return.
  const std::uint8_t message[] = {kKeyUpdate, 0, 0, 1, 0};
  const std::span<const std::uint8_t> piece[] = {message};
  return seal_record(piece, kHandshake) && seal_->update();
}

}  // namespace mesh
