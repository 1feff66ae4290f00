#include "corvane/shellkit/listener_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "corvane/base/unique_fd.h"
#include "corvane/shellkit/process.h"

using namespace corvane;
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
  ASSERT_TRUE(other) << other.message();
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
  ASSERT_TRUE(child) << child.message();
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

namespace {

// This thread without CAP_SYS_PTRACE (threads started from it inherit that),
// so a process that is not dumpable cannot be inspected, as for a user who is
// not root; back when it ends.
class WithoutPtrace {
 public:
  WithoutPtrace() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    ::syscall(SYS_capget, &header_, saved_);
    __user_cap_data_struct dropped[2] = {saved_[0], saved_[1]};
    dropped[0].effective &= ~(1u << CAP_SYS_PTRACE);
    ::syscall(SYS_capset, &header_, dropped);
  }
  ~WithoutPtrace() { ::syscall(SYS_capset, &header_, saved_); }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
};

// A process that holds `listener` and is not dumpable (as after the exec of a
// program with file capabilities); it waits until killed.
pid_t hidden_holder(int listener, bool dumpable) {
  int ready[2];
  EXPECT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!dumpable) ::prctl(PR_SET_DUMPABLE, 0);
    (void)listener;
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  (void)!::read(ready[0], &c, 1);
  ::close(ready[0]);
  ::close(ready[1]);
  return pid;
}

}  // namespace

// A socket found in no process that could be read is ours when a process of
// the tree could not be read and the socket is of our uid. The check
// remembers where it found the socket.
TEST(ListenerWatch, ASocketInATreeProcessThatCannotBeInspectedIsTheTrees) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to give up CAP_SYS_PTRACE";
  LoopbackListener listener;
  ASSERT_NE(listener.port, 0);
  pid_t holder = hidden_holder(listener.fd.get(), false);
  listener.fd.reset();  // only the hidden process holds it
  {
    WithoutPtrace unprivileged;
    ListenerWatch watch(listener.port);
    // The tree is the hidden process under this one.
    EXPECT_EQ(watch.check(::getpid()).owner, ListenerOwner::tree);
    EXPECT_EQ(watch.check(::getpid()).owner, ListenerOwner::tree);  // remembered
  }
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
}

namespace {

// A forked child that runs `setup`, reports what it returns and waits until
// killed; the file descriptors of this process are its own too.
struct Forked {
  pid_t pid = -1;
  std::uint16_t reported = 0;
  explicit Forked(const std::function<std::uint16_t()>& setup) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid = ::fork();
    if (pid == 0) {
      std::uint16_t value = setup();
      (void)!::write(ready[1], &value, sizeof value);
      ::pause();
      ::_exit(0);
    }
    (void)!::read(ready[0], &reported, sizeof reported);
    ::close(ready[0]);
    ::close(ready[1]);
  }
  ~Forked() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// Without CAP_SYS_PTRACE in its permitted set, a root process can be read by
// a checker without it (WithoutPtrace), as a user's own programs are.
void give_up_ptrace() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[2]{};
  ::syscall(SYS_capget, &header, caps);
  caps[0].effective &= ~(1u << CAP_SYS_PTRACE);
  caps[0].permitted &= ~(1u << CAP_SYS_PTRACE);
  ::syscall(SYS_capset, &header, caps);
}

}  // namespace

// A process of the tree that cannot be inspected does not make every socket
// ours: one held by a program outside the tree that can be read is that
// program's, and one of another uid is another program's too.
TEST(ListenerWatch, AHiddenTreeProcessDoesNotMakeAnotherProgramsSocketTheTrees) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to give up CAP_SYS_PTRACE and to take uid 65534";
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Forked>()> holder;  // reports the port it holds
    bool named;                                       // the holder can be named
  } cases[] = {
      {"an inspectable program outside the tree, of our uid",
       [] {
         LoopbackListener listener;
         return std::make_unique<Forked>([&] {
           give_up_ptrace();
           return listener.port;
         });
       },
       true},
      {"a socket of another uid that no readable process holds",
       [] {
         return std::make_unique<Forked>([] {
           if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
             return std::uint16_t{0};
           return (new LoopbackListener)->port;  // held until the child is killed
         });
       },
       false},
  };
  // The tree: a process under this one that cannot be inspected, holding nothing.
  Forked hidden([] {
    ::prctl(PR_SET_DUMPABLE, 0);
    return std::uint16_t{1};
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto holder = c.holder();
    ASSERT_NE(holder->reported, 0);
    WithoutPtrace unprivileged;
    ListenerWatch watch(holder->reported);
    auto check = watch.check(hidden.pid);
    EXPECT_EQ(check.owner, ListenerOwner::other);
    EXPECT_EQ(check.holder ? check.holder->pid : -1, c.named ? holder->pid : -1);
    EXPECT_EQ(watch.check(hidden.pid).owner, ListenerOwner::other);  // and again
  }
}
