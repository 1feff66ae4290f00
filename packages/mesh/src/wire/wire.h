// Byte-order helpers and a bounds-checked reader for the wire formats.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace mesh::wire {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// Big-endian: the N low bytes of v, most significant first.
template <std::size_t N>
inline void store_be(std::uint8_t* p, std::uint64_t v) {
  for (std::size_t i = 0; i < N; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * (N - 1 - i)));
}
inline std::uint64_t load_be(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

template <std::size_t N>
inline void put_be(Bytes& out, std::uint64_t v) {
  out.resize(out.size() + N);
  store_be<N>(out.data() + out.size() - N, v);
}
inline void put_u8(Bytes& out, std::uint8_t v) {
  out.push_back(v);
}
inline void put_be16(Bytes& out, std::uint16_t v) {
  put_be<2>(out, v);
}
inline void put_be32(Bytes& out, std::uint32_t v) {
  put_be<4>(out, v);
}
inline void put_be64(Bytes& out, std::uint64_t v) {
  put_be<8>(out, v);
}
inline void put_bytes(Bytes& out, ByteSpan b) {
  out.insert(out.end(), b.begin(), b.end());
}
// Overwrites four bytes written earlier (a length known only afterwards).
inline void patch_be32(Bytes& out, std::size_t at, std::uint32_t v) {
  store_be<4>(out.data() + at, v);
}

inline std::uint32_t get_be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(load_be(p, 4));
}

// Reads fields front to back; any read past the end sets failed() and yields zeros.
class Reader {
 public:
  explicit Reader(ByteSpan data) : data_(data) {}

  std::uint8_t u8() { return static_cast<std::uint8_t>(take_uint(1)); }
  std::uint16_t be16() { return static_cast<std::uint16_t>(take_uint(2)); }
  std::uint32_t be32() { return static_cast<std::uint32_t>(take_uint(4)); }
  std::uint64_t be64() { return take_uint(8); }
  ByteSpan bytes(std::size_t n) {
    if (n > remaining()) {
      failed_ = true;
      pos_ = data_.size();
      return {};
    }
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  ByteSpan rest() { return bytes(remaining()); }
  std::size_t remaining() const { return data_.size() - pos_; }
  bool failed() const { return failed_; }
  bool done_ok() const { return !failed_ && remaining() == 0; }

 private:
  std::uint64_t take_uint(std::size_t n) {
    auto b = bytes(n);
    return b.empty() ? 0 : load_be(b.data(), b.size());
  }
  ByteSpan data_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace mesh::wire
