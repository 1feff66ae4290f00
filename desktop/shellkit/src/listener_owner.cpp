/*
 * Finds the TCP sockets listening on a port on loopback, using the text of /proc/net/tcp and tcp6,
 * and decides whose they are. Exactly bound sockets win over wildcard ones. ListenerWatch::check
 * matches socket inodes against the descriptor links of each process in a tree. It caches where
 * each socket was seen, tagged with the holder's start time, so a later check can confirm
 * ownership without rescanning. Sockets that cannot be placed are attributed to the tree only if
 * some tree process was unreadable and the sockets belong to this user. Otherwise another process
 * holding them is named if one can be read.
 */
#include "corvane/shellkit/listener_owner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <string>

#include "corvane/base/unique_fd.h"
#include "process_tree.h"

namespace corvane::shellkit {
namespace {

// Value of the state column for a listening socket, as printed in hex.
constexpr std::string_view kListenState = "0A";

// Reads until end of file and returns whatever was read; a file that cannot be opened gives an
// empty string.
std::string read_text(const std::string& path) {
  std::string text;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return text;
  char buffer[16384];
  ssize_t n;
  while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

// The whole text must be the number: "1F90" in base 16 gives 8080, while "", "12x" or an
// out-of-range value fail.
template <typename T>
bool parse_number(std::string_view text, T& value, int base = 10) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// Splits on spaces, collapsing runs and ignoring leading and trailing ones: "  a  b " gives {"a",
// "b"}.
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
    if (!parse_number(address.substr(i * 8, 8), word[i], 16)) return Bound::elsewhere;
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

// The header line is skipped because its fourth field is "st", not the listen state. The port is
// the hex after the last colon: "0100007F:1F90" is port 8080.
void collect(std::string_view table, std::uint16_t port, std::vector<ListeningSocket>& exact,
             std::vector<ListeningSocket>& wildcard) {
  while (!table.empty()) {
    auto end = table.find('\n');
    auto fields = words(table.substr(0, end));
    // A last line without a newline is still parsed, and the loop ends once it is consumed.
    table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    if (fields.size() < 10 || fields[3] != kListenState) continue;
    auto colon = fields[1].rfind(':');
    std::uint16_t bound_port = 0;
    ListeningSocket socket;
    if (colon == std::string_view::npos ||
        !parse_number(fields[1].substr(colon + 1), bound_port, 16) || bound_port != port)
      continue;
    // Fields 7 and 9 are uid and inode. Inode 0 is rejected because socket_inode uses 0 to mean
    // "no socket".
    if (!parse_number(fields[9], socket.inode) || socket.inode == 0 ||
        !parse_number(fields[7], socket.uid))
      continue;
    switch (classify(fields[1].substr(0, colon))) {
      case Bound::exact:
        exact.push_back(socket);
        break;
      case Bound::wildcard:
        wildcard.push_back(socket);
        break;
      case Bound::elsewhere:
        break;
    }
  }
}

bool denied(int error) {
  return error == EACCES || error == EPERM;
}

// The socket inode a descriptor link names ("socket:[1234]"), or 0.
ino_t socket_inode(std::string_view link) {
  if (!link.starts_with("socket:[") || !link.ends_with("]")) return 0;
  ino_t inode = 0;
  // Cuts the 8-character prefix and the closing bracket: "socket:[1234]" has 13 characters, and
  // substr(8, 4) is "1234".
  return parse_number(link.substr(8, link.size() - 9), inode) ? inode : 0;
}

// The start time of `pid` (field 22 of its stat), empty when it has gone.
std::string start_time(pid_t pid) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  // Splitting after the last ')' skips a command name that contains spaces or parentheses. Field
  // 22 is then index 19, since the remainder starts at field 3.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  auto fields = words(std::string_view(stat).substr(close + 1));
  return fields.size() > 19 ? std::string(fields[19]) : std::string();
}

std::string command_name(pid_t pid) {
  std::string name = read_text("/proc/" + std::to_string(pid) + "/comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

struct Found {
  ino_t inode;
  int fd;
};

// hidden means permission was denied; gone covers any other failure to open the descriptor folder.
enum class Inspected { read, hidden, gone };

// The wanted sockets among the descriptors of `pid`, each with the descriptor.
Inspected find_held(pid_t pid, const std::vector<ListeningSocket>& wanted,
                    std::vector<Found>& found) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir(folder.c_str()), &::closedir);
  if (!fds) return denied(errno) ? Inspected::hidden : Inspected::gone;
  char target[64];
  while (dirent* e = ::readdir(fds.get())) {
    // Skips the "." and ".." entries.
    if (e->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(::dirfd(fds.get()), e->d_name, target, sizeof target - 1);
    // One denied link marks the whole process hidden, and check then ignores anything already
    // found for it.
    if (n < 0 && denied(errno)) return Inspected::hidden;
    if (n <= 0) continue;
    ino_t inode = socket_inode(std::string_view(target, static_cast<std::size_t>(n)));
    if (inode == 0) continue;
    if (std::any_of(wanted.begin(), wanted.end(), [&](const auto& s) { return s.inode == inode; }))
      found.push_back({inode, std::atoi(e->d_name)});
  }
  return Inspected::read;
}

// Drops every wanted socket whose inode was found.
void strike(std::vector<ListeningSocket>& wanted, const std::vector<Found>& found) {
  std::erase_if(wanted, [&](const ListeningSocket& s) {
    return std::any_of(found.begin(), found.end(),
                       [&](const Found& f) { return f.inode == s.inode; });
  });
}

// An inspectable process outside `tree` that holds one of `wanted`.
std::optional<ListenerHolder> holder_outside(const std::vector<ListeningSocket>& wanted,
                                             const std::vector<pid_t>& tree) {
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
  if (!proc) return std::nullopt;
  while (dirent* e = ::readdir(proc.get())) {
    pid_t pid = 0;
    if (!parse_number(std::string_view(e->d_name), pid)) continue;
    // Tree processes are passed over. The first readable holder in /proc order is returned, and
    // unreadable processes are skipped.
    if (std::find(tree.begin(), tree.end(), pid) != tree.end()) continue;
    std::vector<Found> found;
    if (find_held(pid, wanted, found) == Inspected::read && !found.empty())
      return ListenerHolder{pid, command_name(pid)};
  }
  return std::nullopt;
}

}  // namespace

std::vector<ListeningSocket> loopback_listening_sockets(std::uint16_t port, std::string_view tcp,
                                                        std::string_view tcp6) {
  std::vector<ListeningSocket> exact;
  std::vector<ListeningSocket> wildcard;
  collect(tcp, port, exact, wildcard);
  collect(tcp6, port, exact, wildcard);
  // A connection goes to a socket bound to its very address before a wildcard one.
  return exact.empty() ? wildcard : exact;
}

std::vector<ino_t> loopback_listeners(std::uint16_t port, std::string_view tcp,
                                      std::string_view tcp6) {
  std::vector<ino_t> inodes;
  for (const auto& socket : loopback_listening_sockets(port, tcp, tcp6))
    inodes.push_back(socket.inode);
  return inodes;
}

// A cached entry counts only if the holder's start time is unchanged, which rules out a reused
// pid. An entry from an unreadable process has fd -1 and is trusted while that process lives.
// Otherwise the same descriptor must still link to the same inode.
bool ListenerWatch::still_there(const ListeningSocket& socket) const {
  for (const auto& seen : seen_) {
    if (seen.inode != socket.inode || start_time(seen.pid) != seen.start) continue;
    if (seen.fd < 0) return true;  // that process is still there, and still cannot be read
    char target[64];
    std::string link = "/proc/" + std::to_string(seen.pid) + "/fd/" + std::to_string(seen.fd);
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 &&
        socket_inode(std::string_view(target, static_cast<std::size_t>(n))) == socket.inode)
      return true;
  }
  return false;
}

// If every current socket is confirmed by the cache, the tree is reported as owner with no scan.
// Otherwise the cache is rebuilt from a fresh walk of the tree.
ListenerCheck ListenerWatch::check(pid_t root) {
  auto sockets =
      loopback_listening_sockets(port_, read_text("/proc/net/tcp"), read_text("/proc/net/tcp6"));
  if (sockets.empty()) {
    seen_.clear();
    return {ListenerOwner::nobody, std::nullopt};
  }
  // Without a root there is no tree, so any listener is another program's. The cache is left as it
  // was.
  if (root <= 0) return {ListenerOwner::other, holder_outside(sockets, {})};
  if (std::all_of(sockets.begin(), sockets.end(), [&](const auto& s) { return still_there(s); }))
    return {ListenerOwner::tree, std::nullopt};

  seen_.clear();
  auto wanted = sockets;
  auto tree = subreaper::tree_of(root);
  std::vector<pid_t> hidden;
  for (pid_t pid : tree) {
    std::vector<Found> found;
    switch (find_held(pid, wanted, found)) {
      case Inspected::read:
        // Each socket is cached with its holder's descriptor and start time for the next check's
        // fast path.
        for (const auto& f : found) seen_.push_back({f.inode, pid, f.fd, start_time(pid)});
        strike(wanted, found);
        break;
      case Inspected::hidden:
        hidden.push_back(pid);
        break;
      case Inspected::gone:
        break;
    }
    // Returns as soon as every socket is placed, so the cache holds only what was found up to this
    // point.
    if (wanted.empty()) return {ListenerOwner::tree, std::nullopt};
  }
  // Not among what could be read of the tree: another program's, unless it
  // can only be in what could not be read.
  if (auto holder = holder_outside(wanted, tree)) return {ListenerOwner::other, holder};
  // With no unreadable tree process, or with any leftover socket owned by another uid, the sockets
  // are reported as another program's, unnamed.
  const uid_t us = ::geteuid();
  bool ours = !hidden.empty() &&
              std::all_of(wanted.begin(), wanted.end(), [&](const auto& s) { return s.uid == us; });
  if (!ours) return {ListenerOwner::other, std::nullopt};
  for (const auto& socket : wanted) {
    // Each leftover socket is cached against every unreadable process: one socket and two hidden
    // pids give two entries.
    for (pid_t pid : hidden) seen_.push_back({socket.inode, pid, -1, start_time(pid)});
  }
  return {ListenerOwner::tree, std::nullopt};
}

// Uses a fresh watch, so no cached sightings are used and none are kept.
ListenerOwner loopback_listener_owner(std::uint16_t port, pid_t root) {
  return ListenerWatch(port).check(root).owner;
}

}  // namespace corvane::shellkit
