/*
 * Parses, compares and prints semantic version strings of the form major.minor.patch, with an
 * optional -pre-release and +build. Parsing splits off build at the first '+', then pre-release at
 * the first '-', then reads three decimal numbers without leading zeros. Precedence compares the
 * three numbers, then the pre-release identifiers one at a time, and ignores build.
 */
#include "corvane/shellkit/semver.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace corvane::shellkit {
namespace {

// "0" passes, but "01", "", "1a" and values beyond 64 bits fail.
bool parse_number(std::string_view text, std::uint64_t& out) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

// Requires non-empty dot-separated parts made of [0-9A-Za-z-], so "alpha..1" and "" fail; leading
// zeros in numeric parts are accepted here.
bool valid_identifiers(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    auto dot = text.find('.', start);
    auto part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      bool ok =
          (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    // Everything after the first '+', so "1.0.0+a+b" fails because '+' is not an allowed
    // character.
    v.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build)) return std::nullopt;
    text = text.substr(0, plus);
  }
  // Hyphens after the first one stay in the pre-release: "1.0.0-rc-1" gives rc-1.
  auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    if (!valid_identifiers(v.pre_release)) return std::nullopt;
    text = text.substr(0, dash);
  }
  auto d1 = text.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  auto d2 = text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  if (!parse_number(text.substr(0, d1), v.major) ||
      !parse_number(text.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(text.substr(d2 + 1), v.patch)) {
    return std::nullopt;
  }
  return v;
}

namespace {

// An empty identifier is not numeric.
bool is_numeric(std::string_view id) {
  for (char c : id) {
    if (c < '0' || c > '9') return false;
  }
  return !id.empty();
}

int compare_identifier(std::string_view a, std::string_view b) {
  bool an = is_numeric(a);
  bool bn = is_numeric(b);
  if (an && bn) {
    // Without leading zeros, a longer digit run is the larger number; this also
    // holds for runs too long for an integer.
    std::string_view at = a.substr(std::min(a.find_first_not_of('0'), a.size() - 1));
    std::string_view bt = b.substr(std::min(b.find_first_not_of('0'), b.size() - 1));
    if (at.size() != bt.size()) return at.size() < bt.size() ? -1 : 1;
    return at.compare(bt) < 0 ? -1 : (at == bt ? 0 : 1);
  }
  if (an != bn) return an ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
  int c = a.compare(b);
  return c < 0 ? -1 : (c == 0 ? 0 : 1);
}

}  // namespace

int compare_precedence(const SemVer& a, const SemVer& b) {
  // The three numbers decide first, in order.
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // A pre-release ranks below its release.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    if (a.pre_release.empty() == b.pre_release.empty()) return 0;
    return a.pre_release.empty() ? 1 : -1;
  }
  std::string_view ra = a.pre_release;
  std::string_view rb = b.pre_release;
  while (true) {
    auto da = ra.find('.');
    auto db = rb.find('.');
    // "alpha.1" against "alpha.beta": alpha ties, then numeric 1 ranks below beta, giving -1.
    if (int c = compare_identifier(ra.substr(0, da), rb.substr(0, db)); c != 0) return c;
    bool a_done = da == std::string_view::npos;
    bool b_done = db == std::string_view::npos;
    // When all shared parts tie, the shorter list ranks lower: "alpha" < "alpha.1".
    if (a_done || b_done) return a_done == b_done ? 0 : (a_done ? -1 : 1);
    ra.remove_prefix(da + 1);
    rb.remove_prefix(db + 1);
  }
}

std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) s += "-" + pre_release;
  // The build part is printed even though precedence ignores it.
  if (!build.empty()) s += "+" + build;
  return s;
}

}  // namespace corvane::shellkit
