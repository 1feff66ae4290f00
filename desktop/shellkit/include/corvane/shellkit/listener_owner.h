#pragma once
// Who holds the TCP socket that takes connections to a loopback port: a
// program answering on the port is only trusted as ours when the listening
// socket is among the descriptors of our child's process tree. Linux: the
// listening sockets come from /proc/net/tcp and /proc/net/tcp6 of this
// network namespace, the tree from /proc.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::shellkit {

enum class ListenerOwner {
  nobody,  // nothing listens there
  tree,    // every socket that may take the connection belongs to the tree
  other,   // some other process holds one
};

// The process found holding another program's socket, as far as /proc tells.
struct ListenerHolder {
  pid_t pid = -1;
  std::string name;  // its command name; empty when unknown
};

struct ListenerCheck {
  ListenerOwner owner = ListenerOwner::nobody;
  std::optional<ListenerHolder> holder;  // for `other`, when found
};

// A listening socket: its inode and the uid that owns it.
struct ListeningSocket {
  ino_t inode = 0;
  uid_t uid = 0;
  bool operator==(const ListeningSocket&) const = default;
};

// Checks of one port, one after the other. Each check remembers which
// process of the tree held each socket (and by which descriptor) and looks
// there first next time, so a check while nothing changes costs the same
// whatever the size of the tree; the tree is scanned only when a socket is
// not where it was.
//
// A socket found in no process of the tree counts as the tree's only when a
// process of the tree could not be inspected (not dumpable, as after the exec
// of a program with file capabilities) and the socket belongs to this
// process's uid, and no inspectable process outside the tree holds it.
class ListenerWatch {
 public:
  explicit ListenerWatch(std::uint16_t port) : port_(port) {}
  // For 127.0.0.1:`port`: the sockets bound to that address, else those bound
  // to a wildcard address (0.0.0.0, ::) that take its connections. The tree is
  // `root`, its descendants and the members of the process group it leads;
  // with no root every socket is another program's.
  ListenerCheck check(pid_t root);

 private:
  struct Seen {
    ino_t inode;
    pid_t pid;
    int fd;             // -1: one of the tree's processes that could not be inspected
    std::string start;  // the process's start time, so a reused pid is not taken for it
  };
  bool still_there(const ListeningSocket& socket) const;
  std::uint16_t port_;
  std::vector<Seen> seen_;
};

// One check with nothing remembered.
ListenerOwner loopback_listener_owner(std::uint16_t port, pid_t root);

// The sockets of `port` (empty when nothing listens), from the text of
// /proc/net/tcp and /proc/net/tcp6.
std::vector<ListeningSocket> loopback_listening_sockets(std::uint16_t port, std::string_view tcp,
                                                        std::string_view tcp6);
// Their inodes.
std::vector<ino_t> loopback_listeners(std::uint16_t port, std::string_view tcp,
                                      std::string_view tcp6);

}  // namespace corvane::shellkit
