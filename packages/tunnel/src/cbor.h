// A strict reader of one CBOR data item (RFC 8949) and the few writing
// primitives the connection token needs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/result.h"

namespace corvane::tunnel::cbor {

inline constexpr int kMaxDepth = 32;
inline constexpr std::size_t kMaxItems = 131072;

struct Value {
  enum class Kind { Unsigned, Negative, Bytes, Text, Array, Map, Tag, Simple, Float };
  Kind kind = Kind::Simple;
  // Unsigned: the value; Negative: n for the value -1-n; Tag: the tag
  // number; Simple: the simple value (20 false, 21 true, 22 null, 23 undefined).
  std::uint64_t number = 0;
  std::string bytes;         // Bytes and Text
  std::vector<Value> items;  // Array; Map as key, value, key, value...; Tag: its content
};

// Exactly one well-formed item: no bytes left over, nesting at most
// kMaxDepth levels, at most kMaxItems elements or pairs per container, text
// strings valid UTF-8.
Result<Value> decode(std::string_view bytes);

// Writers: definite lengths, shortest heads.
void write_head(std::string& out, int major, std::uint64_t argument);
void write_int(std::string& out, std::int64_t value);
void write_text(std::string& out, std::string_view text);
void write_bytes(std::string& out, std::string_view bytes);

}  // namespace corvane::tunnel::cbor
