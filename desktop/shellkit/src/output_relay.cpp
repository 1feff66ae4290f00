/*
 * Creates two close-on-exec pipes and hands their write ends to the caller. A reader thread copies
 * whatever arrives on them to the stdout and stderr destinations. It also keeps the last
 * tail_bytes of the combined output for last_lines. Stopping the relay lets the reader keep
 * draining for up to kDrainLimit, and wait_closed reports when the reader has finished.
 */
#include "corvane/shellkit/output_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>

#include "corvane/base/errno_text.h"

namespace corvane::shellkit {
namespace {

using namespace std::chrono_literals;

// Once the relay is let go of, how long a writer that keeps its end open may hold it.
constexpr auto kDrainLimit = 1000ms;
// The poll timeout lets a stop request be noticed within about 100 ms even when no output arrives.
constexpr int kPollMs = 100;

// Every byte, or none more once the destination fails (it is closed, say).
void write_all(int& fd, std::string_view data) {
  while (fd >= 0 && !data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Setting the stored descriptor to -1 skips all later writes to that destination. Reading
      // and tail keeping carry on, and the descriptor is not closed here.
      fd = -1;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// On a failure, the UniqueFd holders close any pipe ends already made. A reader thread that cannot
// start is reported as an error instead of throwing.
Result<OutputRelay::Pipes> OutputRelay::open(int out_destination, int err_destination,
                                             std::size_t tail_bytes) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Error{std::string("pipe failed: ") + errno_text(errno)};
  UniqueFd out_read(out[0]);
  UniqueFd out_write(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return Error{std::string("pipe failed: ") + errno_text(errno)};
  UniqueFd err_read(err[0]);
  UniqueFd err_write(err[1]);
  Pipes pipes;
  try {
    pipes.relay = std::make_shared<OutputRelay>(Key{}, std::move(out_read), std::move(err_read),
                                                out_destination, err_destination, tail_bytes);
  } catch (const std::system_error& e) {
    return Error{std::string("output reader thread failed: ") + e.what()};
  }
  pipes.out = std::move(out_write);
  pipes.err = std::move(err_write);
  return pipes;
}

OutputRelay::OutputRelay(Key, UniqueFd out, UniqueFd err, int out_destination, int err_destination,
                         std::size_t tail_bytes)
    : sources_{std::move(out), std::move(err)},
      destinations_{out_destination, err_destination},
      tail_bytes_(tail_bytes),
      reader_([this](std::stop_token stop) { run(stop); }) {}

OutputRelay::~OutputRelay() {
  reader_.request_stop();
}

void OutputRelay::run(std::stop_token stop) {
  char buffer[65536];
  std::optional<std::chrono::steady_clock::time_point> stop_seen;
  // Runs until both read ends have hit end of file or a read error, unless the drain limit cuts it
  // short.
  while (sources_[0].valid() || sources_[1].valid()) {
    // The drain time is measured from the first time the stop request is seen, not from the
    // request itself.
    if (stop.stop_requested()) {
      auto now = std::chrono::steady_clock::now();
      if (!stop_seen) stop_seen = now;
      if (now - *stop_seen > kDrainLimit) break;
    }
    pollfd fds[2];
    int index[2];
    nfds_t count = 0;
    for (int i = 0; i < 2; ++i) {
      if (!sources_[i].valid()) continue;
      fds[count] = {sources_[i].get(), POLLIN, 0};
      index[count++] = i;
    }
    // On a timeout or poll error, the loop goes round again and re-checks the stop request.
    if (::poll(fds, count, kPollMs) <= 0) continue;
    for (nfds_t k = 0; k < count; ++k) {
      if (fds[k].revents == 0) continue;
      int i = index[k];
      ssize_t n = ::read(sources_[i].get(), buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // End of file or an error closes that source, so later rounds poll only the other one.
      if (n <= 0) {
        sources_[i].reset();
        continue;
      }
      std::string_view data(buffer, static_cast<std::size_t>(n));
      write_all(destinations_[i], data);
      std::lock_guard lock(mutex_);
      // A chunk at least tail_bytes long replaces the tail. Smaller chunks are appended, and the
      // tail is cut back to tail_bytes only once it exceeds twice that: with 100, it grows to 201
      // bytes and then drops to 100.
      if (data.size() >= tail_bytes_) {
        tail_.assign(data.substr(data.size() - tail_bytes_));
      } else {
        tail_.append(data);
        // Trimmed in batches, so a stream of small writes stays cheap.
        if (tail_.size() > 2 * tail_bytes_) tail_.erase(0, tail_.size() - tail_bytes_);
      }
    }
  }
  // Marks the reader finished whether both sources closed or the drain limit passed.
  std::lock_guard lock(mutex_);
  closed_ = true;
  closed_changed_.notify_all();
}

// Uses only the last tail_bytes, drops one trailing newline and strips a carriage return from each
// line. With "a\nb\r\nc\n" and max 2, it returns {"b", "c"}; the first line kept may begin
// mid-line.
std::vector<std::string> OutputRelay::last_lines(std::size_t max_lines) const {
  std::string tail;
  {
    std::lock_guard lock(mutex_);
    tail = tail_.size() > tail_bytes_ ? tail_.substr(tail_.size() - tail_bytes_) : tail_;
  }
  std::vector<std::string> lines;
  std::string_view rest(tail);
  if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  while (!rest.empty() && lines.size() < max_lines) {
    auto at = rest.rfind('\n');
    std::string_view line = at == std::string_view::npos ? rest : rest.substr(at + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace(lines.begin(), line);
    if (at == std::string_view::npos) break;
    rest = rest.substr(0, at);
  }
  return lines;
}

// True once the reader has finished, even if that happened before the call; false if the limit
// passes first.
bool OutputRelay::wait_closed(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return closed_changed_.wait_for(lock, limit, [this] { return closed_; });
}

}  // namespace corvane::shellkit
