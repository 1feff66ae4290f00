#include "corvane/shellkit/bounded_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "corvane/base/errno_text.h"
#include "corvane/base/unique_fd.h"

namespace corvane::shellkit {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// After the child has ended, how long a helper that kept its output open may hold us.
constexpr milliseconds drain_limit{1000};
// A guarded child (the subreaper) ends its tree itself within the grace; past
// this margin it is killed outright.
constexpr milliseconds guard_margin{3000};
// The longest line start held back while looking for the watched text.
constexpr std::size_t watch_line_cap = 64 * 1024;

struct PipePair {
  UniqueFd read;
  UniqueFd write;
};

std::optional<PipePair> open_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  return PipePair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// One output stream: a tail of at most `cap` bytes, and the first line that
// holds the watched text.
class StreamSink {
 public:
  StreamSink(std::size_t cap, std::string_view watch) : cap_(cap), watch_(watch) {}

  void append(std::string_view data) {
    tail_.append(data);
    if (tail_.size() > 2 * cap_ + 65536) trim();
    if (!watch_.empty() && !watched_) scan(data);
  }

  std::string take_tail() {
    trim();
    return std::move(tail_);
  }
  std::optional<std::string> take_watched() {
    // A last line without a line feed counts too.
    if (!watched_ && !watch_.empty() && line_.find(watch_) != std::string::npos) finish_line();
    return std::move(watched_);
  }

 private:
  void trim() {
    if (tail_.size() > cap_) tail_.erase(0, tail_.size() - cap_);
  }

  void scan(std::string_view data) {
    while (!data.empty() && !watched_) {
      auto end = data.find('\n');
      line_.append(data.substr(0, end));
      if (end == std::string_view::npos) break;
      if (line_.find(watch_) != std::string::npos) {
        finish_line();
      } else {
        line_.clear();
      }
      data.remove_prefix(end + 1);
    }
    // A very long line: keep what could still start the watched text, or, once
    // it is there, only a bounded rest after it.
    if (!watched_ && line_.size() > watch_line_cap) {
      auto at = line_.find(watch_);
      if (at == std::string::npos) {
        line_.erase(0, line_.size() - (watch_.size() - 1));
      } else {
        line_.erase(0, at);
        if (line_.size() > watch_line_cap) line_.resize(watch_line_cap);
      }
    }
  }

  void finish_line() {
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    watched_ = std::move(line_);
  }

  std::size_t cap_;
  std::string watch_;
  std::string tail_;
  std::string line_;
  std::optional<std::string> watched_;
};

}  // namespace

Result<BoundedRun> run_bounded(BoundedRunRequest request, ProcessSpawner& spawner,
                               std::stop_token stop) {
  auto out = open_pipe();
  auto err = open_pipe();
  if (!out || !err) return Error{std::string("pipe failed: ") + errno_text(errno)};
  SpawnRequest& spawn = request.spawn;
  spawn.stdin_mode = SpawnRequest::Input::null;
  spawn.own_process_group = true;
  spawn.die_with_parent = true;
  spawn.grace = request.grace;
  spawn.stdout_fd = out->write.get();
  spawn.stderr_fd = err->write.get();
  auto started_child = spawner.spawn(spawn);
  out->write.reset();
  err->write.reset();
  ChildProcess child = TRY(std::move(started_child));

  BoundedRun run;
  StreamSink sinks[2] = {{request.output_cap, request.watch}, {request.output_cap, request.watch}};
  UniqueFd* sources[2] = {&out->read, &err->read};
  const auto started = Clock::now();
  std::optional<Clock::time_point> reaped_at;
  std::optional<Clock::time_point> ending_since;
  bool killed = false;
  int wait_status = 0;
  char buffer[65536];

  // The whole group: a guarded child ends its tree on SIGTERM by itself.
  auto end_group = [&](int number) {
    if (child.guarded()) {
      (void)(number == SIGTERM ? child.terminate() : child.kill());
    } else {
      (void)child.signal_group(number);
    }
  };

  while (true) {
    pollfd fds[2];
    nfds_t count = 0;
    int index[2];
    for (int i = 0; i < 2; ++i) {
      if (!sources[i]->valid()) continue;
      fds[count] = {sources[i]->get(), POLLIN, 0};
      index[count++] = i;
    }
    if (count > 0) {
      if (::poll(fds, count, 100) > 0) {
        for (nfds_t k = 0; k < count; ++k) {
          if (fds[k].revents == 0) continue;
          ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
          if (n > 0) {
            sinks[index[k]].append(std::string_view(buffer, static_cast<std::size_t>(n)));
          } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            sources[index[k]]->reset();
          }
        }
      }
    } else if (!reaped_at) {
      ::usleep(20 * 1000);
    }
    const auto now = Clock::now();
    if (!reaped_at) {
      auto status = child.try_wait();
      if (!status) {
        wait_status = -1;  // not a normal exit
        reaped_at = now;
      } else if (status->has_value()) {
        wait_status = **status;
        reaped_at = now;
      }
    }
    bool closed = !sources[0]->valid() && !sources[1]->valid();
    if (reaped_at && (closed || now - *reaped_at > drain_limit)) break;
    if (reaped_at) continue;
    if (!ending_since) {
      if (stop.stop_requested()) {
        run.stopped = true;
      } else if (request.time_limit && now - started > *request.time_limit) {
        run.timed_out = true;
      }
      if (run.stopped || run.timed_out) {
        ending_since = now;
        end_group(SIGTERM);
      }
    } else if (!killed && now - *ending_since >
                              request.grace + (child.guarded() ? guard_margin : milliseconds(0))) {
      killed = true;
      end_group(SIGKILL);
    }
  }
  // Helpers the program left behind in its group when it was ended.
  if ((run.timed_out || run.stopped) && !child.guarded()) (void)child.signal_group(SIGKILL);
  if (!run.timed_out && !run.stopped && wait_status != -1) {
    if (WIFEXITED(wait_status)) run.exit_code = WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) run.signal = WTERMSIG(wait_status);
  }
  run.out = sinks[0].take_tail();
  run.err = sinks[1].take_tail();
  run.out_watched = sinks[0].take_watched();
  run.err_watched = sinks[1].take_watched();
  return run;
}

std::string exit_status_text(const BoundedRun& run) {
  if (run.exit_code) {
    auto code = static_cast<std::uint32_t>(*run.exit_code);
    if ((code & 0x80000000u) == 0) return "exit code: " + std::to_string(*run.exit_code);
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", code);
    return std::string("exit code: 0x") + hex;
  }
  if (run.signal) return "signal: " + std::to_string(*run.signal);
  return "exit code: unknown";
}

}  // namespace corvane::shellkit
