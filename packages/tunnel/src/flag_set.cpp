/*
 * Parses command-line flags and unsigned integers. Each registered Flag keeps a setter closure
 * that writes through the caller's pointer. parse walks the arguments, finds each flag by exact
 * name and passes its value to the setter. On failure, the message and usage text go to the output
 * before the error is returned, and the arguments after the flags are kept in remaining.
 */
#include "flag_set.h"

#include <algorithm>
#include <limits>

#include "text.h"

namespace corvane::tunnel {
namespace {

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Underscores must sit between digits (a base prefix counts as a digit).
bool underscores_ok(std::string_view s) {
  // saw records the last character class: '^' at the start, '0' after a digit, '_' after an
  // underscore, '!' after anything else. For example, 1__0 fails at its second underscore and 1_
  // fails at the end.
  char saw = '^';
  std::size_t i = 0;
  bool hex = false;
  // A base prefix counts as a digit, so 0x_ff passes; a bare leading 0 is only a digit.
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = lower(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

Result<std::uint64_t> parse_uint(std::string_view text) {
  const Error syntax{"parse error"};
  const Error range{"value out of range"};
  if (text.empty()) return syntax;
  std::string_view digits = text;
  unsigned base = 10;
  // A base prefix needs at least one character after it. Otherwise a leading 0 means octal with
  // the 0 dropped, so "0" alone is 0 and "0x" fails because x is not an octal digit.
  if (digits[0] == '0') {
    if (digits.size() >= 3 && lower(digits[1]) == 'b') {
      base = 2;
      digits.remove_prefix(2);
    } else if (digits.size() >= 3 && lower(digits[1]) == 'o') {
      base = 8;
      digits.remove_prefix(2);
    } else if (digits.size() >= 3 && lower(digits[1]) == 'x') {
      base = 16;
      digits.remove_prefix(2);
    } else {
      base = 8;
      digits.remove_prefix(1);
    }
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // For base 10 the cutoff is 1844674407370955162, and any n at or above it overflows when
  // multiplied. The sum check below catches overflow from the last digit, e.g. in
  // 18446744073709551616.
  const std::uint64_t cutoff = kMax / base + 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (char c : digits) {
    unsigned d = 0;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return syntax;
    }
    if (d >= base) return syntax;
    if (n >= cutoff) return range;
    n *= base;
    const std::uint64_t next = n + d;
    if (next < n) return range;
    n = next;
  }
  // Underscores are skipped during conversion; their placement is checked afterwards on the whole
  // text, prefix included.
  if (underscores && !underscores_ok(text)) return syntax;
  return n;
}

FlagSet::FlagSet(std::string name, std::function<void(std::string_view)> output)
    : name_(std::move(name)), output_(std::move(output)) {}

void FlagSet::add_uint(std::string name, std::uint64_t* target, std::string help) {
  flags_.push_back(
      {std::move(name), std::move(help), "uint", [target](std::string_view v) -> Status {
         *target = TRY(parse_uint(v));
         return {};
       }});
}

void FlagSet::add_string(std::string name, std::string* target, std::string help) {
  flags_.push_back(
      {std::move(name), std::move(help), "string", [target](std::string_view v) -> Status {
         *target = std::string(v);
         return {};
       }});
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string FlagSet::usage() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + name_ + ":\n";
  for (const Flag* f : sorted) {
    std::string entry = "  -" + f->name + " " + f->type_name;
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    std::string help = f->help;
    // pos += 6 steps past the inserted six-character separator, so its own line feed is not
    // matched again.
    for (std::size_t pos = 0; (pos = help.find('\n', pos)) != std::string::npos; pos += 6) {
      help.replace(pos, 1, "\n    \t");
    }
    out += entry + help + "\n";
  }
  return out;
}

Status FlagSet::fail(std::string message) {
  output_(message + "\n");
  output_(usage());
  return Error{std::move(message)};
}

Status FlagSet::parse(const std::vector<std::string>& args) {
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" or any non-flag ends flag parsing and stays among the remaining arguments.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    ++i;
    bool has_value = false;
    std::string value;
    const std::size_t eq = name.find('=', 1);
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      has_value = true;
      name.resize(eq);
    }
    const Flag* flag = find(name);
    if (flag == nullptr) {
      // help and h are built in only while no flag of that name is registered. They print the
      // usage without an error message.
      if (name == "help" || name == "h") {
        output_(usage());
        return Error{std::string(kHelpRequested)};
      }
      return fail("flag provided but not defined: -" + name);
    }
    // Without =, the next argument is taken as the value even if it starts with a dash, so
    // -node-port -5 fails as a parse error.
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return fail("flag needs an argument: -" + name);
    if (Status set = flag->set(value); !set.is_ok()) {
      return fail("invalid value " + quote(value) + " for flag -" + name + ": " + set.message());
    }
  }
  remaining_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace corvane::tunnel
