// STUN messages from an untrusted network: answers to our binding request
// (with the transaction id the input itself carries, so the attribute parser
// is reached) and binding requests as the responder sees them.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "lookup/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  mesh::wire::ByteSpan in(data, size);
  mesh::stun::TransactionId id{};
  if (size >= mesh::stun::kHeaderSize) std::copy_n(data + 8, id.size(), id.begin());

  if (auto mapped = mesh::stun::parse_binding_response(in, id)) {
    // What we parse, we must encode back to the same address.
    auto want = *mapped;
    if (auto a = want.address(); a.is_v6() && a.to_v6().is_v4_mapped())
      want.address(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()));
    auto again =
        mesh::stun::parse_binding_response(mesh::stun::encode_binding_response(id, *mapped), id);
    if (!again || *again != want) __builtin_trap();
  }
  if (auto req = mesh::stun::parse_binding_request(in)) {
    if (*req != id) __builtin_trap();
  }
  return 0;
}
