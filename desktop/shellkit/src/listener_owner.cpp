#include "corvane/shellkit/listener_owner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <string>

#include "corvane/shellkit/unique_fd.h"
#include "process_tree.h"

namespace corvane::shellkit {
namespace {

constexpr std::string_view kListenState = "0A";

std::string read_text(const std::string& path) {
  std::string text;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return text;
  char buffer[16384];
  ssize_t n;
  while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

template <typename T>
bool parse_hex(std::string_view text, T& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  while (true) {
    auto start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) return out;
    line.remove_prefix(start);
    auto end = line.find(' ');
    out.push_back(line.substr(0, end));
    if (end == std::string_view::npos) return out;
    line.remove_prefix(end);
  }
}

enum class Bound { elsewhere, exact, wildcard };

// The kernel prints each 32-bit word of the address as the number its bytes
// make in this machine's order, so the words compare with htonl values.
Bound classify(std::string_view address) {
  if (address.size() % 8 != 0) return Bound::elsewhere;
  std::vector<std::uint32_t> word(address.size() / 8);
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (!parse_hex(address.substr(i * 8, 8), word[i])) return Bound::elsewhere;
  }
  if (std::all_of(word.begin(), word.end(), [](std::uint32_t w) { return w == 0; }))
    return Bound::wildcard;
  const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
  if (word.size() == 1) return word[0] == loopback ? Bound::exact : Bound::elsewhere;
  // ::ffff:127.0.0.1
  if (word.size() == 4 && word[0] == 0 && word[1] == 0 && word[2] == htonl(0xffff) &&
      word[3] == loopback)
    return Bound::exact;
  return Bound::elsewhere;
}

void collect(std::string_view table, std::uint16_t port, std::vector<ino_t>& exact,
             std::vector<ino_t>& wildcard) {
  while (!table.empty()) {
    auto end = table.find('\n');
    auto fields = words(table.substr(0, end));
    table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    if (fields.size() < 10 || fields[3] != kListenState) continue;
    auto colon = fields[1].rfind(':');
    std::uint16_t bound_port = 0;
    ino_t inode = 0;
    if (colon == std::string_view::npos || !parse_hex(fields[1].substr(colon + 1), bound_port) ||
        bound_port != port)
      continue;
    auto [last, error] = std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), inode);
    if (error != std::errc() || inode == 0) continue;
    switch (classify(fields[1].substr(0, colon))) {
      case Bound::exact:
        exact.push_back(inode);
        break;
      case Bound::wildcard:
        wildcard.push_back(inode);
        break;
      case Bound::elsewhere:
        break;
    }
  }
}

// Removes from `wanted` every socket inode among the descriptors of `pid`.
void strike_held(pid_t pid, std::vector<ino_t>& wanted) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir(folder.c_str()), &::closedir);
  if (!fds) return;  // gone, or another user's
  char target[64];
  while (dirent* e = ::readdir(fds.get())) {
    if (e->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(::dirfd(fds.get()), e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    std::string_view link(target, static_cast<std::size_t>(n));
    if (!link.starts_with("socket:[") || !link.ends_with("]")) continue;
    ino_t inode = 0;
    link = link.substr(8, link.size() - 9);
    auto [last, error] = std::from_chars(link.data(), link.data() + link.size(), inode);
    if (error != std::errc()) continue;
    std::erase(wanted, inode);
    if (wanted.empty()) return;
  }
}

}  // namespace

std::vector<ino_t> loopback_listeners(std::uint16_t port, std::string_view tcp,
                                      std::string_view tcp6) {
  std::vector<ino_t> exact;
  std::vector<ino_t> wildcard;
  collect(tcp, port, exact, wildcard);
  collect(tcp6, port, exact, wildcard);
  // A connection goes to a socket bound to its very address before a wildcard one.
  return exact.empty() ? wildcard : exact;
}

ListenerOwner loopback_listener_owner(std::uint16_t port, pid_t root) {
  auto wanted = loopback_listeners(port, read_text("/proc/net/tcp"), read_text("/proc/net/tcp6"));
  if (wanted.empty()) return ListenerOwner::nobody;
  if (root <= 0) return ListenerOwner::other;
  for (pid_t pid : subreaper::tree_of(root)) {
    strike_held(pid, wanted);
    if (wanted.empty()) return ListenerOwner::tree;
  }
  return ListenerOwner::other;
}

}  // namespace corvane::shellkit
