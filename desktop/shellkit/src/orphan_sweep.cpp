/*
 * After a guarded child has been killed by a signal, finds every process whose environment carries
 * kSubreaperPidVariable set to that child's pid, and sends each one SIGKILL. It repeats the scan
 * until none remain or the time limit passes, and returns how many kill calls succeeded.
 */
#include "corvane/shellkit/orphan_sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "corvane/base/unique_fd.h"

namespace corvane::shellkit {
namespace {

// True when the process's environment holds exactly `entry` ("NAME=value").
bool carries(pid_t pid, const std::string& entry) {
  std::string path = "/proc/" + std::to_string(pid) + "/environ";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;  // gone, or another user's
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(n));
  // Entries are NUL-separated and must match whole, so "X=12" does not match an entry "X=123".
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, end - at, entry) == 0) return true;
    at = end + 1;
  }
  return false;
}

// Scans the numeric /proc entries, skipping this process itself.
std::vector<pid_t> marked(const std::string& entry) {
  std::vector<pid_t> found;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
  if (!proc) return found;
  const pid_t self = ::getpid();
  while (dirent* e = ::readdir(proc.get())) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
    if (carries(static_cast<pid_t>(pid), entry)) found.push_back(static_cast<pid_t>(pid));
  }
  return found;
}

}  // namespace

std::size_t sweep_orphans(const ChildProcess& child, std::chrono::milliseconds limit) {
  auto status = child.exit_status();
  // A child that is not guarded, has no exit status yet, or exited normally gives 0 without
  // scanning.
  if (!child.guarded() || !status || !WIFSIGNALED(*status)) return 0;
  const std::string entry = std::string(kSubreaperPidVariable) + "=" + std::to_string(child.pid());
  std::size_t signalled = 0;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = marked(entry);
    if (left.empty()) break;
    for (pid_t pid : left) {
      // A process still listed in a later round, such as an unreaped zombie, is signalled and
      // counted again.
      if (::kill(pid, SIGKILL) == 0) ++signalled;
    }
    // The deadline is checked after signalling, so even a zero limit does one full round.
    if (std::chrono::steady_clock::now() >= deadline) break;
    // Zombies keep their environment until they are reaped; give them a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return signalled;
}

}  // namespace corvane::shellkit
