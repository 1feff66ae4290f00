/*
 * Turns events into single-line JSON objects. ObjectWriter appends comma-separated pairs after an
 * opening brace, append_json_string escapes every string, and format_json_number lays out the path
 * event's latency. encode_event picks the keys for each event kind and closes the brace.
 */
#include "event.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <type_traits>

#include "utf8.h"

namespace corvane::tunnel {
namespace {

constexpr char kHex[] = "0123456789abcdef";

struct ObjectWriter {
  std::string out = "{";
  void key(std::string_view name) {
    // Anything beyond the opening brace means a pair is already written, so a comma goes first.
    if (out.size() > 1) out.push_back(',');
    append_json_string(out, name);
    out.push_back(':');
  }
  void string(std::string_view name, std::string_view value) {
    key(name);
    append_json_string(out, value);
  }
  void optional_string(std::string_view name, const std::optional<std::string>& value) {
    key(name);
    if (value)
      append_json_string(out, *value);
    else
      out += "null";
  }
  void boolean(std::string_view name, bool value) {
    key(name);
    out += value ? "true" : "false";
  }
  void optional_integer(std::string_view name, std::optional<std::int64_t> value) {
    key(name);
    out += value ? std::to_string(*value) : "null";
  }
};

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  while (!text.empty()) {
    const auto b = static_cast<unsigned char>(text[0]);
    if (b < 0x80) {
      text.remove_prefix(1);
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          // Below 0x20, and the characters that are unsafe inside HTML.
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            out += "\\u00";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      continue;
    }
    const DecodedRune r = decode_rune(text);
    if (r.size == 1 && r.rune == kReplacementChar) {
      out += "\\ufffd";
    } else if (r.rune == 0x2028 || r.rune == 0x2029) {
      out += r.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(0, r.size));
    }
    text.remove_prefix(r.size);
  }
  out.push_back('"');
}

std::optional<std::string> format_json_number(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  // Negative zero compares equal here too, so it is written as 0.
  if (value == 0) return std::string("0");
  char buf[64];
  // Scientific format without a precision gives the shortest digits that read back as the same
  // double, e.g. 12.5 gives 1.25e+01.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const double abs = std::fabs(value);
  // Outside the plain range the scientific text is kept as it is, e.g. 1e+21 with its plus sign.
  if (abs < 1e-6 || abs >= 1e21) {
    std::string out(sci);
    // A two-digit negative exponent with a leading zero loses the zero (1e-07 -> 1e-7).
    const std::size_t n = out.size();
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out.erase(n - 2, 1);
    }
    return out;
  }
  // Lay the shortest digits out in plain notation.
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  // Collects the mantissa digits without the point, e.g. 125 from 1.25e+01.
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  // Exponent 1 means two integer digits, so 125 becomes 12.5, while 1.5e+03 pads 15 to 1500.
  if (exponent >= 0) {
    const auto int_digits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_digits) {
      out += digits;
      out.append(int_digits - digits.size(), '0');
    } else {
      out += digits.substr(0, int_digits);
      out.push_back('.');
      out += digits.substr(int_digits);
    }
  } else {
    // A negative exponent puts -exponent-1 zeros after the point, so 1.23e-03 becomes 0.00123.
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

std::optional<std::string> encode_event(const Event& event) {
  ObjectWriter w;
  bool encodable = true;
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        // Keys are written in a fixed order for each kind, with event first.
        if constexpr (std::is_same_v<T, ReadyEvent>) {
          w.string("event", "ready");
          w.string("listenAddr", e.listen_addr);
        } else if constexpr (std::is_same_v<T, ErrorEvent>) {
          w.string("event", "error");
          w.string("stage", e.stage);
          w.string("message", e.message);
        } else if constexpr (std::is_same_v<T, ServingEvent>) {
          w.string("event", "serving");
          w.string("token", e.token);
          w.boolean("keyCreated", e.key_created);
        } else {
          w.string("event", "path");
          w.boolean("direct", e.direct);
          w.optional_string("endpoint", e.endpoint);
          w.optional_integer("derpRegion", e.derp_region);
          w.optional_string("derpCode", e.derp_code);
          const auto latency = format_json_number(e.latency_ms);
          // A NaN or infinite latency drops the whole event; the partly built object is discarded.
          if (!latency) {
            encodable = false;
            return;
          }
          w.key("latencyMs");
          w.out += *latency;
        }
      },
      event);
  if (!encodable) return std::nullopt;
  w.out.push_back('}');
  return w.out;
}

}  // namespace corvane::tunnel
