/*
 * Finds a process's descendants from a snapshot of /proc. read_proc parses each numeric entry's
 * stat file into pid, parent and group, dropping processes that vanish during the scan.
 * descendants_in walks the parent links down from a root. tree_of adds the root and every member
 * of the process group whose id equals the root's pid, then sorts the result and removes
 * duplicates.
 */
#include "process_tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <string>

#include "corvane/base/unique_fd.h"

namespace corvane::subreaper {

namespace {

// Field `index` after the command name: 1 is the state, 2 the parent, 3 the group.
std::optional<pid_t> stat_field(std::string_view stat, int index) {
  // "<pid> (<comm>) <state> <ppid> <pgrp> ..."
  auto close = stat.rfind(')');
  // The last ')' is used because the command name may itself contain spaces and parentheses.
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  auto field = [&]() -> std::string_view {
    auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return {};
    rest.remove_prefix(start);
    auto end = rest.find(' ');
    std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    return word;
  };
  // For example, with "42 (a b) S 1 42" and index 2, the first field read is "S", and the loop
  // then reads once more and gets "1". With index 3 it reads twice and gets "42".
  if (field().empty()) return std::nullopt;  // state
  std::string_view text;
  for (int i = 1; i < index; ++i) text = field();
  pid_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Text that is not wholly a number, or a missing field, gives nullopt.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The text of a /proc stat file; empty when the process has gone meanwhile
// (a read can fail then, which a stream would throw for).
std::string stat_text(const std::filesystem::path& path) {
  corvane::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {};
  char buffer[1024];
  // This is a single read of up to 1024 bytes; the fields used come near the start of the file.
  ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

struct ProcEntry {
  pid_t pid;
  pid_t parent;
  pid_t group;
};

std::vector<ProcEntry> read_proc() {
  std::vector<ProcEntry> entries;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    pid_t pid = 0;
    auto [last, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc() || last != name.data() + name.size()) continue;
    std::string stat = stat_text(it->path() / "stat");
    auto parent = parent_from_stat(stat);
    if (!parent) continue;
    // A missing group is stored as -1, which no root pid matches.
    entries.push_back({pid, *parent, group_from_stat(stat).value_or(-1)});
  }
  return entries;
}

std::vector<pid_t> descendants_in(const std::vector<ProcEntry>& entries, pid_t root) {
  // Maps each parent to its children, so each step of the walk looks up one pid's children.
  std::multimap<pid_t, pid_t> children;
  for (const auto& e : entries) children.emplace(e.parent, e.pid);
  std::vector<pid_t> out;
  // The walk uses an explicit stack. The root itself is never in the result, and the order follows
  // the walk, not the pid.
  std::vector<pid_t> pending{root};
  while (!pending.empty()) {
    pid_t parent = pending.back();
    pending.pop_back();
    auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      out.push_back(it->second);
      pending.push_back(it->second);
    }
  }
  return out;
}

}  // namespace

std::optional<pid_t> parent_from_stat(std::string_view stat) {
  return stat_field(stat, 2);
}

std::optional<pid_t> group_from_stat(std::string_view stat) {
  return stat_field(stat, 3);
}

std::vector<pid_t> descendants_of(pid_t root) {
  return descendants_in(read_proc(), root);
}

std::vector<pid_t> tree_of(pid_t root) {
  auto entries = read_proc();
  std::vector<pid_t> tree = descendants_in(entries, root);
  tree.push_back(root);
  for (const auto& e : entries) {
    if (e.group == root) tree.push_back(e.pid);
  }
  std::sort(tree.begin(), tree.end());
  tree.erase(std::unique(tree.begin(), tree.end()), tree.end());
  return tree;
}

}  // namespace corvane::subreaper
