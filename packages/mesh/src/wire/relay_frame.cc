/*
 * Checks each frame's payload against its type, cuts a received byte stream into frames, writes
 * frames whose length is filled in once the payload is in, and computes the login proof.
 * FrameDecoder keeps unread bytes in buf_ between begin_ and end_. append, or prepare followed by
 * commit, adds bytes at end_, and next moves begin_ past a whole frame only after validate_frame
 * accepts it. The views next returns point into buf_, so a later prepare that compacts or resizes
 * moves their bytes.
 */
#include "wire/relay_frame.h"

#include <algorithm>

namespace mesh {

corvane::Status validate_frame(FrameType type, wire::ByteSpan p) {
  auto want = [&](std::size_t n) -> corvane::Status {
    if (p.size() != n)
      return corvane::Error{"frame " + std::to_string(int(type)) + " has wrong size"};
    return {};
  };
  switch (type) {
    case FrameType::kServerHello:
      // 68 bytes: a 4-byte magic, then two 32-byte fields; the magic is compared only once the
      // size is known to be 68.
      TRY(want(4 + 32 + 32));
      if (!std::equal(kRelayMagic.begin(), kRelayMagic.end(), p.begin()))
        return corvane::Error{"not a relay server"};
      return {};
    case FrameType::kClientAuth:
      // A 65-byte payload counts only when its last byte is a lane below kMaxRelayLanes; anything
      // else must be exactly 64, so 65 bytes with lane 8 fails the size check.
      if (p.size() == 65 && p[64] < kMaxRelayLanes) return {};
      return want(64);
    case FrameType::kAuthOk:
    case FrameType::kKeepAlive:
      return want(0);
    case FrameType::kSend:
    case FrameType::kSendUrgent:
    case FrameType::kRecv:
      // More than the 32-byte key, so the packet has at least one byte, and at most 32 + 65536 in
      // all.
      if (p.size() <= 32 || p.size() > kMaxFramePayload)
        return corvane::Error{"packet frame has wrong size"};
      return {};
    case FrameType::kPeerGone:
      return want(33);
    case FrameType::kError:
      if (p.size() > kMaxErrorText) return corvane::Error{"error frame too long"};
      return {};
  }
  return corvane::Error{"unknown frame type " + std::to_string(int(type))};
}

void FrameDecoder::compact() {
  if (begin_ == 0) return;
  std::copy(buf_.begin() + begin_, buf_.begin() + end_, buf_.begin());
  end_ -= begin_;
  begin_ = 0;
}

std::span<std::uint8_t> FrameDecoder::prepare(std::size_t n) {
  if (begin_ == end_) begin_ = end_ = 0;
  // Compacting comes first and growth only if still short: size 100, begin_ 60, end_ 90 and n 20
  // leave 10 free, compaction makes end_ 30 with 70 free, and nothing is resized.
  if (buf_.size() - end_ < n) {
    compact();
    if (buf_.size() - end_ < n) buf_.resize(end_ + n);
  }
  return {buf_.data() + end_, n};
}

void FrameDecoder::release(std::size_t keep) {
  if (begin_ != end_ || buf_.size() <= keep) return;
  // Swapping with an empty vector gives the storage back, which clear would keep.
  std::vector<std::uint8_t>().swap(buf_);
  begin_ = end_ = 0;
}

void FrameDecoder::commit(std::size_t n) {
  end_ += n;
}

void FrameDecoder::append(wire::ByteSpan data) {
  auto dst = prepare(data.size());
  std::copy(data.begin(), data.end(), dst.begin());
  commit(data.size());
}

corvane::Result<std::optional<FrameView>> FrameDecoder::next() {
  std::size_t have = end_ - begin_;
  if (have < kFrameHeaderSize) return std::optional<FrameView>{};
  const std::uint8_t* h = buf_.data() + begin_;
  auto type = static_cast<FrameType>(h[0]);
  std::uint32_t len = wire::get_be32(h + 1);
  // Type and length are checked before waiting for the payload, so a bad header fails as soon as
  // its 5 bytes are in.
  if (h[0] < 1 || h[0] > std::uint8_t(FrameType::kSendUrgent))
    return corvane::Error{"unknown frame type " + std::to_string(h[0])};
  if (len > kMaxFramePayload)
    return corvane::Error{"frame too large (" + std::to_string(len) + " bytes)"};
  if (have < kFrameHeaderSize + len) return std::optional<FrameView>{};
  wire::ByteSpan payload(h + kFrameHeaderSize, len);
  TRY(validate_frame(type, payload));
  // Bytes are consumed only after validation; on any error begin_ stays put and the next call
  // fails on the same frame.
  begin_ += kFrameHeaderSize + len;
  return std::optional<FrameView>{FrameView{type, payload}};
}

void append_frame(wire::Bytes& out, FrameType type, wire::ByteSpan a, wire::ByteSpan b) {
  // Grows geometrically: frames appended one after another stay linear.
  const std::size_t need = out.size() + kFrameHeaderSize + a.size() + b.size();
  if (out.capacity() < need) out.reserve(std::max(need, 2 * out.capacity()));
  std::size_t at = begin_frame(out, type);
  wire::put_bytes(out, a);
  wire::put_bytes(out, b);
  finish_frame(out, at);
}

std::size_t begin_frame(wire::Bytes& out, FrameType type) {
  std::size_t at = out.size();
  wire::put_u8(out, static_cast<std::uint8_t>(type));
  wire::put_be32(out, 0);
  return at;
}

void finish_frame(wire::Bytes& out, std::size_t at) {
  // The length leaves out the 5-byte header: a frame started at 10 with size now 52 gets 52 - 10 -
  // 5 = 37.
  wire::patch_be32(out, at + 1, static_cast<std::uint32_t>(out.size() - at - kFrameHeaderSize));
}

KeyAndPacket split_key_packet(wire::ByteSpan payload) {
  KeyAndPacket kp;
  // Needs at least 32 bytes, which validate_frame ensures for packet frames; the packet is a view
  // into payload.
  std::copy_n(payload.begin(), 32, kp.key.bytes.begin());
  kp.packet = payload.subspan(32);
  return kp;
}

}  // namespace mesh

#include <sodium.h>

namespace mesh {
std::array<std::uint8_t, 32> login_proof(const std::array<std::uint8_t, 32>& shared,
                                         wire::ByteSpan challenge, const NodePublicKey& node) {
  static constexpr char kLabel[] = "skein relay login";
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, shared.data(), shared.size());
  // sizeof - 1 leaves out the label's terminating null; both ends must feed label, challenge and
  // node key in this order.
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const std::uint8_t*>(kLabel),
                                sizeof kLabel - 1);
  crypto_auth_hmacsha256_update(&st, challenge.data(), challenge.size());
  crypto_auth_hmacsha256_update(&st, node.bytes.data(), node.bytes.size());
  std::array<std::uint8_t, 32> out;
  crypto_auth_hmacsha256_final(&st, out.data());
  return out;
}
}  // namespace mesh
