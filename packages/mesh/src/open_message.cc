/*
 * Decrypts a transport packet with the session cipher, parses the plaintext into a session
 * message, and counts each refusal. Replays have a counter of their own, while failed decryption
 * and unparsable plaintext share the undecryptable counter. The two entry points differ only in
 * where the plaintext lands.
 */
#include "open_message.h"

namespace mesh {

namespace {
std::optional<SessionMessage> parsed(OpenResult opened, wire::ByteSpan plain,
                                     NodeCounters& counters) {
  switch (opened) {
    case OpenResult::kOk:
      break;
    case OpenResult::kReplayed:
      ++counters.replayed;
      return std::nullopt;
    // Any open result other than kOk or kReplayed counts as undecryptable.
    default:
      ++counters.undecryptable;
      return std::nullopt;
  }
  auto m = parse_session_message(plain);
  if (!m) {
    ++counters.undecryptable;
    return std::nullopt;
  }
  return *m;
}
}  // namespace

std::optional<SessionMessage> open_message(TransportCipher& cipher, wire::ByteSpan packet,
                                           wire::Bytes& plain, NodeCounters& counters) {
  OpenResult opened = cipher.open(packet, plain);
  return parsed(opened, plain, counters);
}

std::optional<SessionMessage> open_message_in_place(TransportCipher& cipher,
                                                    std::span<std::uint8_t> packet,
                                                    NodeCounters& counters) {
  wire::ByteSpan plain;
  OpenResult opened = cipher.open_in_place(packet, plain);
  return parsed(opened, plain, counters);
}

}  // namespace mesh
