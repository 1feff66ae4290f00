// CPU of one check of who holds the runtime's listening socket, for process
// trees of the sizes a runtime that drives agents reaches: the check while
// nothing changes (the holder remembered) beside a check with nothing
// remembered (the whole tree's descriptors scanned).
//
//   build/default/desktop/app/bench/corvane_listener_watch_bench
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "corvane/shellkit/listener_owner.h"

namespace {

using corvane::shellkit::ListenerOwner;
using corvane::shellkit::ListenerWatch;

// `processes` children of this process, each holding `descriptors`
// descriptors; the last one holds a socket listening on a loopback port.
class Tree {
 public:
  Tree(int processes, int descriptors) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    port_ = ntohs(a.sin_port);
    int ready[2];
    if (::pipe(ready) != 0) std::abort();
    for (int i = 0; i < processes; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        rlimit limit{static_cast<rlim_t>(descriptors + 64), static_cast<rlim_t>(descriptors + 64)};
        ::setrlimit(RLIMIT_NOFILE, &limit);
        if (i != processes - 1) ::close(listener);
        int null = ::open("/dev/null", O_RDONLY);
        for (int d = 0; d < descriptors; ++d) ::dup(null);
        (void)!::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
      }
      children_.push_back(pid);
    }
    char c;
    for (int i = 0; i < processes; ++i) (void)!::read(ready[0], &c, 1);
    ::close(ready[0]);
    ::close(ready[1]);
    ::close(listener);  // only the last child holds it now
  }
  ~Tree() {
    for (pid_t pid : children_) ::kill(pid, SIGKILL);
    for (pid_t pid : children_) ::waitpid(pid, nullptr, 0);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  std::vector<pid_t> children_;
};

void check(benchmark::State& state, bool remembered) {
  Tree tree(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  ListenerWatch watch(tree.port());
  if (watch.check(::getpid()).owner != ListenerOwner::tree) state.SkipWithError("not the tree's");
  for (auto _ : state) {
    ListenerOwner owner = remembered ? watch.check(::getpid()).owner
                                     : ListenerWatch(tree.port()).check(::getpid()).owner;
    benchmark::DoNotOptimize(owner);
  }
}

void Remembered(benchmark::State& state) {
  check(state, true);
}
void Scanned(benchmark::State& state) {
  check(state, false);
}

// {processes, descriptors each}: a plain runtime, one with 5,000 descriptors,
// 50 and 200 processes with 200,000 in all, and 50 processes of 5,000 each.
void sizes(benchmark::internal::Benchmark* b) {
  b->Args({1, 30})->Args({1, 5000})->Args({50, 4000})->Args({200, 1000})->Args({50, 5000});
  b->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(Remembered)->Apply(sizes);
BENCHMARK(Scanned)->Apply(sizes);
BENCHMARK_MAIN();
