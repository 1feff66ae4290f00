/*
 * Encodes and decodes connection tokens: a prefix followed by base64url of a CBOR map holding the
 * server key, relay regions with their nodes, a region id and an optional access secret. Writing
 * goes through MapWriter, which leaves out empty text, zero integers and false booleans.
 * build_token therefore clears fields that parse_token's apply_defaults can rebuild. Reading
 * decodes the CBOR tree, and read_map walks each map with a table of one-letter keys and reader
 * lambdas that write straight into the Token. apply_defaults then fills in what was left out.
 */
#include "token.h"

#include <functional>
#include <limits>
#include <optional>
#include <span>

#include "base64url.h"
#include "cbor.h"

namespace corvane::tunnel {
namespace {

using cbor::Value;

// Map head, then the pairs that are actually written.
class MapWriter {
 public:
  void text(std::string_view key, const std::string& value) {
    // Empty strings are not written, so on reading the field simply keeps its default.
    if (!value.empty()) add(key, [&](std::string& out) { cbor::write_text(out, value); });
  }
  void integer(std::string_view key, std::int64_t value) {
    if (value != 0) add(key, [&](std::string& out) { cbor::write_int(out, value); });
  }
  void boolean(std::string_view key, bool value) {
    // 0xF5 is CBOR's true; false is never written.
    if (value) add(key, [](std::string& out) { out.push_back(static_cast<char>(0xF5)); });
  }
  void raw(std::string_view key, const std::string& encoded) {
    add(key, [&](std::string& out) { out += encoded; });
  }
  // The head (major type 5, a map) is written last because the pair count is known only once every
  // field has been offered.
  std::string finish() const {
    std::string out;
    cbor::write_head(out, 5, pairs_);
    return out + body_;
  }

 private:
  void add(std::string_view key, const std::function<void(std::string&)>& value) {
    cbor::write_text(body_, key);
    value(body_);
    ++pairs_;
  }
  std::string body_;
  std::uint64_t pairs_ = 0;
};

std::string encode_node(const TokenNode& n) {
  MapWriter w;
  w.text("n", n.name);
  w.integer("i", n.region_id);
  w.text("h", n.host);
  w.text("t", n.cert_name);
  w.text("4", n.ipv4);
  w.text("6", n.ipv6);
  w.integer("s", n.stun_port);
  w.integer("d", n.relay_port);
  w.boolean("x", n.insecure_for_tests);
  return w.finish();
}

std::string encode_region(const TokenRegion& r) {
  MapWriter w;
  w.integer("i", r.id);
  w.text("c", r.code);
  w.text("m", r.name);
  // An empty node list is left out entirely. Otherwise the array head (major type 4) and each node
  // map are built first and added as one raw value.
  if (!r.nodes.empty()) {
    std::string list;
    cbor::write_head(list, 4, r.nodes.size());
    for (const TokenNode& n : r.nodes) list += encode_node(n);
    w.raw("N", list);
  }
  return w.finish();
}

// --- reading ---

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Case-insensitive equality for the one-letter keys; the long s (U+017F)
// folds to s as in Unicode simple case folding.
bool equal_fold(std::string_view key, std::string_view field) {
  if (field == "s" && key == "\xC5\xBF") return true;
  return ascii_lower(key) == ascii_lower(field);
}

Error type_error(std::string_view key, std::string_view want) {
  return Error{"cannot unmarshal value of key \"" + std::string(key) + "\" into " +
               std::string(want)};
}

bool is_nil(const Value& v) {
  // CBOR simple values 22 (null) and 23 (undefined) both count as absent, so each reader leaves
  // its field unchanged.
  return v.kind == Value::Kind::Simple && (v.number == 22 || v.number == 23);
}

Status read_int(const Value& v, std::string_view key, std::int64_t& out) {
  if (is_nil(v)) return {};
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (v.kind == Value::Kind::Unsigned || v.kind == Value::Kind::Negative) {
    // A negative CBOR integer carries n for the value -1-n, so n may reach int64 max. n = kMax
    // gives the minimum int64 and anything larger fails; an unsigned value above kMax fails the
    // same way.
    if (v.number > kMax)
      return Error{"integer of key \"" + std::string(key) + "\" overflows int64"};
    out = v.kind == Value::Kind::Unsigned ? static_cast<std::int64_t>(v.number)
                                          : -1 - static_cast<std::int64_t>(v.number);
    return {};
  }
  return type_error(key, "integer");
}

Status read_text(const Value& v, std::string_view key, std::string& out) {
  if (is_nil(v)) return {};
  if (v.kind != Value::Kind::Text) return type_error(key, "text string");
  out = v.bytes;
  return {};
}

Status read_bool(const Value& v, std::string_view key, bool& out) {
  if (is_nil(v)) return {};
  // Only simple values 20 (false) and 21 (true) are accepted as booleans.
  if (v.kind != Value::Kind::Simple || (v.number != 20 && v.number != 21))
    return type_error(key, "boolean");
  out = v.number == 21;
  return {};
}

using FieldReader = std::function<Status(const Value&)>;
struct Field {
  std::string_view key;
  FieldReader read;
};

// Matches each key exactly first, then without regard to case; skips unknown
// text keys and integer keys with their values; the first key that reaches
// a field sets it.
Status read_map(const Value& v, std::string_view what, const std::vector<Field>& fields) {
  if (v.kind != Value::Kind::Map)
    return Error{"cannot unmarshal " + std::string(what) + ": not a map"};
  std::vector<bool> seen(fields.size(), false);
  // Items alternate key, value, key, value; because of the i + 1 bound, a trailing odd item is
  // never read.
  for (std::size_t i = 0; i + 1 < v.items.size(); i += 2) {
    const Value& key = v.items[i];
    const Value& value = v.items[i + 1];
    if (key.kind == Value::Kind::Unsigned || key.kind == Value::Kind::Negative) continue;
    if (key.kind != Value::Kind::Text) return Error{"invalid map key type in " + std::string(what)};
    std::optional<std::size_t> match;
    for (std::size_t f = 0; f < fields.size() && !match; ++f) {
      if (fields[f].key == key.bytes) match = f;
    }
    for (std::size_t f = 0; f < fields.size() && !match; ++f) {
      if (equal_fold(key.bytes, fields[f].key)) match = f;
    }
    // In a region, for example, key "n" has no exact match and folds to "N", the node list. A
    // later key that reaches a field already set, such as "I" after "i", is ignored, and so is a
    // key that matches no field.
    if (!match || seen[*match]) continue;
    seen[*match] = true;
    // A reader's error ends the map read at once, and fields already read keep their values.
    TRY(fields[*match].read(value));
  }
  return {};
}

template <class T>
Status read_list(const Value& v, std::string_view key, std::string_view element,
                 std::vector<T>& out, const std::function<Status(const Value&, T&)>& read_one) {
  if (is_nil(v)) return {};
  if (v.kind != Value::Kind::Array) return type_error(key, "array");
  // A present list replaces whatever out held. Each element must itself be a map, which read_one
  // then reads into a fresh record.
  out.clear();
  for (const Value& item : v.items) {
    if (item.kind != Value::Kind::Map)
      return Error{"element of \"" + std::string(key) + "\" is not a " + std::string(element)};
    T record;
    TRY(read_one(item, record));
    out.push_back(std::move(record));
  }
  return {};
}

Status read_node(const Value& v, TokenNode& n) {
  return read_map(
      v, "node",
      {
          {"n", [&](const Value& x) { return read_text(x, "n", n.name); }},
          {"i", [&](const Value& x) { return read_int(x, "i", n.region_id); }},
          {"h", [&](const Value& x) { return read_text(x, "h", n.host); }},
          {"t", [&](const Value& x) { return read_text(x, "t", n.cert_name); }},
          {"4", [&](const Value& x) { return read_text(x, "4", n.ipv4); }},
          {"6", [&](const Value& x) { return read_text(x, "6", n.ipv6); }},
          {"s", [&](const Value& x) { return read_int(x, "s", n.stun_port); }},
          {"d", [&](const Value& x) { return read_int(x, "d", n.relay_port); }},
          {"x", [&](const Value& x) { return read_bool(x, "x", n.insecure_for_tests); }},
      });
}

Status read_region(const Value& v, TokenRegion& r) {
  return read_map(
      v, "region",
      {
          {"i", [&](const Value& x) { return read_int(x, "i", r.id); }},
          {"c", [&](const Value& x) { return read_text(x, "c", r.code); }},
          {"m", [&](const Value& x) { return read_text(x, "m", r.name); }},
          {"N",
           [&](const Value& x) { return read_list<TokenNode>(x, "N", "map", r.nodes, read_node); }},
      });
}

// A public key of any other length than 32 bytes is its own error.
constexpr std::string_view kWrongSize = "input has wrong size";

// A byte string of exactly out.size() bytes; any other length is its own error.
Status read_fixed_bytes(const Value& x, std::string_view key, std::span<std::uint8_t> out) {
  if (x.kind != Value::Kind::Bytes) return type_error(key, "byte string");
  // This size error carries no key name.
  if (x.bytes.size() != out.size()) return Error{std::string(kWrongSize)};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(x.bytes[i]);
  return {};
}

Status read_token(const Value& v, Token& t) {
  // A nil top-level value leaves the token at its defaults.
  if (is_nil(v)) return {};
  return read_map(v, "token",
                  {
                      {"p",
                       [&](const Value& x) -> Status {
                         if (is_nil(x)) return {};
                         return read_fixed_bytes(x, "p", t.server_key);
                       }},
                      {"r",
                       [&](const Value& x) {
                         return read_list<TokenRegion>(x, "r", "map", t.regions, read_region);
                       }},
                      {"i", [&](const Value& x) { return read_int(x, "i", t.region_id); }},
                      {"a",
                       [&](const Value& x) -> Status {
                         if (is_nil(x)) return {};
                         AccessSecret secret{};
                         TRY(read_fixed_bytes(x, "a", secret));
                         // t.access_secret is set only after a successful read, so a wrongly sized
                         // secret leaves it empty.
                         t.access_secret = secret;
                         return {};
                       }},
                  });
}

void apply_defaults(Token& t) {
  for (std::size_t i = 0; i < t.regions.size(); ++i) {
    TokenRegion& r = t.regions[i];
    // A region written without an id is numbered by its position from 1, and its code defaults to
    // that number as text: the second region becomes id 2, code "2".
    if (r.id == 0) r.id = static_cast<std::int64_t>(i + 1);
    if (r.code.empty()) r.code = std::to_string(r.id);
    for (TokenNode& n : r.nodes) {
      // These restore what build_token strips. A node whose name was cleared because it has a host
      // gets the host as its name, and a zeroed region_id becomes its region's id.
      if (n.name.empty()) n.name = n.host;
      if (n.region_id == 0) n.region_id = r.id;
    }
  }
}

}  // namespace

std::string encode_token(const Token& token) {
  MapWriter w;
  // The server key is written unconditionally as a CBOR byte string, unlike the optional fields
  // below.
  w.raw("p", [&] {
    std::string key;
    cbor::write_bytes(key, std::string_view(reinterpret_cast<const char*>(token.server_key.data()),
                                            token.server_key.size()));
    return key;
  }());
  if (!token.regions.empty()) {
    std::string list;
    cbor::write_head(list, 4, token.regions.size());
    for (const TokenRegion& r : token.regions) list += encode_region(r);
    w.raw("r", list);
  }
  w.integer("i", token.region_id);
  if (token.access_secret) {
    std::string secret;
    cbor::write_bytes(secret,
                      std::string_view(reinterpret_cast<const char*>(token.access_secret->data()),
                                       token.access_secret->size()));
    w.raw("a", secret);
  }
  return std::string(kTokenPrefix) + base64url_encode(w.finish());
}

std::string build_token(const PublicKey& server_key, const HomeRelayRegion& home,
                        const std::optional<AccessSecret>& access_secret) {
  Token token;
  token.server_key = server_key;
  token.access_secret = access_secret;
  TokenRegion region;
  for (const HomeRelayNode& relay : home.nodes) {
    // Only nodes that are not STUN-only go into the single region. Their region_id is zeroed, and
    // the name is cleared when there is a host, so MapWriter omits both and parse_token rebuilds
    // them.
    if (relay.stun_only) continue;
    TokenNode node = relay.node;
    node.region_id = 0;
    if (!node.host.empty()) node.name.clear();
    region.nodes.push_back(std::move(node));
  }
  token.regions.push_back(std::move(region));
  return encode_token(token);
}

Result<Token> parse_token(std::string_view text) {
  if (text.size() < 2 || text.substr(0, 2) != kTokenPrefix) {
    return Error{"server address doesn't start with \"" + std::string(kTokenPrefix) + "\""};
  }
  // Each stage's error is wrapped with the stage's name, base64 decode or CBOR unmarshal.
  auto bytes = base64url_decode(text.substr(2));
  if (!bytes.is_ok()) return Error{"base64 decode: " + bytes.message()};
  auto value = cbor::decode(bytes.value());
  if (!value.is_ok()) return Error{"CBOR unmarshal: " + value.message()};
  Token token;
  if (Status s = read_token(value.value(), token); !s.is_ok())
    return Error{"CBOR unmarshal: " + s.message()};
  // Defaults are applied only after the whole map has been read successfully.
  apply_defaults(token);
  return token;
}

}  // namespace corvane::tunnel
