/*
 * Reads one CBOR data item into a tree of Value nodes, and writes CBOR heads, integers, text and
 * byte strings. Reader moves a single cursor, pos_, forward through the input. item splits each
 * initial byte into a major type (top 3 bits) and additional information (low 5 bits), reads the
 * argument, and recurses into arrays, maps and tags with a depth counter capped at kMaxDepth.
 * Indefinite-length items go through indefinite instead. decode accepts the input only when
 * exactly one item uses up every byte.
 */
#include "cbor.h"

#include <algorithm>

#include "utf8.h"

namespace corvane::tunnel::cbor {
namespace {

constexpr std::uint8_t kBreak = 0xFF;

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  // depth is the number of enclosing arrays, maps and tags. On error, out may be left partly
  // filled.
  Status item(Value& out, int depth) {
    if (pos_ >= in_.size()) return Error{"unexpected EOF"};
    const auto initial = static_cast<std::uint8_t>(in_[pos_++]);
    const int major = initial >> 5;
    const int info = initial & 0x1F;
    // Additional information values 28 to 30 are reserved for every major type.
    if (info >= 28 && info <= 30) {
      return Error{"invalid additional information " + std::to_string(info) + " for major type " +
                   std::to_string(major)};
    }
    // A value of 31 marks an indefinite length, or a break code when the major type is 7.
    if (info == 31) return indefinite(out, major, depth);
    std::uint64_t arg = 0;
    TRY(argument(info, arg));
    switch (major) {
      case 0:
        out.kind = Value::Kind::Unsigned;
        out.number = arg;
        return {};
      case 1:
        out.kind = Value::Kind::Negative;
        out.number = arg;
        return {};
      case 2:
      case 3:
        out.kind = major == 2 ? Value::Kind::Bytes : Value::Kind::Text;
        return string_chunk(out.bytes, major, arg);
      case 4:
      case 5: {
        if (depth + 1 > kMaxDepth) return too_deep();
        out.kind = major == 4 ? Value::Kind::Array : Value::Kind::Map;
        if (arg > kMaxItems) return too_many(major);
        // A map keeps its keys and values interleaved in items, so n pairs take 2n entries.
        const std::uint64_t count = major == 4 ? arg : arg * 2;
        // Each item takes at least one byte: never reserve more than is left.
        out.items.reserve(
            static_cast<std::size_t>(std::min<std::uint64_t>(count, in_.size() - pos_)));
        for (std::uint64_t i = 0; i < count; ++i) {
          out.items.emplace_back();
          TRY(item(out.items.back(), depth + 1));
        }
        return {};
      }
      case 6: {
        if (depth + 1 > kMaxDepth) return too_deep();
        out.kind = Value::Kind::Tag;
        out.number = arg;
        out.items.emplace_back();
        return item(out.items.back(), depth + 1);
      }
      default:
        // A simple value below 32 must use the one-byte form, so for example 0xF8 0x10 is
        // rejected. Floats (info 25 to 27) keep their raw bits in number: 0xF9 0x3C 0x00 stores
        // 0x3C00.
        if (info == 24 && arg < 32) return Error{"invalid simple value " + std::to_string(arg)};
        if (info >= 25) {
          out.kind = Value::Kind::Float;
          out.number = arg;
        } else {
          out.kind = Value::Kind::Simple;
          out.number = arg;
        }
        return {};
    }
  }

  bool at_end() const { return pos_ == in_.size(); }
  std::size_t position() const { return pos_; }

 private:
  // Additional information 24 to 27 selects a 1-, 2-, 4- or 8-byte big-endian argument. For
  // example, 0x19 0x01 0xF4 has info 25, so two bytes are read, giving 500.
  Status argument(int info, std::uint64_t& arg) {
    if (info < 24) {
      arg = static_cast<std::uint64_t>(info);
      return {};
    }
    const std::size_t size = std::size_t{1} << (info - 24);
    // Comparing the remaining length with size, instead of adding to pos_, cannot overflow.
    if (in_.size() - pos_ < size) return Error{"unexpected EOF"};
    arg = 0;
    for (std::size_t i = 0; i < size; ++i) arg = arg << 8 | static_cast<std::uint8_t>(in_[pos_++]);
    return {};
  }

  Status string_chunk(std::string& out, int major, std::uint64_t length) {
    // The 64-bit length is checked against the remaining input before it is narrowed to size_t.
    if (in_.size() - pos_ < length) return Error{"unexpected EOF"};
    const std::string_view chunk = in_.substr(pos_, static_cast<std::size_t>(length));
    pos_ += static_cast<std::size_t>(length);
    // Each text chunk is checked by itself, so a character split across two chunks of an
    // indefinite string fails.
    if (major == 3 && !is_valid_utf8(chunk)) return Error{"invalid UTF-8 string"};
    out.append(chunk);
    return {};
  }

  Status indefinite(Value& out, int major, int depth) {
    switch (major) {
      case 2:
      case 3: {
        out.kind = major == 2 ? Value::Kind::Bytes : Value::Kind::Text;
        for (;;) {
          if (pos_ >= in_.size()) return Error{"unexpected EOF"};
          const auto b = static_cast<std::uint8_t>(in_[pos_++]);
          if (b == kBreak) return {};
          const int info = b & 0x1F;
          // A chunk must be a definite-length string of the same major type. An initial byte with
          // info 31 fails here too, because the check is info >= 28.
          if ((b >> 5) != major || info >= 28) {
            return Error{"wrong element type in indefinite-length string"};
          }
          std::uint64_t length = 0;
          TRY(argument(info, length));
          TRY(string_chunk(out.bytes, major, length));
        }
      }
      case 4:
      case 5: {
        if (depth + 1 > kMaxDepth) return too_deep();
        out.kind = major == 4 ? Value::Kind::Array : Value::Kind::Map;
        const std::size_t per_entry = major == 4 ? 1 : 2;
        for (;;) {
          if (pos_ >= in_.size()) return Error{"unexpected EOF"};
          if (static_cast<std::uint8_t>(in_[pos_]) == kBreak) {
            // A break that comes after a map key but before its value leaves an odd number of
            // entries and is rejected.
            if (out.items.size() % per_entry != 0) return Error{"unexpected \"break\" code"};
            ++pos_;
            return {};
          }
          // For maps the limit counts pairs, matching the check on the definite-length path.
          if (out.items.size() / per_entry >= kMaxItems) return too_many(major);
          out.items.emplace_back();
          TRY(item(out.items.back(), depth + 1));
        }
      }
      // A break code (0xFF) where an item should begin is an error.
      case 7:
        return Error{"unexpected \"break\" code"};
      default:
        return Error{"invalid indefinite length for major type " + std::to_string(major)};
    }
  }

  static Error too_deep() {
    return Error{"exceeded max nested level " + std::to_string(kMaxDepth)};
  }
  static Error too_many(int major) {
    return Error{major == 4
                     ? "exceeded max number of elements " + std::to_string(kMaxItems) + " for array"
                     : "exceeded max number of key-value pairs " + std::to_string(kMaxItems) +
                           " for map"};
  }

  std::string_view in_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<Value> decode(std::string_view bytes) {
  // Empty input fails before a Reader is created.
  if (bytes.empty()) return Error{"EOF"};
  Reader reader(bytes);
  Value value;
  TRY(reader.item(value, 0));
  // For example, a five-byte input whose item ends after two bytes reports 3 bytes of extraneous
  // data starting at index 2.
  if (!reader.at_end()) {
    return Error{std::to_string(bytes.size() - reader.position()) +
                 " bytes of extraneous data starting at index " +
                 std::to_string(reader.position())};
  }
  return value;
}

// Writes the shortest head for the argument. For example, 500 becomes type | 25 followed by 0x01
// 0xF4, and 10 fits into the initial byte.
void write_head(std::string& out, int major, std::uint64_t argument) {
  const auto type = static_cast<std::uint8_t>(major << 5);
  int size = 0;
  if (argument < 24) {
    out.push_back(static_cast<char>(type | argument));
    return;
  }
  if (argument <= 0xFF) {
    out.push_back(static_cast<char>(type | 24));
    size = 1;
  } else if (argument <= 0xFFFF) {
    out.push_back(static_cast<char>(type | 25));
    size = 2;
  } else if (argument <= 0xFFFFFFFF) {
    out.push_back(static_cast<char>(type | 26));
    size = 4;
  } else {
    out.push_back(static_cast<char>(type | 27));
    size = 8;
  }
  for (int i = size - 1; i >= 0; --i)
    out.push_back(static_cast<char>((argument >> (8 * i)) & 0xFF));
}

void write_int(std::string& out, std::int64_t value) {
  if (value >= 0) {
    write_head(out, 0, static_cast<std::uint64_t>(value));
  } else {
    // CBOR stores -1 - n, so -500 is written as 499. The form -(value + 1) also stays in range for
    // the smallest int64_t.
    write_head(out, 1, static_cast<std::uint64_t>(-(value + 1)));
  }
}

void write_text(std::string& out, std::string_view text) {
  write_head(out, 3, text.size());
  out.append(text);
}

void write_bytes(std::string& out, std::string_view bytes) {
  write_head(out, 2, bytes.size());
  out.append(bytes);
}

}  // namespace corvane::tunnel::cbor
