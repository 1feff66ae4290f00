// Test helper: forks `sleep 300` through the spawner from a short-lived thread,
// prints "child <pid> alive|dead" once that thread has ended, then waits for
// stdin to close (or to be killed).
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "corvane/shellkit/process.h"

using namespace corvane::shellkit;

namespace {

// The field of /proc/<pid>/status named `name`, as a number in base `base`.
unsigned long long status_field(pid_t pid, const std::string& name, int base) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name + ":"))
      return std::stoull(line.substr(name.size() + 1), nullptr, base);
  }
  return 0;
}

// Killed already: reaped as a zombie, or SIGKILL on its way (pending, or the
// process is exiting).
bool killed(pid_t pid) {
  if (::waitpid(pid, nullptr, WNOHANG) != 0) return true;
  const auto kill_bit = 1ULL << (SIGKILL - 1);
  if (((status_field(pid, "SigPnd", 16) | status_field(pid, "ShdPnd", 16)) & kill_bit) != 0)
    return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return true;  // gone
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long flags = 0;
  for (int i = 0; i < 6 && rest >> field; ++i) {  // state to tpgid
  }
  rest >> flags;                           // the ninth field of stat
  constexpr unsigned long kExiting = 0x4;  // PF_EXITING
  return (flags & kExiting) != 0;
}

}  // namespace

int main() {
  auto spawner = ProcessSpawner::start();
  if (!spawner) return 2;
  pid_t pid = -1;
  pid_t thread = -1;
  std::thread([&] {
    thread = ::gettid();
    SpawnRequest request;
    request.program = "sleep";
    request.args = {"300"};
    request.stdin_mode = SpawnRequest::Input::null;
    request.die_with_parent = true;
    auto child = (*spawner)->spawn(request);
    if (child) pid = child->pid();
  }).join();
  if (pid <= 0) return 3;
  // A death signal tied to the ended thread is sent as it ends, before its
  // task leaves /proc; from then on a child it killed shows it.
  const std::string task = "/proc/self/task/" + std::to_string(thread);
  while (::access(task.c_str(), F_OK) == 0) usleep(1000);
  std::printf("child %d %s\n", pid, killed(pid) ? "dead" : "alive");
  std::fflush(stdout);
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}
