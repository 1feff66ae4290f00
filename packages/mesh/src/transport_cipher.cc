/*
 * Seals transport packets under an increasing counter that travels in the header, and opens them
 * after refusing replays through a sliding ReplayWindow.
 */
#include "transport_cipher.h"

namespace mesh {

bool ReplayWindow::fresh(std::uint64_t c) const {
  if (!any_ || c > highest_) return true;
  // Counters kSize or more behind the highest can't be tracked, so they count as replays.
  if (highest_ - c >= kSize) return false;
  return !seen_[c % kSize];
}

void ReplayWindow::mark(std::uint64_t c) {
  if (!any_ || c > highest_) {
    std::uint64_t start = any_ ? highest_ + 1 : 0;
    // Clears the slots of skipped counters, or every slot on a jump past the window; e.g. with
    // highest 100, marking 103 clears 101 and 102.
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
  std::size_t at = out.size();
  wire::put_u8(out, static_cast<std::uint8_t>(PacketType::kTransport));
  wire::put_be64(out, send_counter_);
  wire::Bytes header(out.begin() + at, out.end());
  noise::seal(keys_.send, send_counter_, header, plain, out);
  ++send_counter_;
}

OpenResult TransportCipher::open(wire::ByteSpan packet, wire::Bytes& plain) {
  plain.clear();
  if (packet.size() < kTransportOverhead || packet[0] != std::uint8_t(PacketType::kTransport))
    return OpenResult::kMalformed;
  wire::Reader r(packet);
  r.u8();
  std::uint64_t counter = r.be64();
  if (!window_.fresh(counter)) return OpenResult::kReplayed;
  if (!noise::open(keys_.recv, counter, packet.first(kTransportHeader), r.rest(), plain))
    return OpenResult::kUndecryptable;
  // Marked only after decryption succeeds, so a forged packet cannot use up a counter.
  window_.mark(counter);
  return OpenResult::kOk;
}

}  // namespace mesh
