#include "open_message.h"

namespace mesh {

std::optional<SessionMessage> open_message(TransportCipher& cipher, wire::ByteSpan packet,
                                           wire::Bytes& plain, NodeCounters& counters) {
  switch (cipher.open(packet, plain)) {
    case OpenResult::kOk:
      break;
    case OpenResult::kReplayed:
      ++counters.replayed;
      return std::nullopt;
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

}  // namespace mesh
