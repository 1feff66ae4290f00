// Test helper: forks `sleep 300` through the spawner from a short-lived thread,
// prints "child <pid> alive|dead" once that thread has ended, then waits for
// stdin to close (or to be killed).
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "corvane/shellkit/process.h"

using namespace corvane::shellkit;

int main() {
  auto spawner = ProcessSpawner::start();
  if (!spawner) return 2;
  pid_t pid = -1;
  std::thread([&] {
    SpawnRequest request;
    request.program = "sleep";
    request.args = {"300"};
    request.stdin_mode = SpawnRequest::Input::null;
    request.die_with_parent = true;
    auto child = (*spawner)->spawn(request);
    if (child) pid = child->pid();
  }).join();
  if (pid <= 0) return 3;
  // Give a death signal tied to the ended thread time to land. A killed child
  // stays a zombie until reaped, so ask waitpid, not kill(pid, 0).
  usleep(300 * 1000);
  std::printf("child %d %s\n", pid, ::waitpid(pid, nullptr, WNOHANG) == 0 ? "alive" : "dead");
  std::fflush(stdout);
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}
