// The connection token: a two-letter kind prefix and the unpadded base64url
// of one CBOR map holding the serving node's public key and its relay region.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/result.h"

namespace corvane::tunnel {

// The mesh layer's short name; the token's prefix is formed from it.
inline constexpr std::string_view kMeshName = "skein";
inline constexpr std::string_view kTokenPrefix = kMeshName.substr(0, 2);

using PublicKey = std::array<std::uint8_t, 32>;
// The serving node's access secret: only diallers that hold it are answered.
using AccessSecret = std::array<std::uint8_t, 32>;

struct TokenNode {
  std::string name;
  std::int64_t region_id = 0;
  std::string host;
  std::string cert_name;
  std::string ipv4;
  std::string ipv6;
  std::int64_t stun_port = 0;
  std::int64_t relay_port = 0;
  bool insecure_for_tests = false;

  bool operator==(const TokenNode&) const = default;
};

struct TokenRegion {
  std::int64_t id = 0;
  std::string code;
  std::string name;
  std::vector<TokenNode> nodes;

  bool operator==(const TokenRegion&) const = default;
};

struct Token {
  PublicKey server_key{};
  std::vector<TokenRegion> regions;
  std::int64_t region_id = 0;  // a region of the published relay map, used when `regions` is empty
  std::optional<AccessSecret> access_secret;  // "a", written after the fields above
};

// A relay node of the serving node's home region as the mesh server reports it.
struct HomeRelayNode {
  TokenNode node;
  bool stun_only = false;
};

struct HomeRelayRegion {
  std::int64_t id = 0;
  std::string code;
  std::string name;
  std::vector<HomeRelayNode> nodes;
};

// What serve mode writes: one region holding only its relay nodes (no
// STUN-only ones), node ids cleared, names kept only where a node has no host;
// then the access secret.
std::string build_token(const PublicKey& server_key, const HomeRelayRegion& home,
                        const std::optional<AccessSecret>& access_secret = std::nullopt);

// The canonical encoding of any token record, with its prefix.
std::string encode_token(const Token& token);

// The strict reader, with the defaults applied to regions and nodes.
Result<Token> parse_token(std::string_view text);

}  // namespace corvane::tunnel
