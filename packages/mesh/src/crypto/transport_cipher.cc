/*
 * Seals and opens transport packets of an established session and rejects replays. A packet is the
 * type byte, an 8-byte big-endian counter, then ciphertext and a 16-byte tag; the 9-byte header is
 * the associated data and the counter is the nonce. Opening checks form and freshness before
 * decrypting, and a counter is marked seen only once its tag verifies, so a forged packet cannot
 * use up a counter.
 */
#include "crypto/transport_cipher.h"

#include <algorithm>
#include <array>

namespace mesh {

bool ReplayWindow::fresh(std::uint64_t c) const {
  if (!any_ || c > highest_) return true;
  // With highest_ 5000, counter 2952 is 2048 behind and refused, while 2953 is 2047 behind and
  // depends on its bit, slot 2953 % 2048 = 905.
  if (highest_ - c >= kSize) return false;
  return !seen_[c % kSize];
}

void ReplayWindow::mark(std::uint64_t c) {
  // Moving ahead, the slots between the old highest and c now stand for new, unseen counters and
  // are cleared. With highest_ 10 and c 13, slots 11 and 12 are cleared. A jump of kSize or more
  // clears them all, and the first mark starts from 0.
  if (!any_ || c > highest_) {
    std::uint64_t start = any_ ? highest_ + 1 : 0;
    if (c - start >= kSize) {
      seen_.reset();
    } else {
      for (std::uint64_t i = start; i < c; ++i) seen_[i % kSize] = false;
    }
    highest_ = c;
    any_ = true;
  }
  seen_[c % kSize] = true;
}

void TransportCipher::seal(wire::ByteSpan plain, wire::Bytes& out) {
  std::size_t at = begin_seal(out);
  wire::put_bytes(out, plain);
  finish_seal(out, at);
}

// The header carries the current counter, which only finish_seal advances, so each begin_seal must
// be finished before the next seal starts.
std::size_t TransportCipher::begin_seal(wire::Bytes& out) {
  std::size_t at = out.size();
  wire::put_u8(out, static_cast<std::uint8_t>(PacketType::kTransport));
  wire::put_be64(out, send_counter_);
  return at;
}

void TransportCipher::finish_seal(wire::Bytes& out, std::size_t at) {
  std::array<std::uint8_t, kTransportHeader> header;
  // The header is copied first because appending the tag may move out's storage, and a span into
  // it would then dangle.
  std::copy_n(out.begin() + at, kTransportHeader, header.begin());
  noise::seal_in_place(keys_.send, send_counter_, header, out, at + kTransportHeader);
  ++send_counter_;
}

// The packet's counter when it may be opened: a transport packet not seen before.
std::optional<std::uint64_t> TransportCipher::fresh_counter(wire::ByteSpan packet,
                                                            OpenResult& why) const {
  // Less than 25 bytes cannot hold header and tag; exactly 25 is an empty plaintext.
  if (packet.size() < kTransportOverhead || packet[0] != std::uint8_t(PacketType::kTransport)) {
    why = OpenResult::kMalformed;
    return std::nullopt;
  }
  std::uint64_t counter = wire::load_be(packet.data() + 1, 8);
  if (!window_.fresh(counter)) {
    why = OpenResult::kReplayed;
    return std::nullopt;
  }
  return counter;
}

OpenResult TransportCipher::open(wire::ByteSpan packet, wire::Bytes& plain) {
  plain.clear();
  OpenResult why = OpenResult::kOk;
  auto counter = fresh_counter(packet, why);
  if (!counter) return why;
  // Ciphertext and tag are copied and decrypted in place in plain; the tag's 16 bytes are cut off
  // after success.
  plain.assign(packet.begin() + kTransportHeader, packet.end());
  if (!noise::open_in_place(keys_.recv, *counter, packet.first(kTransportHeader), plain)) {
    plain.clear();
    return OpenResult::kUndecryptable;
  }
  window_.mark(*counter);
  plain.resize(plain.size() - kTransportTag);
  return OpenResult::kOk;
}

OpenResult TransportCipher::open_in_place(std::span<std::uint8_t> packet, wire::ByteSpan& plain) {
  OpenResult why = OpenResult::kOk;
  auto counter = fresh_counter(packet, why);
  if (!counter) return why;
  // On a failed tag, text holds garbage and the packet is no longer intact.
  auto text = packet.subspan(kTransportHeader);
  if (!noise::open_in_place(keys_.recv, *counter, packet.first(kTransportHeader), text))
    return OpenResult::kUndecryptable;
  window_.mark(*counter);
  plain = wire::ByteSpan(text.data(), text.size() - kTransportTag);
  return OpenResult::kOk;
}

}  // namespace mesh
