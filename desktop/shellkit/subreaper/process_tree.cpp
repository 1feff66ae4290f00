#include "process_tree.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace corvane::subreaper {

std::optional<pid_t> parent_from_stat(std::string_view stat) {
  // "<pid> (<comm>) <state> <ppid> ..."
  auto close = stat.rfind(')');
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
  if (field().empty()) return std::nullopt;  // state
  std::string_view ppid = field();
  pid_t value = 0;
  auto [end, error] = std::from_chars(ppid.data(), ppid.data() + ppid.size(), value);
  if (error != std::errc() || end != ppid.data() + ppid.size()) return std::nullopt;
  return value;
}

std::vector<pid_t> descendants_of(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    pid_t pid = 0;
    auto [last, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc() || last != name.data() + name.size()) continue;
    std::ifstream file(it->path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(file)), {});
    if (auto parent = parent_from_stat(stat)) children.emplace(*parent, pid);
  }
  std::vector<pid_t> out;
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

}  // namespace corvane::subreaper
