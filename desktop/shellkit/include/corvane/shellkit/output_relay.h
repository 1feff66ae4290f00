#pragma once
// A child's standard output and error, relayed: every byte read from each pipe
// is written on to its destination (the desktop's own stdout and stderr), in
// order, by a reader thread of its own, and the last bytes of both streams are
// kept for the window. The child never waits on the copy: the reader only
// appends to a bounded tail.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvane/base/result.h"
#include "corvane/base/unique_fd.h"

namespace corvane::shellkit {

class OutputRelay {
 public:
  // The write ends go to the child (SpawnRequest::stdout_fd, stderr_fd); the
  // caller closes them once the child is started.
  struct Pipes {
    UniqueFd out;
    UniqueFd err;
    std::shared_ptr<OutputRelay> relay;
  };
  // Relays to `out_destination` and `err_destination` and keeps the last
  // `tail_bytes` bytes of both streams, in the order they were read.
  static Result<Pipes> open(int out_destination, int err_destination, std::size_t tail_bytes);

  struct Key {
   private:
    Key() = default;
    friend class OutputRelay;
  };
  OutputRelay(Key, UniqueFd out, UniqueFd err, int out_destination, int err_destination,
              std::size_t tail_bytes);
  // Reads on until every writer has closed its end, at most a second more.
  ~OutputRelay();
  OutputRelay(const OutputRelay&) = delete;
  OutputRelay& operator=(const OutputRelay&) = delete;

  // The last lines of the tail (at most `max_lines`), without their line
  // ends; the first may be cut where the tail begins.
  std::vector<std::string> last_lines(std::size_t max_lines) const;
  // Waits until every writer has closed its end (the child's tree has ended
  // or let go of its output) or `limit` has passed; true when they have.
  bool wait_closed(std::chrono::milliseconds limit) const;

 private:
  void run(std::stop_token stop);

  UniqueFd sources_[2];
  int destinations_[2];
  std::size_t tail_bytes_;
  mutable std::mutex mutex_;
  mutable std::condition_variable closed_changed_;
  std::string tail_;
  bool closed_ = false;
  std::jthread reader_;
};

}  // namespace corvane::shellkit
