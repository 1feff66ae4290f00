#include "corvane/shellkit/listener_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "corvane/shellkit/process.h"
#include "corvane/shellkit/unique_fd.h"

using namespace corvane::shellkit;

namespace {

constexpr const char* kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

std::string row(const std::string& local, const std::string& state, const std::string& inode) {
  return "   0: " + local + " 00000000:0000 " + state +
         " 00000000:00000000 00:00000000 00000000  1000        0 " + inode +
         " 1 0000000000000000 100 0 0 10 0\n";
}

// A socket listening on 127.0.0.1 on a port the kernel picks.
struct LoopbackListener {
  UniqueFd fd{::socket(AF_INET, SOCK_STREAM, 0)};
  std::uint16_t port = 0;
  LoopbackListener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::listen(fd.get(), 4) == 0 &&
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
};

}  // namespace

TEST(LoopbackListeners, TheSocketsThatTakeAConnectionToTheAddress) {
  // 0x1D32 is 7474; 0100007F is 127.0.0.1 as this machine prints it.
  const std::string loopback = "0100007F:1D32";
  const std::string tcp = std::string(kHeader) + row(loopback, "0A", "101") +
                          row("0100007F:1D33", "0A", "102") +  // another port
                          row(loopback, "01", "103") +         // a connection, not a listener
                          row("00000000:1D32", "0A", "104") +  // wildcard, behind the exact one
                          row("0101A8C0:1D32", "0A", "105");   // another address
  const std::string tcp6 = std::string(kHeader) +
                           row("0000000000000000FFFF00000100007F:1D32", "0A", "106") +
                           row("00000000000000000000000000000000:1D32", "0A", "107");
  EXPECT_EQ(loopback_listeners(7474, tcp, tcp6), (std::vector<ino_t>{101, 106}));
  // With nothing bound to the address itself, the wildcard listeners take it.
  EXPECT_EQ(loopback_listeners(
                7474, std::string(kHeader) + row("00000000:1D32", "0A", "104"),
                std::string(kHeader) + row("00000000000000000000000000000000:1D32", "0A", "107")),
            (std::vector<ino_t>{104, 107}));
  EXPECT_TRUE(loopback_listeners(7476, tcp, tcp6).empty());
  EXPECT_TRUE(loopback_listeners(7474, "", "").empty());
  EXPECT_TRUE(loopback_listeners(7474, "garbage\n   0: 0100007F:1D32\n", "").empty());
}

TEST(LoopbackListenerOwner, TheTreeThatHoldsTheSocketOrAnotherProgram) {
  // Started before the socket exists, so it holds no copy of it.
  SpawnRequest request;
  request.program = "sleep";
  request.args = {"30"};
  request.own_process_group = true;
  auto other = spawn_process(request);
  ASSERT_TRUE(other) << other.error();
  LoopbackListener listener;
  ASSERT_NE(listener.port, 0);
  EXPECT_EQ(loopback_listener_owner(listener.port, ::getpid()), ListenerOwner::tree);
  EXPECT_EQ(loopback_listener_owner(listener.port, other->pid()), ListenerOwner::other);
  // A child holding it counts for the tree of its parent.
  SpawnRequest holder;
  holder.program = "sleep";
  holder.args = {"30"};
  holder.stdout_fd = listener.fd.get();  // passed on purpose: nothing else is inherited
  auto child = spawn_process(holder);
  ASSERT_TRUE(child) << child.error();
  (void)other->kill();
  (void)other->wait();
  listener.fd.reset();
  // Only the child holds it now; the test process is still its parent.
  EXPECT_EQ(loopback_listener_owner(listener.port, ::getpid()), ListenerOwner::tree);
  EXPECT_EQ(loopback_listener_owner(listener.port, child->pid()), ListenerOwner::tree);
  (void)child->kill();
  (void)child->wait();
  EXPECT_EQ(loopback_listener_owner(listener.port, ::getpid()), ListenerOwner::nobody);
}
