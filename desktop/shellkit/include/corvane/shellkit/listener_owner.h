#pragma once
// Who holds the TCP socket that takes connections to a loopback port: a
// program answering on the port is only trusted as ours when the listening
// socket is among the descriptors of our child's process tree. Linux: the
// listening sockets come from /proc/net/tcp and /proc/net/tcp6 of this
// network namespace, the tree from /proc.
#include <sys/types.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace corvane::shellkit {

enum class ListenerOwner {
  nobody,  // nothing listens there
  tree,    // every socket that may take the connection belongs to the tree
  other,   // some other process holds one
};

// For 127.0.0.1:`port`: the sockets bound to that address, else those bound
// to a wildcard address (0.0.0.0, ::) that take its connections. The tree is
// `root`, its descendants and the members of the process group it leads.
ListenerOwner loopback_listener_owner(std::uint16_t port, pid_t root);

// The inodes of those sockets (empty when nothing listens), from the text of
// /proc/net/tcp and /proc/net/tcp6.
std::vector<ino_t> loopback_listeners(std::uint16_t port, std::string_view tcp,
                                      std::string_view tcp6);

}  // namespace corvane::shellkit
